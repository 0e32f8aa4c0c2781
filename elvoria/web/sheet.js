// The full player of touch screens, opened from the bar: cover, titles, seek, transport,
// modes, volume, the queue, and a place for choosing where the music plays. Also the
// backdrop that closes the phone's navigation drawer.

import { t } from "./i18n.js";
import { muteButton, setFill, volumeWorks } from "./player.js";
import { queueList } from "./queue.js";
import { toggleFavorite } from "./tracks.js";
import { backCloses, cover, formatTime, h, icon, iconButton } from "./ui.js";

export function sheetFirst() {
  if (document.body.classList.contains("mini")) return false;
  return document.documentElement.classList.contains("touch") || matchMedia("(max-width: 640px)").matches;
}

let sheet = null;

export function openSheet(player, nav) {
  if (!sheet) sheet = buildSheet(player, nav);
  sheet.open();
}

function buildSheet(player, { goAlbum, goArtist, openLyrics }) {
  const root = h("div.sheet", { id: "player-sheet", role: "dialog", "aria-modal": "true", "aria-label": t("En lecture"), hidden: true });
  const close = iconButton("back", "Fermer", () => hide());
  const queueToggle = iconButton("queue", "File d'attente", () => showQueue(!queueShown));
  // The lyrics take the whole screen: the sheet gives way to their panel.
  const lyrics = iconButton("lyrics", "Paroles", () => { hide(); openLyrics?.(); });
  if (!openLyrics) lyrics.hidden = true;
  const head = h("div.sheet-head", {}, close, h("h2", {}, t("En lecture")), lyrics, queueToggle);

  const coverBox = h("div.sheet-cover");
  const title = h("a.name", { href: "#" });
  const by = h("a.by", { href: "#" });
  const album = h("a.album", { href: "#" });
  const leaveFor = (go, value) => (e) => { e.preventDefault(); if (!value()) return; hide(true); go(value()); };
  title.addEventListener("click", leaveFor(goAlbum, () => player.current?.album_id));
  album.addEventListener("click", leaveFor(goAlbum, () => player.current?.album_id));
  by.addEventListener("click", leaveFor(goArtist, () => player.current?.artist));
  const heart = h("button.icon-button.heart", { onclick: () => { if (player.current) toggleFavorite({}, player.current).then(() => drawHeart(true)); } });
  let heartShown = null;
  const drawHeart = (force = false) => {
    const on = Boolean(player.current?.favorite);
    if (!force && heartShown === `${player.current?.id}/${on}`) return;
    heartShown = `${player.current?.id}/${on}`;
    const label = t(on ? "Retirer des favoris" : "Ajouter aux favoris");
    heart.classList.toggle("on", on);
    heart.setAttribute("aria-label", label);
    heart.setAttribute("aria-pressed", String(on));
    heart.title = label;
    heart.replaceChildren(icon("heart", on ? "filled" : ""));
  };
  // The heart on the right, balanced by as much room on the left, keeps the titles centred.
  const titles = h("div.sheet-titles", {}, h("span.sheet-balance", { "aria-hidden": "true" }),
    h("div.sheet-words", {}, h("div", {}, title), h("div", {}, by), h("div", {}, album)), heart);

  const elapsed = h("time", {}, "0:00");
  const total = h("time", {}, "–:––");
  const seek = h("input.seek-range", { type: "range", min: 0, max: 1000, value: 0, step: 1, "aria-label": t("Position") });
  let seeking = false;
  seek.addEventListener("input", () => { seeking = true; setFill(seek); elapsed.textContent = formatTime((seek.value / 1000) * player.duration()); });
  seek.addEventListener("change", () => { seeking = false; player.seek((seek.value / 1000) * player.duration()); });

  const shuffle = iconButton("shuffle", "Aléatoire", () => player.toggleShuffle());
  const prev = iconButton("prev", "Précédent", () => player.previous());
  const play = iconButton("play", "Lecture", () => player.toggle());
  play.classList.add("main-button");
  const next = iconButton("next", "Suivant", () => player.next());
  const repeat = iconButton("repeat", "Répéter", () => player.cycleRepeat());

  const mute = muteButton(player);
  const volume = h("input", { type: "range", min: 0, max: 100, value: 80, "aria-label": t("Volume"), title: t("Volume") });
  volume.addEventListener("input", () => { setFill(volume); player.setVolume(volume.value / 100); });
  if (!volumeWorks) volume.hidden = true;

  const speakersBox = h("div.speakers", { id: "sheet-speakers" });
  const controls = h("div.sheet-controls", {},
    titles,
    h("div.sheet-seek", {}, elapsed, seek, total),
    h("div.sheet-transport", {}, shuffle, prev, play, next, repeat),
    h("div.sheet-volume", {}, mute.el, volume),
    // Where the music plays: the bar's speaker picker moves here while the sheet is open.
    speakersBox);
  // The queue takes the cover's place, so the controls stay at hand while reordering.
  const queuePane = h("div.sheet-queue", { hidden: true });
  const playerPane = h("div.sheet-player", {}, coverBox, queuePane, controls);
  root.append(head, playerPane);
  document.body.append(root);

  let queue = null;
  let queueShown = false;
  function showQueue(on) {
    queueShown = on;
    queueToggle.classList.toggle("on", on);
    queueToggle.setAttribute("aria-pressed", String(on));
    playerPane.classList.toggle("with-queue", on);
    coverBox.hidden = on;
    queuePane.hidden = !on;
    if (on && !queue) {
      queue = queueList(player);
      queuePane.replaceChildren(queue.el);
      requestAnimationFrame(() => queue?.reveal());
    } else if (!on && queue) {
      queue.destroy();
      queue = null;
      queuePane.replaceChildren();
    }
  }

  let shownId;
  const update = () => {
    const track = player.current;
    if ((track?.id ?? null) !== shownId) {
      shownId = track?.id ?? null;
      coverBox.replaceChildren(cover(track?.cover));
      title.textContent = track ? track.title || "" : t("Rien en lecture");
      by.textContent = track ? track.artist || "" : "";
      album.textContent = track ? track.album || "" : "";
    }
    // An empty link has no name for assistive technology.
    by.hidden = !by.textContent;
    album.parentElement.hidden = !album.textContent;
    heart.disabled = !track || Number(track.id) < 0;
    drawHeart();
    const d = player.duration();
    total.textContent = formatTime(d > 0 ? d : track?.duration);
    if (!seeking) {
      seek.value = d > 0 ? Math.round((player.position() / d) * 1000) : 0;
      setFill(seek);
      elapsed.textContent = formatTime(player.position());
    }
    const busy = player.waiting && player.playing;
    const look = busy ? "busy" : player.playing ? "pause" : "play";
    if (play.dataset.look !== look) {
      play.dataset.look = look;
      play.replaceChildren(busy ? h("span.spinner") : icon(player.playing ? "pause" : "play"));
      const label = t(player.playing ? "Pause" : "Lecture");
      play.setAttribute("aria-label", label);
      play.title = label;
    }
    shuffle.classList.toggle("on", player.shuffled);
    shuffle.setAttribute("aria-pressed", String(player.shuffled));
    repeat.classList.toggle("on", player.repeat !== "off");
    repeat.title = t(player.repeat === "one" ? "Répéter : un titre" : player.repeat === "all" ? "Répéter : tout" : "Répéter");
    if (document.activeElement !== volume) { volume.value = Math.round(player.volume() * 100); setFill(volume); }
    mute.update();
    for (const b of [prev, next, play]) b.disabled = !track;
  };

  // One picker, lent by the bar (the compact phone bar has no room for it): the choice,
  // its polling and the group dialog stay the same whichever place shows it.
  function borrowSpeakers(on) {
    const bar = document.getElementById("bar-speakers");
    if (!bar) return;
    if (on) { speakersBox.append(...bar.childNodes); return; }
    for (const panel of speakersBox.querySelectorAll(".output-panel")) panel.hidden = true;
    bar.append(...speakersBox.childNodes);
  }

  let off = null;
  let done = null;
  const onKey = (e) => { if (e.key === "Escape") { e.stopPropagation(); hide(); } };
  // `leaving`: a link takes the page elsewhere, so the sheet's step is not gone back to.
  function hide(leaving = false) {
    if (root.hidden) return;
    root.hidden = true;
    done?.(leaving);
    done = null;
    showQueue(false);
    borrowSpeakers(false);
    off?.();
    off = null;
    document.removeEventListener("keydown", onKey, true);
  }
  return {
    open() {
      if (!root.hidden) return;
      root.hidden = false;
      done = backCloses(() => { done = null; hide(); });
      borrowSpeakers(true);
      off = player.subscribe(update);
      update();
      document.addEventListener("keydown", onKey, true);
      close.focus({ preventScroll: true });
    },
  };
}

// The drawer (the sidebar opened from the phone's menu button) closes on a tap beside it.
export function mountDrawer(sidebar = document.getElementById("sidebar")) {
  if (!sidebar) return;
  const backdrop = h("div.drawer-backdrop", { hidden: true, onclick: () => sidebar.classList.remove("open") });
  sidebar.after(backdrop);
  const sync = () => { backdrop.hidden = !sidebar.classList.contains("open"); };
  new MutationObserver(sync).observe(sidebar, { attributes: true, attributeFilter: ["class"] });
  sync();
}
