// The page: navigation, views, the player bar, side panels and status polling.

import { api, call, NotPaired, Offline, onPhone, pair, paired, forget } from "./api.js";
import { connectDesktop } from "./desktop.js";
import { retroDetails } from "./info_sheet.js";
import { mountLyrics } from "./lyrics.js";
import { mount as mountSpeakers } from "./speakers.js";
import { applyStatic, setLang, t } from "./i18n.js";
import { Player, renderBar } from "./player.js";
import { queueList } from "./queue.js";
import { mountDrawer } from "./sheet.js";
import { settings } from "./settings.js";
import { debounce, empty, h, icon, isRetro, showError, tameTooltips, toast } from "./ui.js";
import * as views from "./views.js";

const NAV = [
  ["albums", "Albums", "album"], ["artists", "Artistes", "artist"], ["tracks", "Titres", "tracks"],
  ["folders", "Dossiers", "folder"], ["favorites", "Favoris", "heart"], ["playlists", "Playlists", "playlist"],
  ["most", "Les plus écoutés", "chart"], ["history", "Historique", "history"], ["settings", "Réglages", "settings"],
];
// Réglages is one tap away in the menu: a slot of its own would be spent on one button.
const PHONE_NAV = ["albums", "artists", "playlists", "favorites"];
const SCOPES = [["all", "Tout"], ["music", "Musique"], ["retro", "Rétro"], ["consoles", "Consoles"]];
const STATUS_EVERY = 3000;

const state = { settings: {}, scope: localStorage.getItem("elvoria.scope") || "all", scan: null, ui: null };
const player = new Player(document.getElementById("audio"));
const main = document.getElementById("main");
const statusListeners = new Set();
let leaving = [];
let renderToken = 0;
let rendered = 0;

const ctx = {
  state, player, remote: onPhone, scroller: main,
  go: (route) => { location.hash = `#/${route}`; },
  reload: () => route(),
  reloadNav: () => loadPlaylistsNav(),
  onLeave: (fn) => { if (typeof fn === "function") leaving.push(fn); },
  onStatus: (fn) => { statusListeners.add(fn); return () => statusListeners.delete(fn); },
  pollSoon: () => setTimeout(poll, 300),
};

function renderNav() {
  const nav = document.getElementById("nav");
  nav.replaceChildren(h("div.nav-section", {}, t("Bibliothèque")));
  for (const [id, label, ic] of NAV) {
    if (id === "settings") nav.append(h("div.nav-section", {}, ""));
    nav.append(h("a", { href: `#/${id}`, dataset: { route: id }, title: t(label) }, icon(ic), h("span.label", {}, t(label))));
    if (id === "playlists") nav.append(h("div", { id: "nav-playlists" }));
  }
  const bottom = document.getElementById("bottom-nav");
  bottom.replaceChildren(...NAV.filter(([id]) => PHONE_NAV.includes(id)).map(([id, label, ic]) =>
    h("a", { href: `#/${id}`, dataset: { route: id } }, icon(ic), t(label))));
  const scopes = document.getElementById("scopes");
  scopes.replaceChildren(...SCOPES.map(([id, label]) => h("button", {
    role: "tab", "aria-selected": String(state.scope === id),
    onclick: () => {
      state.scope = id;
      localStorage.setItem("elvoria.scope", id);
      renderNav();
      // Genre, year and format belong to the scope they were chosen in.
      const [path, query = ""] = location.hash.split("?");
      const params = new URLSearchParams(query);
      for (const key of ["genre", "year", "format"]) params.delete(key);
      const next = params.toString() ? `${path}?${params}` : path;
      if (next !== location.hash) location.hash = next; else route();
    },
  }, t(label))));
  loadPlaylistsNav();
  markNav();
}

async function loadPlaylistsNav() {
  const box = document.getElementById("nav-playlists");
  if (!box) return;
  try {
    const lists = await api("playlists");
    box.replaceChildren(...lists.slice(0, 30).map((p) => h("a", { href: `#/playlist/${p.id}`, dataset: { route: `playlist/${p.id}` }, title: p.name },
      h("span", { style: "width:20px" }), h("span.label", {}, p.name))));
    markNav();
  } catch { box.replaceChildren(); }
}

function markNav() {
  const current = location.hash.replace(/^#\/?/, "").split("?")[0] || "albums";
  for (const a of document.querySelectorAll("[data-route]")) {
    a.classList.toggle("active", a.dataset.route === current || (a.dataset.route === current.split("/")[0] && !current.includes("/")));
  }
}

async function route() {
  const token = ++renderToken;
  for (const fn of leaving) { try { fn(); } catch {} }
  leaving = [];
  const hash = location.hash.replace(/^#\/?/, "") || "albums";
  const [path, query = ""] = hash.split("?");
  const params = new URLSearchParams(query);
  const [name, arg] = [path.split("/")[0], path.split("/").slice(1).join("/")];
  const fresh = h("div.view");
  main.replaceChildren(fresh);
  main.scrollTop = 0;
  markNav();
  document.getElementById("sidebar").classList.remove("open");
  const table = {
    albums: () => views.albums(ctx, fresh, params),
    album: () => views.album(ctx, fresh, arg),
    artists: () => views.artists(ctx, fresh),
    artist: () => views.artist(ctx, fresh, arg),
    tracks: () => views.allTracks(ctx, fresh),
    folders: () => views.folders(ctx, fresh, params),
    favorites: () => views.favorites(ctx, fresh),
    playlists: () => views.playlists(ctx, fresh),
    playlist: () => views.playlist(ctx, fresh, arg),
    most: () => views.mostPlayed(ctx, fresh),
    history: () => views.history(ctx, fresh),
    search: () => views.search(ctx, fresh, params),
    settings: () => settings(ctx, fresh),
  };
  const hadFocus = document.activeElement;
  try {
    await (table[name] || table.albums)();
  } catch (err) {
    if (token !== renderToken) return;
    if (err instanceof NotPaired) { showPairing(); return; }
    if (err instanceof Offline) { showOffline(fresh); return; }
    fresh.replaceChildren(empty(t("Cette page n'a pas pu s'afficher"), err.message || String(err),
      h("button.button.primary", { onclick: () => route() }, t("Réessayer"))));
  }
  if (token !== renderToken) return;
  // The old view took the focus with it: give it to the new view's heading, so that
  // keyboard and screen reader users start from the page they opened.
  const active = document.activeElement;
  if (!active || active === document.body || (hadFocus !== active && !active.isConnected)) {
    const heading = main.querySelector("h1, h2");
    if (heading) { heading.tabIndex = -1; heading.focus({ preventScroll: true }); } else main.focus({ preventScroll: true });
  }
  // Which view is drawn now, and a count of views drawn: what tests and tools that
  // drive the page wait for, since the old view stays until the new one is ready.
  const app = document.getElementById("app");
  app.dataset.view = hash;
  app.dataset.rendered = String(++rendered);
}

// The program is not answering: say so and try again until it does.
let offlineTimer = 0;
function showOffline(view) {
  view.replaceChildren(h("div.empty.offline", { role: "status" },
    h("span.spinner", { "aria-hidden": "true" }), h("h2", {}, t("Elvoria ne répond pas")),
    h("p", {}, t("Le programme est arrêté ou redémarre. Nouvel essai automatique…")),
    h("button.button.primary", { onclick: () => route() }, t("Réessayer"))));
  clearTimeout(offlineTimer);
  offlineTimer = setTimeout(() => { if (view.isConnected) route(); }, 3000);
}

// After a restart the program serves media under a new token: the tracks already in
// the page carry the old addresses. Learn the new token from a fresh record and
// rewrite them; a failure after that is the track's own.
const TOKEN_IN_URL = /\/m\/([^/]+)\//;
async function freshToken() {
  const sources = [() => api("albums", "title", 1), async () => (await api("favorites")).tracks];
  for (const source of sources) {
    const list = await source();
    for (const record of list || []) {
      const found = TOKEN_IN_URL.exec(record.url || record.cover || "");
      if (found) return found[1];
    }
  }
  return null;
}
player.recover = async (track) => {
  try {
    const old = TOKEN_IN_URL.exec(track.url || "")?.[1];
    const token = await freshToken();
    if (!old || !token || token === old) return "skip";
    const swap = (url) => (typeof url === "string" ? url.replace(`/m/${old}/`, `/m/${token}/`) : url);
    for (const item of player.queue) {
      for (const key of ["url", "compat_url", "cover"]) item[key] = swap(item[key]);
    }
    return "retry";
  } catch (err) {
    return err instanceof Offline ? "stop" : "skip";
  }
};

function setupSearch() {
  const input = document.getElementById("search");
  let before = null;
  const run = debounce(() => {
    const text = input.value.trim();
    const onSearch = location.hash.startsWith("#/search");
    if (text) {
      const target = `#/search?q=${encodeURIComponent(text)}`;
      if (target === location.hash) return;
      // One history entry per search, not one per pause in typing.
      if (onSearch) location.replace(target);
      else { before = location.hash || "#/albums"; location.hash = target; }
    } else if (onSearch) {
      location.replace(before || "#/albums");
      before = null;
    }
  }, 220);
  input.addEventListener("input", run);
  input.addEventListener("keydown", (e) => { if (e.key === "Escape") { input.value = ""; input.blur(); } });
  document.addEventListener("keydown", (e) => {
    // A list that took the key (its arrows, Space on a row) keeps it.
    if (e.defaultPrevented) return;
    const typing = /^(INPUT|SELECT|TEXTAREA)$/.test(document.activeElement?.tagName);
    if (e.key === "/" && !typing) { e.preventDefault(); input.focus(); }
    if (e.key === " " && !typing && !e.target.closest("button")) { e.preventDefault(); player.toggle(); }
    if (!typing && !e.target.closest("input[type=range], [role=grid]")) {
      const seek = { ArrowLeft: -5, ArrowRight: 5 }[e.key];
      const volume = { ArrowUp: 0.05, ArrowDown: -0.05 }[e.key];
      if (seek && player.current) { e.preventDefault(); player.seek(player.position() + seek); }
      if (volume) { e.preventDefault(); player.setVolume(player.volume() + volume); }
    }
    if (e.key === "Escape") closePanel();
  });
}

// Right-hand panels: the queue and the equalizer.
function openPanel(title, body) {
  const panel = document.getElementById("panel");
  document.getElementById("panel-title").textContent = title;
  document.getElementById("panel-body").replaceChildren(body);
  panel.hidden = false;
}
function closePanel() {
  const panel = document.getElementById("panel");
  panel.hidden = true;
  panel.dispatchEvent(new Event("closed"));
}

// The picker in the bar: while a speaker is chosen the player hands its transport to
// it and shows what it reports; back here, playback resumes where the speaker was.
function connectSpeakers() {
  const place = document.getElementById("bar-speakers");
  if (!place) return;
  let handle = null;
  const hooks = {
    snapshot: () => ({ tracks: player.queue, index: player.index, position: player.position(), repeat: player.repeat, playing: player.playing }),
    pauseLocal: () => player.audio.pause(),
    resumeLocal: ({ index, position, playing }) => {
      player.setRemote(null);
      if (index < 0 || index >= player.queue.length) return;
      player.audio.addEventListener("loadedmetadata", () => {
        player.audio.currentTime = position || 0;
        if (!playing) player.audio.pause();
      }, { once: true });
      player.start(index);
    },
    onRemoteState: (state) => {
      if (!state) { player.setRemote(null); return; }
      if (!player.remote && handle) player.setRemote(handle);
      player.remoteUpdate(state);
    },
  };
  handle = mountSpeakers(place, hooks);
}

// Follows the playing track: a new track brings its own lyrics.
function lyricsPanel() {
  const body = h("div.lyrics-panel");
  let shown = null;
  let mounted = null;
  const follow = () => {
    const track = player.current;
    if ((track?.id ?? null) === shown) return;
    shown = track?.id ?? null;
    mounted?.destroy();
    if (track && isRetro(track)) { retroDetails(body, track.id); mounted = null; return; }
    mounted = track ? mountLyrics(body, { track, media: player.audio, seek: (s) => player.seek(s) })
      : (body.replaceChildren(h("div.empty", {}, t("Rien en lecture"))), null);
  };
  follow();
  const off = player.subscribe(follow);
  document.getElementById("panel").addEventListener("closed", () => { off(); mounted?.destroy(); }, { once: true });
  openPanel(t("Paroles"), body);
}

function queuePanel() {
  const queue = queueList(player);
  document.getElementById("panel").addEventListener("closed", queue.destroy, { once: true });
  openPanel(t("File d'attente"), queue.el);
  queue.reveal();
}

const EQ_BANDS = ["60 Hz", "230 Hz", "910 Hz", "3,6 kHz", "14 kHz"];
function eqPanel() {
  const enabled = h("input", { type: "checkbox", checked: player.eq.enabled, "aria-label": t("Égaliseur") });
  const db = (v) => `${v > 0 ? "+" : ""}${Number(v).toLocaleString(document.documentElement.lang, { minimumFractionDigits: 1, maximumFractionDigits: 1 })} dB`;
  const bandName = (i) => (document.documentElement.lang === "en" ? EQ_BANDS[i].replace(",", ".") : EQ_BANDS[i]);
  const values = player.eq.bands.map((gain) => h("output", {}, db(gain)));
  const bands = player.eq.bands.map((gain, i) => h("input", {
    type: "range", min: -12, max: 12, step: 0.5, value: gain, "aria-label": bandName(i), "aria-valuetext": db(gain),
  }));
  const save = debounce(() => player.setEqualizer(enabled.checked, bands.map((b) => Number(b.value))), 250);
  const show = () => bands.forEach((b, i) => { values[i].textContent = db(b.value); b.setAttribute("aria-valuetext", db(b.value)); });
  enabled.addEventListener("change", save);
  bands.forEach((b) => b.addEventListener("input", () => { show(); save(); }));
  const reset = h("button.button", { onclick: () => { bands.forEach((b) => { b.value = 0; }); show(); save(); } }, t("Réinitialiser"));
  openPanel(t("Égaliseur"), h("div", {},
    h("div.setting", {}, h("div", {}, t("Égaliseur")), h("label.switch", {}, enabled, h("span"))),
    h("div.eq", {}, ...bands.map((b, i) => h("label", {}, values[i], b, bandName(i)))),
    h("div.actions", {}, reset)));
}

let mini = false;
let miniBars = null;
async function toggleMini() {
  try {
    mini = (await api("set_mini", !mini)).mini;
    document.body.classList.toggle("mini", mini);
    miniBars?.();
    miniBars = null;
    document.getElementById("mini-bars")?.remove();
    if (mini && state.settings.mini_visualizer !== false) {
      player.ensureGraph();
      const canvas = h("canvas", { id: "mini-bars", style: "width:100%;height:64px" });
      document.getElementById("player").append(canvas);
      miniBars = animateBars(canvas);
    }
  } catch (err) { showError(err); }
}

function openVisualizer() {
  if (!player.graph) player.ensureGraph();
  const canvas = h("canvas");
  const caption = h("div.caption", {}, player.current ? `${player.current.title || ""} — ${player.current.artist || ""}` : "");
  const overlay = h("div.visualizer", { tabIndex: 0 }, canvas, caption);
  let stop = null;
  const close = () => { overlay.remove(); stop?.(); call("set_fullscreen", false); document.removeEventListener("keydown", onKey); };
  const onKey = (e) => { if (e.key === "Escape") close(); };
  overlay.addEventListener("click", close);
  document.addEventListener("keydown", onKey);
  document.body.append(overlay);
  call("set_fullscreen", true);
  stop = animateBars(canvas);
}

// Bars of the sound's spectrum on a canvas until the returned function is called.
function animateBars(canvas) {
  const g = canvas.getContext("2d");
  const data = new Uint8Array(player.graph ? player.graph.analyser.frequencyBinCount : 128);
  const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
  let frame = 0;
  const draw = () => {
    canvas.width = canvas.clientWidth * devicePixelRatio;
    canvas.height = canvas.clientHeight * devicePixelRatio;
    player.graph?.analyser.getByteFrequencyData(data);
    g.clearRect(0, 0, canvas.width, canvas.height);
    const bars = 64, w = canvas.width / bars;
    for (let i = 0; i < bars; i++) {
      const v = data[Math.floor((i / bars) * data.length * 0.8)] / 255;
      const height = Math.max(2, v * canvas.height * 0.7);
      g.fillStyle = `hsl(${262 + v * 40}, 85%, ${45 + v * 25}%)`;
      g.fillRect(i * w + w * 0.15, (canvas.height - height) / 2, w * 0.7, height);
    }
    if (!reduced) frame = requestAnimationFrame(draw);
  };
  draw();
  return () => cancelAnimationFrame(frame);
}

// The current view again, at the same scroll position.
async function redraw() {
  const top = main.scrollTop;
  await route();
  main.scrollTop = top;
}

let unreachable = false;
async function poll() {
  try {
    const status = await api("status");
    const before = `${state.stats?.tracks || 0}/${Boolean(state.scan?.scanning)}/${state.scan?.done || 0}`;
    state.scan = status.scan;
    if (status.stats) state.stats = status.stats;
    state.covers = "covers" in status;
    if (unreachable) {
      unreachable = false;
      if (main.querySelector(".offline")) route();
    }
    // An empty library view follows its scan: progress, then the albums as they come.
    const after = `${state.stats?.tracks || 0}/${Boolean(state.scan?.scanning)}/${state.scan?.done || 0}`;
    if (before !== after && main.querySelector(".view > .empty") && !location.hash.startsWith("#/settings")) {
      clearTimeout(poll.again);
      poll.again = setTimeout(route, 0);
    }
    // A scan that changed the index (the folders are followed, so it may have started
    // by itself) redraws the library views in place.
    if (status.library !== undefined) {
      const changed = state.library !== undefined && status.library !== state.library;
      state.library = status.library;
      if (changed && !location.hash.startsWith("#/settings")) redraw();
    }
    const footer = document.getElementById("scan-footer");
    const s = status.scan || {};
    footer.hidden = !s.scanning;
    if (s.scanning) {
      const pct = s.found ? Math.round(((s.done || 0) / s.found) * 100) : 0;
      document.getElementById("scan-bar").style.width = `${pct}%`;
      document.getElementById("scan-text").textContent = `${t("Analyse en cours")} · ${s.done || 0} / ${s.found || 0}`;
    }
    if (state.ui && status.ui && status.ui !== state.ui) location.reload();
    for (const fn of statusListeners) fn(status);
  } catch (err) {
    if (err instanceof NotPaired) showPairing();
    if (err instanceof Offline) unreachable = true;
  }
}

function showPairing() {
  forget();
  // Only what pairing needs: the search and the player have nothing to reach yet.
  document.getElementById("app").dataset.state = "pairing";
  const code = h("input.input", { inputmode: "numeric", maxlength: 6, autocomplete: "one-time-code", placeholder: "000000" });
  const name = h("input.input", { placeholder: t("Nom de l'appareil"), value: localStorage.getItem("elvoria.device") || "" });
  const go = h("button.button.primary", {
    onclick: async () => {
      go.disabled = true;
      try {
        localStorage.setItem("elvoria.device", name.value);
        await pair(code.value.trim(), name.value.trim());
        location.reload();
      } catch (err) { showError(err); go.disabled = false; }
    },
  }, t("Jumeler"));
  code.setAttribute("aria-label", t("Code de jumelage"));
  name.setAttribute("aria-label", t("Nom de l'appareil"));
  for (const field of [code, name]) field.addEventListener("keydown", (e) => { if (e.key === "Enter" && !go.disabled) go.click(); });
  main.replaceChildren(h("div.pairing", {}, h("h1", {}, t("Jumeler ce téléphone")), h("p", {}, t("Saisissez le code affiché dans les réglages du PC.")), code, name, go));
  code.focus();
}

async function start() {
  tameTooltips();
  applyStatic();
  setupSearch();
  document.querySelector(".search-icon").append(icon("search"));
  document.getElementById("panel-close").append(icon("close"));
  document.getElementById("panel-close").addEventListener("click", closePanel);
  document.getElementById("menu-button").append(icon("queue"));
  document.getElementById("menu-button").addEventListener("click", () => document.getElementById("sidebar").classList.toggle("open"));
  mountDrawer();
  // The bar's texts are made once: it is built after the language is known.
  const bar = () => renderBar(document.getElementById("player"), player, {
    goAlbum: (id) => ctx.go(`album/${id}`),
    goArtist: (name) => ctx.go(`artist/${encodeURIComponent(name)}`),
    openQueue: queuePanel, openEq: eqPanel, toggleMini, openVisualizer, openLyrics: lyricsPanel,
  });
  if (!paired()) {
    setLang(navigator.language?.startsWith("fr") ? "fr" : "en");
    applyStatic();
    bar();
    showPairing();
    document.getElementById("app").dataset.state = "pairing";
    return;
  }
  let notices = [];
  try {
    const init = await api("init");
    notices = Array.isArray(init.notices) ? init.notices : [];
    state.settings = init.settings || {};
    state.stats = init.stats;
    state.junk = init.junk;
    state.dups = init.dups;
    state.scan = init.scan;
    state.tools = init.tools;
    state.ui = null;
    setLang(init.lang);
    player.configure(state.settings);
  } catch (err) {
    if (err instanceof NotPaired) { bar(); showPairing(); return; }
    if (err instanceof Offline) {
      // Nothing to start from: wait for the program and start again.
      setLang(navigator.language?.startsWith("fr") ? "fr" : "en");
      bar();
      showOffline(main);
      setTimeout(() => location.reload(), 3000);
      return;
    }
    // An older program without start-up data: the page still runs on what it can reach.
    setLang(navigator.language?.startsWith("fr") ? "fr" : "en");
  }
  applyStatic();
  bar();
  connectSpeakers();
  for (const notice of notices) if (notice) toast(String(notice), "info", 12000);
  renderNav();
  window.addEventListener("hashchange", route);
  await route();
  document.getElementById("app").dataset.state = "ready";
  connectDesktop(player);
  // Lets the debug log (and the window test) see what the first view shows.
  const shown = [main.querySelector("h1, h2"), main.querySelector(".view-head .sub")]
    .filter(Boolean).map((el) => el.textContent).join(" · ");
  call("log_event", `Interface prête (${location.hash || "#/albums"}) : ${shown}`, "PC").catch(() => {});
  const first = await call("status").catch(() => null);
  state.ui = first?.ui || null;
  setInterval(poll, STATUS_EVERY);
  poll();
}

start().catch(showError);
