// Playback on this device: the queue, the audio element, the equalizer and the bar.

import { api, call, onPhone } from "./api.js";
import { t } from "./i18n.js";
import { decodeQueue, encodeNow, encodeQueue, loadMuted, loadOrder, loadPlace, prefixOf, saveMuted, saveOrder, savePlace, saveQueue,
  storedQueue } from "./memory.js";
import { openSheet, sheetFirst } from "./sheet.js";
import { cover, debounce, formatTime, h, icon, iconButton, showError, toast } from "./ui.js";

const EQ_FREQUENCIES = [60, 230, 910, 3600, 14000];
const PREPARE_AHEAD = 5;
const PHONE_VOLUME_KEY = "elvoria.volume";
const PLACE_EVERY = 2000;

// Some phones (iOS) keep the volume to the hardware buttons and ignore the element's.
export const volumeWorks = (() => {
  try { const probe = new Audio(); probe.volume = 0.5; return Math.abs(probe.volume - 0.5) < 0.01; } catch { return false; }
})();

// Touch screens get finger-sized controls and no hover-only actions.
document.documentElement.classList.toggle("touch", matchMedia("(any-pointer: coarse)").matches || navigator.maxTouchPoints > 0);

// Why a track would not play, as the media server and the browser tell it: the file is
// gone, could not be converted, is of a kind this browser cannot play, or is damaged.
async function failureReason(url) {
  if (!url) return "";
  try {
    const r = await fetch(url, { method: "HEAD", cache: "no-store" });
    if (r.status === 404) return "fichier introuvable";
    if (r.status === 415) return "conversion impossible";
    if (!r.ok) return "";
    const type = (r.headers.get("Content-Type") || "").split(";")[0].trim();
    if (!type) return "";
    return document.createElement("audio").canPlayType(type) ? "fichier endommagé" : "format non pris en charge";
  } catch {
    return "";
  }
}

export class Player {
  constructor(audio) {
    this.audio = audio;
    this.queue = [];       // decorated tracks in play order
    this.index = -1;
    this.repeat = "off";   // off, all, one
    this.shuffled = false;
    this.original = null;  // queue order before shuffling
    this.listeners = new Set();
    this.listened = 0;
    this.reported = false;
    this.lastTick = 0;
    this.waiting = false;
    this.eq = { enabled: false, bands: [0, 0, 0, 0, 0] };
    this.graph = null;
    // A phone keeps its own volume; the PC's setting is the PC's.
    this.saveVolume = debounce((v) => {
      if (onPhone) { try { localStorage.setItem(PHONE_VOLUME_KEY, String(v)); } catch {} } else call("set_volume", v);
    }, 400);
    this.queueVersion = 0;  // bumped whenever the queue's content or order changes
    this.stored = { from: 0, length: 0 };
    this.placeSaved = 0;
    this.queueDirty = false;  // the stored queue lags behind this one
    this.saveQueueSoon = debounce(() => this.storeQueue(), 300);

    audio.addEventListener("timeupdate", () => this.tick());
    audio.addEventListener("ended", () => this.ended());
    audio.addEventListener("play", () => this.emit());
    audio.addEventListener("pause", () => this.emit());
    audio.addEventListener("waiting", () => { this.waiting = true; this.emit(); });
    audio.addEventListener("playing", () => { this.waiting = false; this.emit(); });
    audio.addEventListener("error", () => this.failed());
    audio.addEventListener("loadedmetadata", () => this.emit());
    audio.addEventListener("volumechange", () => this.emit());
    audio.addEventListener("pause", () => this.storePlace());
    addEventListener("pagehide", () => this.flush());
    document.addEventListener("visibilitychange", () => { if (document.hidden) this.flush(); });
    this.mediaKeys();
  }

  get current() { return this.queue[this.index] || null; }
  // A speaker loading its track is about to play: a move from it carries on playing.
  get playing() { return this.remote ? ["playing", "loading"].includes(this.remoteState?.state) : !this.audio.paused; }

  // Where the music plays when it is not here: a speaker that keeps the queue itself.
  // `speaker` has play(tracks, index, position, repeat) and command(cmd, value).
  setRemote(speaker) {
    this.remote = speaker;
    this.remoteState = null;
    this.remoteVolume = null;
    this.emit();
  }
  // What the speaker reports; its index follows the queue it was given.
  remoteUpdate(state) {
    this.remoteState = state;
    if (typeof state?.volume === "number" && Number.isFinite(state.volume)) this.remoteVolume = state.volume / 100;
    if (state && Number.isInteger(state.index) && state.index >= 0 && state.index < this.queue.length && state.index !== this.index) {
      this.index = state.index;
      this.updateSession();
    }
    this.emit();
  }
  position() {
    return this.remote ? Number(this.remoteState?.position) || 0 : this.audio.currentTime || 0;
  }
  // A speaker that cannot say its volume keeps the last one known (or the one set here)
  // rather than showing as silent.
  volume() {
    if (!this.remote) return this.audio.volume;
    return this.remoteVolume ?? this.audio.volume;
  }

  subscribe(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }
  emit() { for (const fn of this.listeners) fn(this); }

  configure(settings) {
    const own = onPhone ? localStorage.getItem(PHONE_VOLUME_KEY) : null;
    const volume = Number(own ?? settings.volume);
    this.audio.volume = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 0.8;
    this.audio.muted = loadMuted();
    const eq = settings.equalizer || {};
    this.eq = { enabled: Boolean(eq.enabled), bands: [0, 1, 2, 3, 4].map((i) => Number(eq.bands?.[i]) || 0) };
    this.applyEq();
    this.emit();
    this.restore().catch((err) => console.warn("queue not restored", err));
  }

  changed() {
    this.queueVersion += 1;
    this.queueDirty = true;
    this.saveQueueSoon();
    this.emit();
  }

  // The page is going away: what is not stored yet is stored now, at once.
  flush() {
    if (this.restoring) return;
    if (this.queueDirty) {
      this.stored = saveQueue(this.queue, this.index, encodeNow(this.queue));
      this.storeOrder();
      this.queueDirty = false;
    }
    this.storePlace(true);
  }

  // Encodes between frames; a change meanwhile starts it again with the new queue.
  storeQueue() {
    const version = this.queueVersion;
    const queue = this.queue;
    const steps = encodeQueue(queue);
    const step = () => {
      if (version !== this.queueVersion) { this.saveQueueSoon(); return; }
      const until = performance.now() + 12;
      let r;
      do r = steps.next(); while (!r.done && performance.now() < until);
      if (!r.done) { setTimeout(step, 0); return; }
      this.stored = saveQueue(queue, this.index, r.value);
      this.storeOrder();
      this.queueDirty = false;
      this.storePlace(true);
    };
    step();
  }

  // The order to go back to when shuffle is turned off, kept with a queue stored whole.
  storeOrder() {
    if (!this.shuffled || !this.original || this.stored.from !== 0 || this.stored.length !== this.queue.length) { saveOrder(null); return; }
    const at = new Map();
    this.queue.forEach((track, i) => { if (!at.has(track)) at.set(track, []); at.get(track).push(i); });
    saveOrder(this.original.map((track) => at.get(track)?.shift()).filter((i) => i !== undefined));
  }

  storePlace(force = false) {
    // A place is only worth storing beside the queue it points into.
    if (this.restoring || this.queueDirty) return;
    const now = Date.now();
    if (!force && now - this.placeSaved < PLACE_EVERY && !this.audio.paused) return;
    this.placeSaved = now;
    const index = this.index - this.stored.from;
    savePlace({ index, position: this.index >= 0 ? this.audio.currentTime || 0 : 0, repeat: this.repeat, shuffled: this.shuffled });
  }

  // Puts back the queue this device last had, paused at the same place.
  async restore() {
    const stored = storedQueue();
    if (!stored || this.index >= 0) return;
    const place = loadPlace() || {};
    this.restoring = true;
    try {
      let queue = decodeQueue(stored, "");
      const index = Math.min(Math.max(0, Number(place.index) || 0), queue.length - 1);
      const from = queue[index];
      const withAlbum = [from, ...queue].find((track) => track && Number(track.album_id) > 0 && Number(track.id) >= 0);
      let restarted = false;
      if (withAlbum) {
        const album = await api("album", withAlbum.album_id).catch(() => null);
        const fresh = prefixOf(album?.tracks?.find((x) => x.url)?.url);
        restarted = Boolean(fresh) && fresh !== prefixOf(withAlbum.url);
        if (restarted) queue = decodeQueue(stored, fresh);
      }
      // Tracks outside the library live as long as the program that listed them.
      const keep = queue.map((track) => !restarted || Number(track.id) >= 0);
      if (this.index >= 0) return;  // something was played meanwhile
      const current = queue[index];
      const decoded = queue;
      queue = queue.filter((_, i) => keep[i]);
      if (!queue.length) return;
      const order = place.shuffled ? loadOrder(keep.length) : null;
      this.shuffled = Boolean(order);
      this.original = order ? order.filter((i) => keep[i]).map((i) => decoded[i]) : null;
      this.queue = queue;
      this.index = Math.max(0, keep[index] ? queue.indexOf(current) : 0);
      this.repeat = ["off", "all", "one"].includes(place.repeat) ? place.repeat : "off";
      this.queueVersion += 1;
      this.stored = { from: 0, length: queue.length };
      const track = this.current;
      call("prepare", [track.id]).catch(() => {});
      const position = keep[index] ? Number(place.position) || 0 : 0;
      if (position > 0) {
        this.audio.addEventListener("loadedmetadata", () => { this.audio.currentTime = position; this.lastTick = position; this.emit(); }, { once: true });
      }
      this.audio.src = track.url;
      this.lastTick = position;
      this.waiting = false;
      this.updateSession();
      this.emit();
    } finally {
      this.restoring = false;
    }
  }

  play(tracks, start = 0) {
    const list = tracks.filter(Boolean);
    if (!list.length) { toast(t("Aucun résultat")); return; }
    this.queue = list;
    this.original = null;
    this.shuffled = false;
    this.queueVersion += 1;
    this.queueDirty = true;
    this.start(Math.min(Math.max(0, start), list.length - 1));
    this.saveQueueSoon();
  }

  shuffle(tracks) {
    this.play(tracks, 0);
    this.toggleShuffle(true);
  }

  playNext(tracks) {
    if (this.index < 0) { this.play(tracks); return; }
    this.queue.splice(this.index + 1, 0, ...tracks);
    this.original?.push(...tracks);
    this.changed();
  }

  enqueue(tracks) {
    if (this.index < 0) { this.play(tracks); return; }
    this.queue.push(...tracks);
    this.original?.push(...tracks);
    this.changed();
  }

  start(index) {
    const track = this.queue[index];
    if (!track) return;
    if (this.remote) {
      this.index = index;
      this.remote.play(this.queue, index, 0, this.repeat);
      this.updateSession();
      this.emit();
      return;
    }
    this.index = index;
    this.failing = null;
    this.listened = 0;
    this.reported = false;
    this.lastTick = 0;
    this.waiting = true;
    const ids = this.queue.slice(index, index + 1 + PREPARE_AHEAD).map((t) => t.id);
    call("prepare", ids).catch(() => {});
    this.audio.src = track.url;
    this.ensureGraph();
    this.audio.play().catch((err) => { if (err.name !== "AbortError") this.failed(); });
    this.updateSession();
    this.emit();
    if (this.index < this.stored.from || this.index >= this.stored.from + this.stored.length) {
      this.queueDirty = true;
      this.saveQueueSoon();
    } else this.storePlace(true);
  }

  toggle() {
    if (this.index < 0) return;
    if (this.remote) { this.remote.command(this.playing ? "pause" : "play"); return; }
    if (this.audio.paused) {
      this.ensureGraph();
      this.audio.play().catch(() => {});
    } else this.audio.pause();
  }

  next(auto = false) {
    if (this.index < 0) return;
    if (this.remote) { this.remote.command("next"); return; }
    if (this.index + 1 < this.queue.length) this.start(this.index + 1);
    else if (this.repeat === "all" || !auto) {
      if (this.repeat === "all") this.start(0);
    } else { this.audio.pause(); this.emit(); }
  }

  previous() {
    if (this.index < 0) return;
    if (this.remote) { this.remote.command("previous"); return; }
    if (this.audio.currentTime > 3 || this.index === 0) { this.audio.currentTime = 0; return; }
    this.start(this.index - 1);
  }

  seek(seconds) {
    if (!Number.isFinite(seconds)) return;
    if (this.remote) { this.remote.command("seek", Math.max(0, seconds)); return; }
    this.audio.currentTime = Math.max(0, seconds);
  }

  duration() {
    if (this.remote) return Number(this.remoteState?.duration) || this.current?.duration || 0;
    const d = this.audio.duration;
    return Number.isFinite(d) && d > 0 ? d : this.current?.duration || 0;
  }

  setVolume(v) {
    if (this.remote) {
      const level = Math.round(Math.min(1, Math.max(0, v)) * 100);
      this.remoteVolume = level / 100;
      this.remote.command("volume", level);
      return;
    }
    this.audio.volume = Math.min(1, Math.max(0, v));
    if (this.audio.muted && v > 0) { this.audio.muted = false; saveMuted(false); }
    this.saveVolume(this.audio.volume);
    this.emit();
  }

  // The button says what it will do next from the click on, not from the media
  // element's later volumechange.
  toggleMute() {
    this.audio.muted = !this.audio.muted;
    saveMuted(this.audio.muted);
    this.emit();
  }

  cycleRepeat() {
    this.repeat = { off: "all", all: "one", one: "off" }[this.repeat];
    this.remote?.command("repeat", this.repeat);
    this.storePlace(true);
    this.emit();
  }

  toggleShuffle(force) {
    const on = force ?? !this.shuffled;
    if (on === this.shuffled || this.index < 0) { this.shuffled = on; this.emit(); return; }
    const current = this.current;
    if (on) {
      this.original = [...this.queue];
      const rest = this.queue.filter((_, i) => i !== this.index);
      for (let i = rest.length - 1; i > 0; i--) {
        const j = Math.floor(Math.random() * (i + 1));
        [rest[i], rest[j]] = [rest[j], rest[i]];
      }
      this.queue = [current, ...rest];
      this.index = 0;
    } else if (this.original) {
      this.queue = this.original;
      this.index = Math.max(0, this.queue.indexOf(current));
      this.original = null;
    }
    this.shuffled = on;
    this.changed();
  }

  move(from, to) {
    if (from === to || from < 0 || to < 0 || from >= this.queue.length || to >= this.queue.length) return;
    const current = this.current;
    const [item] = this.queue.splice(from, 1);
    this.queue.splice(to, 0, item);
    this.index = this.queue.indexOf(current);
    this.changed();
  }

  remove(position) {
    if (position === this.index || position < 0 || position >= this.queue.length) return;
    this.queue.splice(position, 1);
    if (position < this.index) this.index -= 1;
    this.changed();
  }

  tick() {
    const now = this.audio.currentTime;
    const step = now - this.lastTick;
    // Only real listening counts: a seek forward adds nothing.
    if (step > 0 && step < 2 && !this.audio.paused) this.listened += step;
    this.lastTick = now;
    this.storePlace();
    const d = this.duration();
    const needed = d > 0 && d < 60 ? d / 2 : 30;
    if (!this.reported && this.current && this.listened >= needed) {
      this.reported = true;
      const track = this.current;
      call("played", track.id).then((r) => { if (r && Number.isFinite(r.count)) track.plays = r.count; }).catch(() => {});
    }
    this.emit();
  }

  ended() {
    if (this.repeat === "one") { this.start(this.index); return; }
    this.next(true);
  }

  // The element's error and the rejected play() both land here: one message per
  // failure, then the next track (after one retry when `recover` finds new addresses).
  async failed() {
    const track = this.current;
    if (!track || this.failing === track) return;
    this.failing = track;
    this.waiting = false;
    this.emit();
    const index = this.index;
    const next = await Promise.resolve(this.recover?.(track)).catch(() => "skip");
    if (this.current !== track || this.index !== index) return;
    if (next === "retry" && !track.retried) { track.retried = true; this.start(index); return; }
    const why = next === "stop" ? "" : await failureReason(this.audio.currentSrc || track.url);
    if (this.current !== track || this.index !== index) return;
    const title = track.title || "";
    toast(why ? t("Lecture impossible : {title} ({why})").replace("{title}", title).replace("{why}", t(why))
      : t("Lecture impossible : {title}").replace("{title}", title), "error");
    if (next !== "stop" && index + 1 < this.queue.length) this.start(index + 1);
  }

  // Web Audio graph for the equalizer and the visualiser, made on the first play
  // (browsers only allow it after a gesture).
  ensureGraph() {
    if (this.graph || !window.AudioContext) return;
    try {
      const ctx = new AudioContext();
      const source = ctx.createMediaElementSource(this.audio);
      const filters = EQ_FREQUENCIES.map((frequency, i) => {
        const f = ctx.createBiquadFilter();
        f.type = i === 0 ? "lowshelf" : i === EQ_FREQUENCIES.length - 1 ? "highshelf" : "peaking";
        f.frequency.value = frequency;
        f.Q.value = 1;
        return f;
      });
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 256;
      let node = source;
      for (const f of filters) { node.connect(f); node = f; }
      node.connect(analyser);
      analyser.connect(ctx.destination);
      this.graph = { ctx, filters, analyser };
      this.applyEq();
    } catch (err) {
      console.warn("equalizer unavailable", err);
    }
    if (this.graph?.ctx.state === "suspended") this.graph.ctx.resume();
  }

  applyEq() {
    if (!this.graph) return;
    this.graph.filters.forEach((f, i) => { f.gain.value = this.eq.enabled ? this.eq.bands[i] : 0; });
  }

  async setEqualizer(enabled, bands) {
    this.eq = { enabled, bands };
    this.applyEq();
    try { await api("set_equalizer", enabled, bands); } catch (err) { showError(err); }
  }

  updateSession() {
    const track = this.current;
    if (!("mediaSession" in navigator) || !track) return;
    navigator.mediaSession.metadata = new MediaMetadata({
      title: track.title || "", artist: track.artist || "", album: track.album || "",
      artwork: track.cover ? [{ src: new URL(track.cover, location.href).href, sizes: "512x512" }] : [],
    });
  }

  // The lock screen's seek bar; it moves on by itself between these reports.
  updatePosition() {
    if (!("mediaSession" in navigator)) return;
    const ms = navigator.mediaSession;
    ms.playbackState = !this.current ? "none" : this.playing ? "playing" : "paused";
    const duration = this.duration();
    if (!ms.setPositionState || !(duration > 0)) return;
    try {
      ms.setPositionState({ duration, playbackRate: 1, position: Math.min(duration, this.audio.currentTime || 0) });
    } catch { /* a position past a changed duration */ }
  }

  mediaKeys() {
    if (!("mediaSession" in navigator)) return;
    const ms = navigator.mediaSession;
    const actions = {
      play: () => { if (!this.playing) this.toggle(); },
      pause: () => { if (this.playing) this.toggle(); },
      stop: () => { if (this.playing) this.toggle(); this.seek(0); },
      previoustrack: () => this.previous(),
      nexttrack: () => this.next(),
      seekto: (d) => this.seek(d.seekTime),
      seekbackward: (d) => this.seek(this.position() - (d.seekOffset || 10)),
      seekforward: (d) => this.seek(this.position() + (d.seekOffset || 10)),
    };
    for (const [name, fn] of Object.entries(actions)) {
      try { ms.setActionHandler(name, fn); } catch { /* an action this browser lacks */ }
    }
    for (const event of ["play", "pause", "seeked", "loadedmetadata"])
      this.audio.addEventListener(event, () => this.updatePosition());
  }
}

export function setFill(range) {
  const max = Number(range.max) || 1;
  range.style.setProperty("--fill", `${(Number(range.value) / max) * 100}%`);
}

// The bar at the bottom; `nav` opens albums and artists, `panels` the side panels.
export function renderBar(root, player, { goAlbum, goArtist, openQueue, openEq, toggleMini, openVisualizer, openLyrics }) {
  const coverBox = h("div");
  const title = h("a.name", { href: "#" });
  const by = h("a.by", { href: "#" });
  title.addEventListener("click", (e) => { e.preventDefault(); if (player.current?.album_id) goAlbum(player.current.album_id); });
  by.addEventListener("click", (e) => { e.preventDefault(); if (player.current?.artist) goArtist(player.current.artist); });
  const now = h("div.now", {}, coverBox, h("div.titles", {}, h("div", {}, title), h("div", {}, by)));
  // On touch screens the bar is the way into the full player; a mouse on a touch
  // laptop still follows the links.
  now.addEventListener("click", (e) => {
    if (!sheetFirst() || (e.pointerType === "mouse" && !matchMedia("(max-width: 640px)").matches)) return;
    e.preventDefault();
    e.stopPropagation();
    openSheet(player, { goAlbum, goArtist, openLyrics });
  }, true);

  const playButton = iconButton("play", "Lecture", () => player.toggle());
  playButton.classList.add("main-button");
  const shuffle = iconButton("shuffle", "Aléatoire", () => player.toggleShuffle());
  const repeat = iconButton("repeat", "Répéter", () => player.cycleRepeat());
  shuffle.classList.add("side");
  repeat.classList.add("side");
  const prev = iconButton("prev", "Précédent", () => player.previous());
  const next = iconButton("next", "Suivant", () => player.next());
  prev.classList.add("side");
  const elapsed = h("time", {}, "0:00");
  const total = h("time", {}, "–:––");
  const seek = h("input", { type: "range", min: 0, max: 1000, value: 0, step: 1, "aria-label": t("Lecture") });
  let seeking = false;
  seek.addEventListener("input", () => { seeking = true; setFill(seek); elapsed.textContent = formatTime((seek.value / 1000) * player.duration()); });
  seek.addEventListener("change", () => { seeking = false; player.seek((seek.value / 1000) * player.duration()); });
  const transport = h("div.transport", {},
    h("div.buttons", {}, shuffle, prev, playButton, next, repeat),
    h("div.seek", {}, elapsed, seek, total));

  const volume = h("input", { type: "range", min: 0, max: 100, value: 80, "aria-label": t("Volume"), title: t("Volume") });
  volume.classList.add("wide");
  volume.addEventListener("input", () => { setFill(volume); player.setVolume(volume.value / 100); });
  const queue = iconButton("queue", "File d'attente", openQueue);
  const lyrics = iconButton("lyrics", "Paroles", openLyrics);
  const eq = iconButton("eq", "Égaliseur", openEq);
  const mini = iconButton("mini", "Mini lecteur", toggleMini);
  const full = iconButton("full", "Animation plein écran", openVisualizer);
  for (const b of [eq, full, queue, lyrics]) b.classList.add("wide", "wide-only");
  // The bar's layout drops these by name as it narrows.
  Object.entries({ lyrics, queue, eq, full, mini }).forEach(([name, b]) => { b.dataset.bar = name; });
  const mute = muteButton(player);
  mute.el.classList.add("wide");
  // The window's size is the PC's: a phone has no mini player.
  if (onPhone) mini.hidden = true;
  if (!volumeWorks) volume.hidden = true;
  const speakers = h("div.speakers", { id: "bar-speakers" });
  const extras = h("div.extras", {}, speakers, lyrics, queue, eq, full, mini, mute.el, volume);
  root.replaceChildren(now, transport, extras);

  let shownId;
  const update = () => {
    const track = player.current;
    if ((track?.id ?? null) !== shownId || (track && !coverBox.firstChild)) {
      shownId = track?.id ?? null;
      coverBox.replaceChildren(cover(track?.cover));
      title.textContent = track ? track.title || "" : t("Rien en lecture");
      by.textContent = track ? track.artist || "" : "";
      total.textContent = formatTime(track?.duration);
    }
    if (!track) title.textContent = t("Rien en lecture");
    // An empty link has no name for assistive technology.
    by.hidden = !by.textContent;
    playButton.replaceChildren(player.waiting && player.playing ? h("span.spinner") : icon(player.playing ? "pause" : "play"));
    playButton.setAttribute("aria-label", t(player.playing ? "Pause" : "Lecture"));
    repeat.classList.toggle("on", player.repeat !== "off");
    repeat.title = t(player.repeat === "one" ? "Répéter : un titre" : player.repeat === "all" ? "Répéter : tout" : "Répéter");
    shuffle.classList.toggle("on", player.shuffled);
    const d = player.duration();
    if (!seeking) {
      seek.value = d > 0 ? Math.round((player.position() / d) * 1000) : 0;
      setFill(seek);
      elapsed.textContent = formatTime(player.position());
    }
    if (d > 0) total.textContent = formatTime(d);
    if (document.activeElement !== volume) { volume.value = Math.round(player.volume() * 100); setFill(volume); }
    mute.update();
    for (const b of [prev, next, playButton]) b.disabled = !track;
  };
  player.subscribe(update);
  update();
}

// A button that mutes and unmutes this device, saying which it will do.
export function muteButton(player) {
  const el = iconButton("volume", "Couper le son", () => player.toggleMute());
  let shown = null;
  const update = () => {
    const muted = player.audio.muted;
    // The label is checked too: the bar is built before the language is known.
    const label = t(muted ? "Rétablir le son" : "Couper le son");
    if (`${muted}/${label}` === shown) return;
    shown = `${muted}/${label}`;
    el.setAttribute("aria-label", label);
    el.title = label;
    el.setAttribute("aria-pressed", String(muted));
    el.replaceChildren(icon(muted ? "mute" : "volume"));
  };
  update();
  return { el, update };
}
