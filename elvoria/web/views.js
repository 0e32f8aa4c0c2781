// The library views: albums, artists, tracks, folders, favourites, playlists, lists.

import { exportPlaylist } from "./maintenance.js";
import { api, ApiError } from "./api.js";
import { colon, plural, t } from "./i18n.js";
import { choosePlaylist, playButtons, trackTable } from "./tracks.js";
import { askConfirm, askText, backCloses, badgeText, cover, empty, formatLength, h, icon, iconButton, openMenu, playLength, showError, toast } from "./ui.js";
import { virtualGrid } from "./virtual.js";

const ALBUM_ORDERS = [["title", "Titre"], ["artist", "Artiste"], ["recent", "Récemment ajoutés"], ["random", "Au hasard"]];

function head(title, sub, ...tools) {
  return h("div.view-head", {}, h("div", {}, h("h1", {}, title), sub ? h("div.sub", {}, sub) : null),
    tools.length ? h("div.toolbar", {}, ...tools) : null);
}

// What an empty view says: no folder yet, a folder being or never indexed, a phone
// whose PC has nothing yet, or retro files hidden as strays. Null when the library
// simply has nothing for this view.
function noFolders(ctx) {
  const { state } = ctx;
  const library = state.stats?.tracks || 0;
  const scan = state.scan || {};
  if (ctx.remote && !library) {
    return empty(t("La bibliothèque du PC est vide"), scan.scanning ? t("Le PC indexe ses dossiers de musique : les albums arrivent.")
      : t("Ajoutez un dossier de musique dans les réglages d'Elvoria sur le PC, puis lancez l'analyse."));
  }
  if (ctx.remote) return null;
  if (!(state.settings.music_folders || []).length) {
    return empty(t("Ajoutez un dossier de musique"), t("Elvoria indexe vos dossiers locaux ou réseau, puis vous les présente ici."),
      h("button.button.primary", { onclick: (e) => addFirstFolder(ctx, e.currentTarget) }, icon("plus"), t("Ajouter un dossier")));
  }
  if (scan.scanning) {
    return empty(t("Indexation en cours…"), `${t("Vos dossiers sont en cours d'analyse")}${colon()}${scan.done || 0} / ${scan.found || 0}`,
      h("div.progress", { style: "width:240px" }, h("div.progress-bar", { style: `width:${scan.found ? Math.round(((scan.done || 0) / scan.found) * 100) : 0}%` })));
  }
  if (!library) {
    const start = h("button.button.primary", {
      onclick: async () => { start.disabled = true; try { await api("scan"); ctx.pollSoon(); } catch (err) { showError(err); start.disabled = false; } },
    }, t("Analyser maintenant"));
    return empty(scan.finished_at ? t("Aucun titre trouvé dans vos dossiers") : t("Vos dossiers n'ont pas encore été analysés"),
      scan.error || t("Elvoria doit indexer vos dossiers avant de les présenter ici."), start);
  }
  return null;
}

// The chooser opens at once and the scan follows the choice; cancelling leaves all as it was.
async function addFirstFolder(ctx, button) {
  button.disabled = true;
  try {
    const { folder } = await api("choose_folder");
    if (!folder) return;
    const r = await api("add_folder", folder);
    ctx.state.settings.music_folders = r.folders;
    await api("scan");
    ctx.state.scan = { ...(ctx.state.scan || {}), scanning: true, found: 0, done: 0 };
    ctx.pollSoon();
    ctx.reload();
  } catch (err) { showError(err); } finally { button.disabled = false; }
}

// Retro files lying among ordinary music are hidden; a retro view left empty by that says so.
function hiddenStrays(ctx) {
  const { state } = ctx;
  if (ctx.remote || !state.junk || !state.settings.hide_legacy_in_music_folders) return null;
  if (!["retro", "consoles", "all"].includes(state.scope)) return null;
  const show = h("button.button.primary", {
    onclick: async () => {
      show.disabled = true;
      try { await api("set_hide_junk", false); state.settings.hide_legacy_in_music_folders = false; ctx.reload(); }
      catch (err) { showError(err); show.disabled = false; }
    },
  }, t("Afficher les fichiers rétro égarés"));
  return empty(t("Des fichiers rétro sont masqués"),
    `${plural(state.junk, "fichier rétro rangé parmi de la musique ordinaire est masqué", "fichiers rétro rangés parmi de la musique ordinaire sont masqués")}.`, show);
}

function nothing(ctx) {
  return noFolders(ctx) || hiddenStrays(ctx) || empty(t("Aucun résultat"));
}

// Unknown album or playlist ids: a not-found page rather than an error heading.
function notFound(ctx, main, err, back, label) {
  if (!(err instanceof ApiError)) throw err;
  main.append(empty(err.message, t("Il a peut-être été supprimé ou la bibliothèque a été analysée à nouveau."),
    h("button.button.primary", { onclick: () => ctx.go(back) }, t(label))));
}

// Album ids to their retro format, learnt once from the codec scopes, so that retro
// cards show SID, MOD and the like.
let formats = null;
function retroFormats() {
  formats ??= (async () => {
    const map = new Map();
    for (const group of ["retro", "consoles"]) {
      const codecs = await api("codecs", group).catch(() => []);
      for (const c of codecs) {
        const scope = `${group === "retro" ? "codec" : "gcodec"}:${c.codec}`;
        const list = await api("albums", "title", null, scope).catch(() => []);
        for (const a of list) if (!map.has(a.id)) map.set(a.id, badgeText({ kind: c.kind, codec: c.codec }) || String(c.codec).toUpperCase());
      }
    }
    for (const el of document.querySelectorAll(".card[data-album-id] .cover .badge")) {
      const id = Number(el.closest(".card").dataset.albumId);
      if (map.has(id)) el.textContent = map.get(id);
    }
    return map;
  })();
  return formats;
}
let knownFormats = new Map();

function albumMenu(ctx, album, anchor) {
  const tracks = async () => (await api("album", album.id)).tracks || [];
  const run = (fn) => async () => { try { fn(await tracks()); } catch (err) { showError(err); } };
  openMenu([
    { label: "Lire", icon: "play", action: run((list) => ctx.player.play(list)) },
    { label: "Lire ensuite", icon: "next", action: run((list) => ctx.player.playNext(list)) },
    { label: "Ajouter à la file", icon: "queue", action: run((list) => ctx.player.enqueue(list)) },
    { label: "Ajouter à une playlist", icon: "playlist", action: run((list) => choosePlaylist(ctx, list.map((x) => x.id), anchor instanceof Element && anchor.isConnected ? anchor : null)) },
    "-",
    ...(album.artist ? [{ label: "Aller à l'artiste", icon: "artist", action: () => ctx.go(`artist/${encodeURIComponent(album.artist)}`) }] : []),
  ], anchor);
}

// Room under the covers: a line more when some cards say their folder.
const cardSpace = (albums) => ({ extra: albums.some((a) => a.folder) ? 76 : 56 });

function albumCard(ctx, album) {
  if (album.retro) retroFormats().then((map) => { knownFormats = map; });
  const badge = album.retro ? knownFormats.get(album.id) || "…" : "";
  // The title is the link; the card's buttons sit beside it, not inside it.
  const card = h("div.card", {
    dataset: { albumId: album.id },
    oncontextmenu: (e) => { e.preventDefault(); albumMenu(ctx, album, e); },
  },
    cover(album.cover, badge),
    h("div.title", { title: album.title }, h("a", { href: `#/album/${album.id}` }, album.title || "—")),
    h("div.artist", { title: album.artist }, album.artist || ""),
    // Named after its folder like others in the list: where it lies tells them apart.
    album.folder ? h("div.artist.where", { title: album.folder }, album.folder) : null);
  card.append(iconButton("more", "Plus", (e) => { e.stopPropagation(); e.preventDefault(); albumMenu(ctx, album, e.currentTarget); }, { className: "icon-button more" }));
  const play = h("button.play", {
    "aria-label": t("Lire"), title: t("Lire"),
    onclick: async (e) => {
      e.stopPropagation();
      try { const full = await api("album", album.id); ctx.player.play(full.tracks); } catch (err) { showError(err); }
    },
  }, icon("play", "filled"));
  card.append(play);
  return card;
}

// The grid's sort and filters: a row of menus on a wide screen; on a phone one button
// that opens them in a sheet, finger-sized, so that the albums start on the first screen.
function filterSheet(ctx, selects, active) {
  const label = active ? `${t("Filtres")} (${active})` : t("Filtres");
  const title = h("h2", { id: "filter-title" }, t("Filtres"));
  const box = h("div.filters", { "aria-labelledby": "filter-title" },
    h("div.filters-head", {}, title, iconButton("close", "Fermer", () => close())),
    ...selects.map((select) => h("label.filter", {}, h("span", {}, select.getAttribute("aria-label")), select)));
  const backdrop = h("div.filters-backdrop", { hidden: true, onclick: () => close() });
  let done = null;
  const open = () => {
    box.classList.add("open");
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    backdrop.hidden = false;
    button.setAttribute("aria-expanded", "true");
    done = backCloses(() => { done = null; close(); });
    box.querySelector("select")?.focus();
  };
  const close = (leaving = false) => {
    if (!box.classList.contains("open")) return;
    box.classList.remove("open");
    box.removeAttribute("role");
    box.removeAttribute("aria-modal");
    backdrop.hidden = true;
    button.setAttribute("aria-expanded", "false");
    done?.(leaving);
    done = null;
    if (button.isConnected) button.focus();
  };
  box.addEventListener("keydown", (e) => { if (e.key === "Escape" && box.classList.contains("open")) { e.stopPropagation(); close(); } });
  // A choice reloads the view from a new address: the sheet's step is not gone back to.
  box.addEventListener("change", () => close(true));
  ctx.onLeave(() => close(true));
  const button = h("button.button.filter-button", { "aria-expanded": "false", "aria-haspopup": "dialog", onclick: open }, icon("eq"), label);
  return h("div.filter-tools", {}, button, backdrop, box);
}

export async function albums(ctx, main, params) {
  const order = params.get("order") || "title";
  const genre = params.get("genre") || "";
  const year = params.get("year") || "";
  const format = params.get("format") || "";
  const base = ctx.state.scope;
  let scope = base;
  if (format && (base === "retro" || base === "consoles")) scope = `${base === "retro" ? "codec" : "gcodec"}:${format}`;
  // "~" stands for the empty value (no genre, no year), which "" (no filter) cannot.
  const value = (v) => (v === "~" ? "" : v);
  if (genre || year) scope = { scope, genres: genre ? [value(genre)] : [], years: year ? [value(year)] : [] };

  const [list, facets, codecs] = await Promise.all([
    api("albums", order, null, scope),
    api("facets", base),
    base === "retro" || base === "consoles" ? api("codecs", base) : Promise.resolve([]),
  ]);
  const set = (key, value) => { params.set(key, value); if (!value) params.delete(key); ctx.go(`albums?${params}`); };
  // A filter left over from another scope would filter silently while its menu reads "all".
  const known = (key, value, values) => {
    if (!value || values.includes(value)) return false;
    params.delete(key);
    history.replaceState(null, "", `#/albums${params.toString() ? `?${params}` : ""}`);
    return true;
  };
  if (known("genre", genre, (facets.genres || []).map((g) => g.value || "~")) ||
      known("year", year, (facets.years || []).map((y) => String(y.value || "~"))) ||
      known("format", format, codecs.map((c) => c.codec))) {
    return albums(ctx, main, params);
  }
  const select = (key, value, options, label) => h("select", { "aria-label": t(label), onchange: (e) => set(key, e.target.value) },
    ...options.map(([v, text]) => h("option", { value: v, selected: v === value }, text)));
  const tools = [
    select("order", order, ALBUM_ORDERS.map(([v, l]) => [v, t(l)]), "Trier"),
    select("genre", genre, [["", t("Tous les genres")], ...(facets.genres || []).map((g) => [g.value || "~", `${g.label || t("Sans genre")} (${g.count})`])], "Genre"),
    select("year", year, [["", t("Toutes les années")], ...(facets.years || []).map((y) => [y.value || "~", `${y.value || t("Année inconnue")} (${y.count})`])], "Année"),
  ];
  if (codecs.length) tools.push(select("format", format, [["", t("Tous les formats")], ...codecs.map((c) => [c.codec, `${c.codec} (${c.count})`])], "Format"));
  main.append(head(t("Albums"), plural(list.length, "album", "albums"), filterSheet(ctx, tools, [genre, year, format].filter(Boolean).length)));
  if (!list.length) { main.append(genre || year || format ? empty(t("Aucun résultat")) : nothing(ctx)); return; }
  const grid = h("div");
  main.append(grid);
  ctx.onLeave(virtualGrid(ctx.scroller, grid, list, (album) => albumCard(ctx, album), cardSpace(list)));
}

export async function album(ctx, main, id) {
  let a;
  try { a = await api("album", Number(id)); } catch (err) { notFound(ctx, main, err, "albums", "Voir les albums"); return; }
  const tracks = a.tracks || [];
  const years = a.year ? `${a.artist ? " · " : ""}${a.year}` : "";
  const artistLink = a.artist ? h("a", { href: `#/artist/${encodeURIComponent(a.artist)}` }, a.artist) : null;
  const length = tracks.reduce((sum, x) => sum + playLength(x, ctx.state.settings), 0);
  main.append(h("div.hero", {}, cover(a.cover, badgeText(tracks[0] || {})),
    h("div", {}, h("div.kind", {}, t("album")), h("h1", {}, a.title || "—"),
      h("div.meta", {}, artistLink, years, `${artistLink || years ? " · " : ""}${plural(tracks.length, "titre", "titres")} · ${formatLength(length)}`),
      playButtons(ctx, tracks))));
  main.append(trackTable(ctx, tracks, { numbering: "track", showArtist: false, albumArtist: a.artist, discs: true }));
}

export async function artists(ctx, main) {
  const list = await api("artists", ctx.state.scope);
  main.append(head(t("Artistes"), plural(list.length, "artiste", "artistes")));
  if (!list.length) { main.append(nothing(ctx)); return; }
  const grid = h("div");
  main.append(grid);
  ctx.onLeave(virtualGrid(ctx.scroller, grid, list, (artist) => h("div.card", {},
    cover(artist.cover), h("div.title", {}, h("a", { href: `#/artist/${encodeURIComponent(artist.name)}` }, artist.name || "—")),
    h("div.artist", {}, plural(artist.album_count || 0, "album", "albums")))));
}

export async function artist(ctx, main, name) {
  const a = await api("artist", decodeURIComponent(name), ctx.state.scope);
  const tracks = a.tracks || [];
  main.append(h("div.hero", {}, cover(a.cover),
    h("div", {}, h("div.kind", {}, t("Artiste")), h("h1", {}, a.name || "—"),
      h("div.meta", {}, `${plural((a.albums || []).length, "album", "albums")} · ${plural(tracks.length, "titre", "titres")}`),
      playButtons(ctx, tracks))));
  if ((a.albums || []).length) {
    main.append(h("h2.section-title", {}, t("Albums")));
    const grid = h("div");
    main.append(grid);
    ctx.onLeave(virtualGrid(ctx.scroller, grid, a.albums, (x) => albumCard(ctx, x), cardSpace(a.albums)));
  }
  main.append(h("h2.section-title", {}, t("Titres")));
  main.append(trackTable(ctx, tracks, { showArtist: false }));
}

export async function allTracks(ctx, main) {
  const list = await api("tracks", ctx.state.scope);
  main.append(head(t("Titres"), plural(list.length, "titre", "titres")));
  if (!list.length) { main.append(nothing(ctx)); return; }
  main.append(playButtons(ctx, list), h("div", { style: "height:16px" }));
  main.append(trackTable(ctx, list, { showAlbum: true, sortable: true }));
}

export async function folders(ctx, main, params) {
  const path = params.get("path");
  const listing = await api("browse", path || null);
  main.append(head(t("Dossiers"), null));
  if (listing.crumbs?.length) {
    const crumbs = h("div.crumbs", {}, h("a", { href: "#/folders" }, t("Dossiers")));
    for (const c of listing.crumbs) crumbs.append(" / ", h("a", { href: `#/folders?path=${encodeURIComponent(c.path)}` }, c.name));
    main.append(crumbs);
  }
  if (!listing.dirs.length && !listing.files.length) {
    main.append(noFolders(ctx) || empty(t("Ce dossier est vide")));
    return;
  }
  for (const dir of listing.dirs) {
    main.append(h("div.list-item", { tabIndex: 0, onclick: () => ctx.go(`folders?path=${encodeURIComponent(dir.path)}`), onkeydown: (e) => { if (e.key === "Enter") e.currentTarget.click(); } },
      icon("folder", "big"), h("div.info", {}, h("div.name", {}, dir.name))));
  }
  const playFolder = async (file) => {
    try {
      const r = await api("folder_tracks", listing.path, file?.path || "");
      ctx.player.play(r.tracks, r.index);
    } catch (err) { showError(err); }
  };
  if (listing.files.length) {
    main.append(h("div.actions", {}, h("button.button.primary", { onclick: () => playFolder(null) }, icon("play"), t("Lire le dossier"))));
  }
  for (const file of listing.files) {
    const sub = [file.codec || file.kind, file.subsongs ? `${file.subsongs} ${t("Morceaux").toLowerCase()}` : "", file.in_library ? "" : t("hors bibliothèque")].filter(Boolean).join(" · ");
    const add = iconButton("plus", "Ajouter à une playlist", async (e) => {
      e.stopPropagation();
      const anchor = e.currentTarget;
      try { const r = await api("file_track_ids", file.path); choosePlaylist(ctx, r.ids, anchor); } catch (err) { showError(err); }
    });
    // Like track rows: a double click (or Enter, or a tap) plays, a single click selects.
    const item = h("div.list-item", {
      tabIndex: 0,
      onclick: (e) => {
        if (e.pointerType === "touch" || matchMedia("(pointer: coarse)").matches) { playFolder(file); return; }
        for (const other of main.querySelectorAll(".list-item.selected")) other.classList.remove("selected");
        item.classList.add("selected");
      },
      ondblclick: () => playFolder(file),
      onkeydown: (e) => { if (e.key === "Enter" && e.target === item) playFolder(file); },
    }, icon("file", "big"), h("div.info", {}, h("div.name", {}, file.name), h("div.sub", {}, sub)), add);
    main.append(item);
  }
}

export async function favorites(ctx, main) {
  const r = await api("favorites");
  const sub = plural(r.tracks.length, "titre", "titres") + (r.missing ? ` · ${r.missing} ${t("introuvables")}` : "");
  main.append(head(t("Favoris"), sub));
  if (!r.tracks.length) { main.append(empty(t("Aucun favori pour l'instant : touchez le cœur d'un titre."))); return; }
  main.append(playButtons(ctx, r.tracks), h("div", { style: "height:16px" }), trackTable(ctx, r.tracks));
}

export async function playlists(ctx, main) {
  const list = await api("playlists");
  const create = h("button.button.primary", {
    onclick: async () => {
      const name = await askText(t("Nom de la playlist"), "", "Créer une playlist");
      if (name === null) return;
      try { const r = await api("create_playlist", name); ctx.reloadNav(); ctx.go(`playlist/${r.id}`); } catch (err) { showError(err); }
    },
  }, icon("plus"), t("Créer une playlist"));
  main.append(head(t("Playlists"), plural(list.length, "playlist", "playlists"), create));
  if (!list.length) { main.append(empty(t("Aucune playlist pour l'instant."))); return; }
  for (const p of list) {
    main.append(h("div.list-item", { tabIndex: 0, onclick: () => ctx.go(`playlist/${p.id}`), onkeydown: (e) => { if (e.key === "Enter") ctx.go(`playlist/${p.id}`); } },
      cover(p.cover), h("div.info", {}, h("div.name", {}, p.name), h("div.sub", {}, `${plural(p.track_count || 0, "titre", "titres")} · ${formatLength(p.duration)}`))));
  }
}

export async function playlist(ctx, main, id) {
  let p;
  try { p = await api("playlist", Number(id)); } catch (err) { notFound(ctx, main, err, "playlists", "Voir les playlists"); return; }
  const tracks = p.tracks;
  const reorder = async (positions) => {
    try { await api("set_playlist_order", p.id, positions); ctx.reload(); } catch (err) { showError(err); }
  };
  const current = () => tracks.map((x) => x.position);
  const rename = h("button.button", {
    onclick: async () => {
      const name = await askText(t("Nom de la playlist"), p.name, "Renommer");
      if (name === null) return;
      try { await api("rename_playlist", p.id, name); ctx.reloadNav(); ctx.reload(); } catch (err) { showError(err); }
    },
  }, icon("pencil"), t("Renommer"));
  const remove = h("button.button.danger", {
    onclick: async () => {
      if (!(await askConfirm(t("Supprimer cette playlist ?"), "Supprimer"))) return;
      try { await api("delete_playlist", p.id); ctx.reloadNav(); ctx.go("playlists"); } catch (err) { showError(err); }
    },
  }, icon("trash"), t("Supprimer"));
  // Written through the PC's save dialog: phones have none.
  const exported = ctx.remote ? null : h("button.button", {
    onclick: () => exportPlaylist(p.id, (text, err) => toast(text, err ? "error" : "info")),
  }, icon("file"), t("Exporter la playlist en M3U"));
  const length = tracks.reduce((sum, x) => sum + playLength(x, ctx.state.settings), 0);
  const sub = `${plural(tracks.length, "titre", "titres")} · ${formatLength(length)}${p.missing ? ` · ${p.missing} ${t("introuvables")}` : ""}`;
  main.append(h("div.hero", {}, cover(p.cover),
    h("div", {}, h("div.kind", {}, t("playlist")), h("h1", {}, p.name), h("div.meta", {}, sub), playButtons(ctx, tracks, [rename, exported, remove].filter(Boolean)))));
  if (!tracks.length) { main.append(empty(t("Cette playlist est vide."))); return; }
  main.append(trackTable(ctx, tracks, {
    numbering: "index",
    extraMenu: (track) => [{ label: "Retirer de la playlist", icon: "trash", action: () => reorder(current().filter((pos) => pos !== track.position)) }],
    onDelete: (gone) => reorder(current().filter((pos) => !gone.some((x) => x.position === pos))),
    onReorder: (from, to) => {
      const order = current();
      const [moved] = order.splice(from, 1);
      order.splice(to, 0, moved);
      reorder(order);
    },
  }));
}

export async function mostPlayed(ctx, main) {
  const r = await api("most_played", 100);
  main.append(head(t("Les plus écoutés"), plural(r.tracks.length, "titre", "titres")));
  if (!r.tracks.length) { main.append(empty(t("Rien d'écouté pour l'instant."))); return; }
  main.append(playButtons(ctx, r.tracks), h("div", { style: "height:16px" }), trackTable(ctx, r.tracks));
}

export async function history(ctx, main) {
  const r = await api("history", 200);
  main.append(head(t("Historique"), plural(r.tracks.length, "titre", "titres")));
  if (!r.tracks.length) { main.append(empty(t("Rien d'écouté pour l'instant."))); return; }
  main.append(playButtons(ctx, r.tracks), h("div", { style: "height:16px" }), trackTable(ctx, r.tracks, { plays: false, when: true }));
}

export async function search(ctx, main, params) {
  const text = params.get("q") || "";
  const r = await api("search", text, ctx.state.scope);
  main.append(head(`« ${text} »`, null));
  // The program returns at most this many of each kind.
  const CAP = 50;
  const more = (list) => list.length >= CAP ? h("p.more-note", {}, t("Seuls les 50 premiers sont affichés : précisez la recherche.")) : null;
  if (!r.tracks.length && !r.albums.length && !r.artists.length) { main.append(empty(t("Aucun résultat"))); return; }
  if (r.artists.length) {
    main.append(h("h2.section-title", {}, t("Artistes")));
    for (const a of r.artists) {
      main.append(h("div.list-item", { tabIndex: 0, onclick: () => ctx.go(`artist/${encodeURIComponent(a.name)}`), onkeydown: (e) => { if (e.key === "Enter") e.currentTarget.click(); } },
        cover(a.cover), h("div.info", {}, h("div.name", {}, a.name), h("div.sub", {}, plural(a.album_count || 0, "album", "albums")))));
    }
    main.append(more(r.artists) || "");
  }
  if (r.albums.length) {
    main.append(h("h2.section-title", {}, t("Albums")));
    const grid = h("div");
    main.append(grid);
    ctx.onLeave(virtualGrid(ctx.scroller, grid, r.albums, (a) => albumCard(ctx, a), cardSpace(r.albums)));
    main.append(more(r.albums) || "");
  }
  if (r.tracks.length) {
    main.append(h("h2.section-title", {}, t("Titres")));
    main.append(trackTable(ctx, r.tracks, { numbering: "track" }));
    main.append(more(r.tracks) || "");
  }
}
