// Track lists: the table every view shares, with hearts, play counts, the playing
// row and the context menu.

import { openInfoSheet } from "./info_sheet.js";
import { api } from "./api.js";
import { plural, t } from "./i18n.js";
import { askText, badgeText, formatDate, formatTime, h, icon, iconButton, isRetro, openMenu, playLength, showError, toast } from "./ui.js";
import { virtualList } from "./virtual.js";

export function trackMenu(ctx, track, extra = []) {
  const { player, go } = ctx;
  return [
    { label: "Lire ensuite", icon: "next", action: () => player.playNext([track]) },
    { label: "Ajouter à la file", icon: "queue", action: () => player.enqueue([track]) },
    { label: "Ajouter à une playlist", icon: "playlist", action: () => choosePlaylist(ctx, [track.id]) },
    { label: track.favorite ? "Retirer des favoris" : "Ajouter aux favoris", icon: "heart", action: () => toggleFavorite(ctx, track) },
    "-",
    ...(track.album_id ? [{ label: "Aller à l'album", icon: "album", action: () => go(`album/${track.album_id}`) }] : []),
    ...(track.artist ? [{ label: "Aller à l'artiste", icon: "artist", action: () => go(`artist/${encodeURIComponent(track.artist)}`) }] : []),
    { label: "Informations", icon: "file", action: () => openInfoSheet(track.id) },
    ...extra,
  ];
}

export async function toggleFavorite(ctx, track) {
  try {
    const r = await api("toggle_favorite", track.id);
    track.favorite = Boolean(r.favorite);
    ctx.refreshHearts?.();
    document.querySelectorAll(`[data-track-id="${track.id}"] .heart`).forEach((el) => drawHeart(el, track.favorite));
  } catch (err) { showError(err); }
}

function drawHeart(button, on) {
  const label = t(on ? "Retirer des favoris" : "Ajouter aux favoris");
  button.classList.toggle("on", on);
  button.setAttribute("aria-label", label);
  button.title = label;
  button.setAttribute("aria-pressed", String(on));
  button.replaceChildren(icon("heart", on ? "filled" : ""));
}

export async function choosePlaylist(ctx, ids, anchor) {
  let lists = [];
  try { lists = await api("playlists"); } catch (err) { showError(err); return; }
  const add = async (id) => {
    try {
      const r = await api("add_to_playlist", id, ids);
      toast(`${t("Ajouté à la playlist")} (${r.added})`, "success", 2500);
    } catch (err) { showError(err); }
  };
  const items = lists.map((p) => ({ label: p.name, icon: "playlist", action: () => add(p.id) }));
  items.push("-", {
    label: "Nouvelle playlist…", icon: "plus", action: async () => {
      const name = await askText(t("Nom de la playlist"), "", "Créer une playlist");
      if (name === null) return;
      try { await api("create_playlist", name, ids); toast(t("Enregistré"), "success", 2500); ctx.reloadNav?.(); }
      catch (err) { showError(err); }
    },
  });
  openMenu(items, anchor || { clientX: innerWidth / 2 - 100, clientY: innerHeight / 3 });
}

const SORTS = {
  title: (a, b) => collate(a.title, b.title),
  album: (a, b) => collate(a.album, b.album) || (a.disc_no || 0) - (b.disc_no || 0) || (a.track_no || 0) - (b.track_no || 0),
  duration: (a, b) => (a.duration || 0) - (b.duration || 0),
  plays: (a, b) => (a.plays || 0) - (b.plays || 0),
};
const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
function collate(a, b) { return collator.compare(a || "", b || ""); }

// A table of tracks. Long lists (over 300 rows) are virtual; disc headings appear when
// an album spans several discs. `sortable` lets the column headings order the rows.
export function trackTable(ctx, tracks, options = {}) {
  const { player } = ctx;
  const { numbering = "index", showArtist = true, albumArtist = "", extraMenu, onReorder, discs = false, plays = true,
    showAlbum = false, sortable = false, when = false, onDelete = null } = options;
  // A grid: one Tab stop, arrows between rows, Shift and Ctrl (or Cmd) to select.
  const root = h(`div.tracks${showAlbum ? ".with-album" : ""}`, { role: "grid", "aria-label": t("Titres"), "aria-multiselectable": "true" });
  let shown = tracks;
  let sort = { key: null, dir: 1 };
  const heading = (label, key, cls = "") => {
    const attrs = { role: "columnheader" };
    if (sortable && key) attrs["aria-sort"] = sort.key === key ? (sort.dir > 0 ? "ascending" : "descending") : "none";
    const content = sortable && key ? h("button.col-sort", { onclick: () => resort(key) }, label) : label;
    return h(`div${cls}`, attrs, content);
  };
  const head = () => h("div.track-row.head", { role: "row" },
    heading("#", null, ".n"), heading(t("Titre"), "title"), showAlbum ? heading(t("Album"), "album", ".al") : null,
    heading(t("Durée"), "duration", ".d"), h("div", { role: "columnheader" }, h("span.visually-hidden", {}, t("Favoris"))),
    plays ? heading(t("Écoutes"), "plays", ".p") : h("div.p", { role: "columnheader" }, h("span.visually-hidden", {}, t("Écoutes"))),
    h("div.more-col", { role: "columnheader" }, h("span.visually-hidden", {}, t("Plus"))));
  const headRow = h("div", { role: "rowgroup" }, head());
  const body = h("div", { role: "rowgroup" });
  root.append(headRow, body);
  let list = null;
  let virtual = false;

  const playFrom = (i) => player.play(shown, i);
  // Indices into `shown`; `focus` is the row that holds the list's Tab stop.
  const sel = { set: new Set(), anchor: -1, focus: 0 };
  const rows = new Map();
  const rowAt = (i) => (list ? list.reveal(i) : rows.get(i)) || null;
  const paint = () => {
    for (const el of root.querySelectorAll(".track-row[data-track-id]")) {
      const i = Number(el.dataset.index);
      const on = sel.set.has(i);
      el.classList.toggle("selected", on);
      el.setAttribute("aria-selected", String(on));
      el.tabIndex = i === sel.focus ? 0 : -1;
    }
    showSelection(ctx, root, [...sel.set].sort((a, b) => a - b).map((i) => shown[i]), clear);
  };
  const clear = () => { sel.set.clear(); sel.anchor = -1; paint(); };
  const range = (a, b) => { for (let k = Math.min(a, b); k <= Math.max(a, b); k++) sel.set.add(k); };
  // A click or a key on row i: `extend` selects from the anchor, `toggle` adds or removes.
  const pick = (i, { extend = false, toggle = false, keep = false } = {}) => {
    if (extend && sel.anchor >= 0) { sel.set.clear(); range(sel.anchor, i); }
    else if (toggle) { if (sel.set.has(i)) sel.set.delete(i); else sel.set.add(i); sel.anchor = i; }
    else if (!keep) { sel.set.clear(); sel.set.add(i); sel.anchor = i; }
    sel.focus = i;
    paint();
  };
  const moveTo = (i, how) => {
    if (!shown.length) return;
    const to = Math.max(0, Math.min(shown.length - 1, i));
    pick(to, how);
    rowAt(to)?.focus({ preventScroll: false });
  };
  root.addEventListener("keydown", (e) => {
    const el = e.target.closest?.(".track-row[data-track-id]");
    if (!el || !root.contains(el)) return;
    const i = Number(el.dataset.index);
    const onRow = e.target === el;
    const how = { extend: e.shiftKey, keep: (e.ctrlKey || e.metaKey) && !e.shiftKey };
    const to = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: shown.length - 1 }[e.key];
    if (to !== undefined) { e.preventDefault(); moveTo(to, how); return; }
    if (e.key === "Escape" && sel.set.size) { e.preventDefault(); clear(); return; }
    // Delete takes the selection (or the focused row) out of the list, where a list allows it.
    if (e.key === "Delete" && onDelete) {
      e.preventDefault();
      const gone = sel.set.size ? [...sel.set].sort((a, b) => a - b) : [i];
      onDelete(gone.map((k) => shown[k]));
      return;
    }
    if (!onRow) return;
    // Enter does what a double click does; Space plays the row, or pauses it while it plays.
    if (e.key === "Enter") { e.preventDefault(); playFrom(i); return; }
    if (e.key === " ") {
      e.preventDefault();
      if (player.current && player.current.id === shown[i]?.id) player.toggle(); else playFrom(i);
      return;
    }
    if ((e.key === "a" || e.key === "A") && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      shown.forEach((_, k) => sel.set.add(k));
      paint();
      return;
    }
    if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      e.preventDefault();
      openMenu(trackMenu(ctx, shown[i], extraMenu ? extraMenu(shown[i], i) : []), el);
    }
  });
  // Whichever row gets the focus (a click, a heading's Tab) takes the Tab stop with it.
  root.addEventListener("focusin", (e) => {
    const el = e.target.closest?.(".track-row[data-track-id]");
    if (!el || Number(el.dataset.index) === sel.focus) return;
    sel.focus = Number(el.dataset.index);
    paint();
  });
  const row = (track, i) => {
    const number = numbering === "track" ? track.track_no || "" : numbering === "position" ? (track.position ?? i) + 1 : i + 1;
    const artist = track.artist && (showArtist || (albumArtist && track.artist !== albumArtist)) ? track.artist : "";
    const badge = badgeText(track);
    const heart = h("button.icon-button.heart", { tabIndex: -1, onclick: (e) => { e.stopPropagation(); toggleFavorite(ctx, track); } });
    drawHeart(heart, Boolean(track.favorite));
    const more = iconButton("more", "Plus", (e) => { e.stopPropagation(); openMenu(trackMenu(ctx, track, extraMenu ? extraMenu(track, i) : []), e.currentTarget); }, { tabIndex: -1 });
    // The date shares the artist's line: a third line would run into the next row.
    const listened = when && track.last_played ? h("span.when", {}, formatDate(track.last_played)) : null;
    const on = sel.set.has(i);
    const el = h("div.track-row", {
      role: "row", tabIndex: i === sel.focus ? 0 : -1, dataset: { trackId: track.id, index: i }, "aria-selected": String(on),
      ondblclick: (e) => { if (!e.shiftKey && !e.ctrlKey && !e.metaKey) playFrom(i); },
      oncontextmenu: (e) => { e.preventDefault(); openMenu(trackMenu(ctx, track, extraMenu ? extraMenu(track, i) : []), e); },
    },
      h("div.n.num", { role: "gridcell" }, number),
      h("div.t", { role: "gridcell" }, h("div.name", {}, track.title || track.name || "", badge ? h("span.badge", {}, badge) : null), 
        artist || listened ? h("div.by", {}, artist, artist && listened ? " · " : "", listened) : null),
      showAlbum ? h("div.al", { role: "gridcell", title: track.album || "" }, track.album || "") : null,
      h("div.d.duration", { role: "gridcell" }, formatTime(playLength(track, ctx.state?.settings))),
      h("div", { role: "gridcell" }, heart),
      h("div.p.num", { role: "gridcell" }, plays && track.plays ? String(track.plays) : ""),
      h("div", { role: "gridcell" }, more));
    el.classList.toggle("selected", on);
    if (!virtual) rows.set(i, el);
    // A single click plays on touch screens, where double clicks are awkward; a mouse
    // selects, with Shift for a range and Ctrl (Cmd on a Mac) for one more or one less.
    el.addEventListener("click", (e) => {
      if (e.target.closest("button")) return;
      if (e.pointerType === "touch" || matchMedia("(pointer: coarse)").matches) { playFrom(i); return; }
      pick(i, { extend: e.shiftKey, toggle: !e.shiftKey && (e.ctrlKey || e.metaKey) });
      // Shift's mousedown kept the focus where it was; the Tab stop follows the click.
      if (document.activeElement !== el) el.focus({ preventScroll: true });
    });
    // Shift-click would otherwise select the text between the two rows.
    el.addEventListener("mousedown", (e) => { if (e.shiftKey) e.preventDefault(); });
    if (onReorder && !sort.key) enableDrag(el, i, onReorder);
    markPlaying(el, track, player);
    return el;
  };

  const fill = () => {
    list?.destroy();
    list = null;
    rows.clear();
    body.replaceChildren();
    virtual = shown.length > 300 && !discs;
    if (virtual) {
      requestAnimationFrame(() => {
        if (!body.isConnected) return;
        // The heights the style sheet gives rows: phones, other touch screens, the rest.
        const phone = matchMedia("(max-width: 640px), (pointer: coarse) and (max-width: 820px)").matches;
        list = virtualList(ctx.scroller, body, shown, row, phone ? 52 : document.documentElement.classList.contains("touch") && matchMedia("(min-width: 821px)").matches ? 44 : 40);
      });
      return;
    }
    const discOf = (x) => x.disc_no || 1;
    const multiDisc = discs && new Set(shown.map(discOf)).size > 1;
    let disc = null;
    shown.forEach((track, i) => {
      if (multiDisc && discOf(track) !== disc) {
        disc = discOf(track);
        body.append(h("div.disc-head", { role: "row" }, h("div", { role: "rowheader" }, `${t("Disque")} ${disc}`)));
      }
      body.append(row(track, i));
    });
  };
  const resort = (key) => {
    sort = sort.key === key ? { key, dir: -sort.dir } : { key, dir: 1 };
    shown = [...tracks].sort((a, b) => SORTS[key](a, b) * sort.dir);
    // The indices change with the order: a selection would point at other tracks.
    sel.set.clear();
    sel.anchor = -1;
    sel.focus = 0;
    showSelection(ctx, root, [], clear);
    headRow.replaceChildren(head());
    fill();
    headRow.querySelector(`[aria-sort="${sort.dir > 0 ? "ascending" : "descending"}"] button`)?.focus();
  };
  fill();
  // A long list draws only the rows in view: when the row holding the Tab stop scrolls
  // away, the first one drawn takes it, so the list stays reachable.
  let stopFrame = 0;
  const keepStop = () => {
    stopFrame = 0;
    if (!virtual || root.querySelector(".track-row[data-track-id][tabindex='0']")) return;
    const first = root.querySelector(".track-row[data-track-id]");
    if (first) { sel.focus = Number(first.dataset.index); first.tabIndex = 0; }
  };
  const onScroll = () => { if (virtual && !stopFrame) stopFrame = requestAnimationFrame(keepStop); };
  ctx.scroller?.addEventListener("scroll", onScroll, { passive: true });
  ctx.onLeave(() => { list?.destroy(); ctx.scroller?.removeEventListener("scroll", onScroll); cancelAnimationFrame(stopFrame); showSelection(ctx, root, [], clear); });
  const refresh = () => {
    for (const el of root.querySelectorAll(".track-row[data-track-id]")) {
      markPlaying(el, shown[Number(el.dataset.index)], player);
    }
  };
  const unsubscribe = player.subscribe(refresh);
  document.addEventListener("elvoria:tick", refresh);
  ctx.onLeave(() => { unsubscribe(); document.removeEventListener("elvoria:tick", refresh); });
  return root;
}

// The bar over the player while tracks are selected: what a row's menu does, for all of
// them at once. One bar for the page; the list that last selected owns it.
let selectionBar = null;
let selectionOwner = null;

function showSelection(ctx, owner, tracks, clear) {
  if (!tracks.length) {
    if (selectionOwner === owner && selectionBar) { selectionBar.hidden = true; selectionOwner = null; }
    return;
  }
  if (!selectionBar) {
    selectionBar = h("div.selection-bar", { role: "toolbar", hidden: true });
    document.getElementById("app")?.append(selectionBar);
  }
  selectionOwner = owner;
  const ids = tracks.map((x) => x.id);
  const allFavourite = tracks.every((x) => x.favorite);
  const act = (label, name, action) => h("button.button", { onclick: action }, icon(name), t(label));
  selectionBar.setAttribute("aria-label", t("Sélection"));
  selectionBar.replaceChildren(
    h("span.selection-count", { role: "status" }, plural(tracks.length, "titre sélectionné", "titres sélectionnés")),
    act("Lire ensuite", "next", () => ctx.player.playNext([...tracks])),
    act("Ajouter à la file", "queue", () => ctx.player.enqueue([...tracks])),
    act("Ajouter à une playlist", "playlist", (e) => choosePlaylist(ctx, ids, e.currentTarget)),
    act(allFavourite ? "Retirer des favoris" : "Ajouter aux favoris", "heart", async () => {
      // There is no call for many: each track that is not as asked yet is toggled.
      for (const track of tracks) {
        if (Boolean(track.favorite) === !allFavourite) continue;
        await toggleFavorite(ctx, track);
      }
      if (selectionOwner === owner) showSelection(ctx, owner, tracks, clear);
    }),
    iconButton("close", "Effacer la sélection", () => clear()));
  selectionBar.hidden = false;
}

// A retro tune is converted before its first byte arrives, which can take a while with
// several loops: the row says so and counts the seconds.
const converting = { id: null, since: 0 };

function markPlaying(el, track, player) {
  const current = player.current;
  const on = Boolean(current && track && current.id === track.id);
  const waiting = on && player.waiting && player.playing;
  const convert = waiting && isRetro(track);
  if (convert && converting.id !== track.id) Object.assign(converting, { id: track.id, since: Date.now() });
  if (!waiting && on) converting.id = null;
  const seconds = convert ? Math.floor((Date.now() - converting.since) / 1000) : 0;
  const look = on ? `${player.playing}/${player.waiting}/${seconds}` : "";
  if (el.dataset.look === look) return;
  el.dataset.look = look;
  el.classList.toggle("playing", on);
  el.classList.toggle("paused", on && !player.playing);
  const n = el.querySelector(".n");
  const d = el.querySelector(".d");
  if (d) {
    if (convert) {
      if (d.dataset.length === undefined) d.dataset.length = d.textContent;
      d.replaceChildren(h("span.converting", { role: "status" }, `${t("Conversion…")} ${seconds} s`));
    } else if (d.dataset.length !== undefined) {
      d.textContent = d.dataset.length;
      delete d.dataset.length;
    }
  }
  if (!n) return;
  if (on) {
    if (!n.dataset.number) n.dataset.number = n.textContent;
    n.replaceChildren(waiting ? h("span.spinner", { "aria-hidden": "true" }) : h("span.bars", { "aria-hidden": "true" }, h("i"), h("i"), h("i")));
  } else if (n.dataset.number !== undefined) {
    n.textContent = n.dataset.number;
    delete n.dataset.number;
  }
}

// The player only speaks up on its own events; a conversion needs a clock.
setInterval(() => {
  if (converting.id) document.dispatchEvent(new Event("elvoria:tick"));
}, 1000);

// Drag a row onto another to move it there (playlists).
function enableDrag(el, index, onReorder) {
  el.draggable = true;
  el.addEventListener("dragstart", (e) => {
    e.dataTransfer.setData("text/x-elvoria-row", String(index));
    e.dataTransfer.effectAllowed = "move";
    el.classList.add("dragging");
  });
  el.addEventListener("dragend", () => el.classList.remove("dragging"));
  el.addEventListener("dragover", (e) => {
    if (!e.dataTransfer.types.includes("text/x-elvoria-row")) return;
    e.preventDefault();
    el.classList.add("drop-before");
  });
  el.addEventListener("dragleave", () => el.classList.remove("drop-before"));
  el.addEventListener("drop", (e) => {
    e.preventDefault();
    el.classList.remove("drop-before");
    const from = Number(e.dataTransfer.getData("text/x-elvoria-row"));
    if (Number.isInteger(from) && from !== index) onReorder(from, index);
  });
}

export function playButtons(ctx, tracks, more = []) {
  const { player } = ctx;
  return h("div.actions", {},
    h("button.button.primary", { onclick: () => player.play(tracks, 0), disabled: !tracks.length }, icon("play"), t("Lire")),
    h("button.button", { onclick: () => player.shuffle(tracks), disabled: !tracks.length }, icon("shuffle"), t("Lire en aléatoire")),
    h("button.button", { onclick: (e) => choosePlaylist(ctx, tracks.map((x) => x.id), e.currentTarget), disabled: !tracks.length }, icon("plus"), t("Ajouter à une playlist")),
    ...more);
}

