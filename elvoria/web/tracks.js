// Track lists: the table every view shares, with hearts, play counts, the playing
// row and the context menu.

import { api } from "./api.js";
import { t } from "./i18n.js";
import { askText, badgeText, formatTime, h, icon, iconButton, openMenu, showError, toast } from "./ui.js";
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
    ...extra,
  ];
}

export async function toggleFavorite(ctx, track) {
  try {
    const r = await api("toggle_favorite", track.id);
    track.favorite = Boolean(r.favorite);
    ctx.refreshHearts?.();
    document.querySelectorAll(`[data-track-id="${track.id}"] .heart`).forEach((el) => el.classList.toggle("on", track.favorite));
  } catch (err) { showError(err); }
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

// A table of tracks. Long lists (over 300 rows) are virtual; disc headings appear when
// an album spans several discs.
export function trackTable(ctx, tracks, options = {}) {
  const { player } = ctx;
  const { numbering = "index", showArtist = true, albumArtist = "", extraMenu, onReorder, discs = false, plays = true } = options;
  const root = h("div.tracks", { role: "table" });
  root.append(h("div.track-row.head", { role: "row" },
    h("div.n", {}, "#"), h("div", {}, t("Titre")), h("div.d", {}, t("Durée")), h("div"), h("div.p", {}, plays ? t("Écoutes") : ""), h("div.more-col")));

  const playFrom = (i) => player.play(tracks, i);
  const row = (track, i) => {
    const number = numbering === "track" ? track.track || "" : numbering === "position" ? (track.position ?? i) + 1 : i + 1;
    const artist = track.artist && (showArtist || (albumArtist && track.artist !== albumArtist)) ? track.artist : "";
    const badge = badgeText(track);
    const heart = h("button.icon-button.heart", { "aria-label": t(track.favorite ? "Retirer des favoris" : "Ajouter aux favoris"), onclick: (e) => { e.stopPropagation(); toggleFavorite(ctx, track); } }, icon("heart", track.favorite ? "filled" : ""));
    heart.classList.toggle("on", Boolean(track.favorite));
    const more = iconButton("more", "Plus", (e) => { e.stopPropagation(); openMenu(trackMenu(ctx, track, extraMenu ? extraMenu(track, i) : []), e.currentTarget); });
    const el = h("div.track-row", {
      role: "row", tabIndex: 0, dataset: { trackId: track.id, index: i },
      ondblclick: () => playFrom(i),
      onkeydown: (e) => { if (e.key === "Enter") playFrom(i); },
      oncontextmenu: (e) => { e.preventDefault(); openMenu(trackMenu(ctx, track, extraMenu ? extraMenu(track, i) : []), e); },
    },
      h("div.n.num", {}, number),
      h("div.t", {}, h("div.name", {}, track.title || track.name || "", badge ? h("span.badge", {}, badge) : null), artist ? h("div.by", {}, artist) : null),
      h("div.d.duration", {}, formatTime(track.duration)),
      heart,
      h("div.p.num", {}, plays && track.plays ? String(track.plays) : ""),
      more);
    // A single click plays on touch screens, where double clicks are awkward.
    el.addEventListener("click", (e) => { if (e.pointerType === "touch" || matchMedia("(pointer: coarse)").matches) playFrom(i); });
    if (onReorder) enableDrag(el, i, onReorder);
    markPlaying(el, track, player);
    return el;
  };

  if (tracks.length > 300 && !discs) {
    const body = h("div");
    root.append(body);
    requestAnimationFrame(() => {
      const list = virtualList(ctx.scroller, body, tracks, row, matchMedia("(max-width: 640px)").matches ? 52 : 40);
      ctx.onLeave(() => list.destroy());
    });
  } else {
    const multiDisc = discs && new Set(tracks.map((x) => x.disc || 1)).size > 1;
    let disc = null;
    tracks.forEach((track, i) => {
      if (multiDisc && (track.disc || 1) !== disc) {
        disc = track.disc || 1;
        root.append(h("div.disc-head", {}, `${t("Disque")} ${disc}`));
      }
      root.append(row(track, i));
    });
  }
  const unsubscribe = player.subscribe(() => {
    for (const el of root.querySelectorAll(".track-row[data-track-id]")) {
      markPlaying(el, tracks[Number(el.dataset.index)], player);
    }
  });
  ctx.onLeave(unsubscribe);
  return root;
}

function markPlaying(el, track, player) {
  const current = player.current;
  const on = Boolean(current && track && current.id === track.id);
  const look = on ? `${player.playing}/${player.waiting}` : "";
  if (el.dataset.look === look) return;
  el.dataset.look = look;
  el.classList.toggle("playing", on);
  el.classList.toggle("paused", on && !player.playing);
  const n = el.querySelector(".n");
  if (!n) return;
  if (on) {
    if (!n.dataset.number) n.dataset.number = n.textContent;
    n.replaceChildren(player.waiting && player.playing ? h("span.spinner") : h("span.bars", {}, h("i"), h("i"), h("i")));
  } else if (n.dataset.number !== undefined) {
    n.textContent = n.dataset.number;
    delete n.dataset.number;
  }
}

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

