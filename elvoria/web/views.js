// The library views: albums, artists, tracks, folders, favourites, playlists, lists.

import { api } from "./api.js";
import { plural, t } from "./i18n.js";
import { choosePlaylist, playButtons, trackTable } from "./tracks.js";
import { askConfirm, askText, badgeText, cover, empty, formatLength, h, icon, iconButton, showError } from "./ui.js";
import { virtualGrid } from "./virtual.js";

const ALBUM_ORDERS = [["title", "Titre"], ["artist", "Artiste"], ["recent", "Récemment ajoutés"], ["random", "Au hasard"]];

function head(title, sub, ...tools) {
  return h("div.view-head", {}, h("div", {}, h("h1", {}, title), sub ? h("div.sub", {}, sub) : null),
    tools.length ? h("div.toolbar", {}, ...tools) : null);
}

function noFolders(ctx) {
  if ((ctx.state.settings.music_folders || []).length || ctx.remote) return null;
  return empty(t("Ajoutez un dossier de musique"), t("Elvoria indexe vos dossiers locaux ou réseau, puis vous les présente ici."),
    h("button.button.primary", { onclick: () => ctx.go("settings") }, icon("plus"), t("Ajouter un dossier")));
}

function albumCard(ctx, album) {
  const card = h("div.card", {
    tabIndex: 0, role: "link",
    onclick: () => ctx.go(`album/${album.id}`),
    onkeydown: (e) => { if (e.key === "Enter") ctx.go(`album/${album.id}`); },
  },
    cover(album.cover, album.retro ? "RETRO" : ""),
    h("div.title", { title: album.title }, album.title || "—"),
    h("div.artist", { title: album.artist }, album.artist || ""));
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
  const select = (key, value, options, label) => h("select", { "aria-label": t(label), onchange: (e) => set(key, e.target.value) },
    ...options.map(([v, text]) => h("option", { value: v, selected: v === value }, text)));
  const tools = [
    select("order", order, ALBUM_ORDERS.map(([v, l]) => [v, t(l)]), "Trier"),
    select("genre", genre, [["", t("Tous les genres")], ...(facets.genres || []).map((g) => [g.value || "~", `${g.label || t("Sans genre")} (${g.count})`])], "Genre"),
    select("year", year, [["", t("Toutes les années")], ...(facets.years || []).map((y) => [y.value || "~", `${y.value || t("Année inconnue")} (${y.count})`])], "Année"),
  ];
  if (codecs.length) tools.push(select("format", format, [["", t("Tous les formats")], ...codecs.map((c) => [c.codec, `${c.codec} (${c.count})`])], "Format"));
  main.append(head(t("Albums"), plural(list.length, "album", "albums"), ...tools));
  if (!list.length) { main.append(noFolders(ctx) || empty(t("Aucun résultat"))); return; }
  const grid = h("div");
  main.append(grid);
  ctx.onLeave(virtualGrid(ctx.scroller, grid, list, (album) => albumCard(ctx, album)));
}

export async function album(ctx, main, id) {
  const a = await api("album", Number(id));
  const tracks = a.tracks || [];
  const years = a.year ? ` · ${a.year}` : "";
  const artistLink = h("a", { href: `#/artist/${encodeURIComponent(a.artist || "")}` }, a.artist || "");
  main.append(h("div.hero", {}, cover(a.cover, badgeText(tracks[0] || {})),
    h("div", {}, h("div.kind", {}, t("album")), h("h1", {}, a.title || "—"),
      h("div.meta", {}, artistLink, years, ` · ${plural(tracks.length, "titre", "titres")} · ${formatLength(a.duration)}`),
      playButtons(ctx, tracks))));
  main.append(trackTable(ctx, tracks, { numbering: "track", showArtist: false, albumArtist: a.artist, discs: true }));
}

export async function artists(ctx, main) {
  const list = await api("artists", ctx.state.scope);
  main.append(head(t("Artistes"), plural(list.length, "artiste", "artistes")));
  if (!list.length) { main.append(noFolders(ctx) || empty(t("Aucun résultat"))); return; }
  const grid = h("div");
  main.append(grid);
  ctx.onLeave(virtualGrid(ctx.scroller, grid, list, (artist) => h("div.card", {
    tabIndex: 0, onclick: () => ctx.go(`artist/${encodeURIComponent(artist.name)}`),
    onkeydown: (e) => { if (e.key === "Enter") ctx.go(`artist/${encodeURIComponent(artist.name)}`); },
  }, cover(artist.cover), h("div.title", {}, artist.name || "—"), h("div.artist", {}, plural(artist.album_count || 0, "album", "albums")))));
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
    ctx.onLeave(virtualGrid(ctx.scroller, grid, a.albums, (x) => albumCard(ctx, x)));
  }
  main.append(h("h2.section-title", {}, t("Titres")));
  main.append(trackTable(ctx, tracks, { showArtist: false }));
}

export async function allTracks(ctx, main) {
  const list = await api("tracks", ctx.state.scope);
  main.append(head(t("Titres"), plural(list.length, "titre", "titres")));
  if (!list.length) { main.append(noFolders(ctx) || empty(t("Aucun résultat"))); return; }
  main.append(playButtons(ctx, list), h("div", { style: "height:16px" }));
  main.append(trackTable(ctx, list));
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
    main.append(noFolders(ctx) || empty(t("Aucun résultat")));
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
    main.append(h("div.list-item", { tabIndex: 0, onclick: () => playFolder(file), onkeydown: (e) => { if (e.key === "Enter") playFolder(file); } },
      icon("file", "big"), h("div.info", {}, h("div.name", {}, file.name), h("div.sub", {}, sub)), add));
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
      cover(p.cover), h("div.info", {}, h("div.name", {}, p.name), h("div.sub", {}, `${plural(p.track_count, "titre", "titres")} · ${formatLength(p.duration)}`))));
  }
}

export async function playlist(ctx, main, id) {
  const p = await api("playlist", Number(id));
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
  const sub = `${plural(tracks.length, "titre", "titres")}${p.missing ? ` · ${p.missing} ${t("introuvables")}` : ""}`;
  main.append(h("div.hero", {}, cover(p.cover),
    h("div", {}, h("div.kind", {}, t("Playlists")), h("h1", {}, p.name), h("div.meta", {}, sub), playButtons(ctx, tracks, [rename, remove]))));
  if (!tracks.length) { main.append(empty(t("Cette playlist est vide."))); return; }
  main.append(trackTable(ctx, tracks, {
    numbering: "index",
    extraMenu: (track) => [{ label: "Retirer de la playlist", icon: "trash", action: () => reorder(current().filter((pos) => pos !== track.position)) }],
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
  main.append(playButtons(ctx, r.tracks), h("div", { style: "height:16px" }), trackTable(ctx, r.tracks, { plays: false }));
}

export async function search(ctx, main, params) {
  const text = params.get("q") || "";
  const r = await api("search", text, ctx.state.scope);
  main.append(head(`« ${text} »`, null));
  if (!r.tracks.length && !r.albums.length && !r.artists.length) { main.append(empty(t("Aucun résultat"))); return; }
  if (r.artists.length) {
    main.append(h("h2.section-title", {}, t("Artistes")));
    for (const a of r.artists) {
      main.append(h("div.list-item", { tabIndex: 0, onclick: () => ctx.go(`artist/${encodeURIComponent(a.name)}`) },
        cover(a.cover), h("div.info", {}, h("div.name", {}, a.name), h("div.sub", {}, plural(a.album_count || 0, "album", "albums")))));
    }
  }
  if (r.albums.length) {
    main.append(h("h2.section-title", {}, t("Albums")));
    const grid = h("div");
    main.append(grid);
    ctx.onLeave(virtualGrid(ctx.scroller, grid, r.albums, (a) => albumCard(ctx, a)));
  }
  if (r.tracks.length) {
    main.append(h("h2.section-title", {}, t("Titres")));
    main.append(trackTable(ctx, r.tracks));
  }
}
