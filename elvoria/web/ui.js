// Small building blocks shared by every view: elements, icons, covers, toasts, menus.

import { t } from "./i18n.js";

const PATHS = {
  album: "M12 12m-9 0a9 9 0 1 0 18 0a9 9 0 1 0 -18 0M12 12m-2.5 0a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0 -5 0",
  artist: "M12 8m-4 0a4 4 0 1 0 8 0a4 4 0 1 0 -8 0M4 21c0-4 3.6-7 8-7s8 3 8 7",
  tracks: "M9 18V5l12-2v13M9 18a3 3 0 1 1-6 0a3 3 0 0 1 6 0zM21 16a3 3 0 1 1-6 0a3 3 0 0 1 6 0z",
  folder: "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
  heart: "M12 20s-7-4.4-9.2-8.6C1.3 8.3 3.1 5 6.4 5c2 0 3.3 1.1 4.1 2.3h3c.8-1.2 2.1-2.3 4.1-2.3 3.3 0 5.1 3.3 3.6 6.4C19 15.6 12 20 12 20z",
  playlist: "M3 6h13M3 12h13M3 18h9M18 15v6l4-3z",
  chart: "M4 20V10M10 20V4M16 20v-7M22 20H2",
  history: "M12 8v4l3 2M3.05 11a9 9 0 1 1 .5 4M3 4v5h5",
  settings: "M12 15a3 3 0 1 0 0-6a3 3 0 0 0 0 6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3a1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5a1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8a1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1a1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5a1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z",
  search: "M11 11m-7 0a7 7 0 1 0 14 0a7 7 0 1 0 -14 0M21 21l-5-5",
  play: "M7 4v16l13-8z",
  pause: "M7 4h3v16H7zM14 4h3v16h-3z",
  prev: "M19 20L9 12l10-8zM5 19V5",
  next: "M5 4l10 8-10 8zM19 5v14",
  shuffle: "M16 3h5v5M4 20L21 3M21 16v5h-5M15 15l6 6M4 4l5 5",
  repeat: "M17 1l4 4-4 4M3 11V9a4 4 0 0 1 4-4h14M7 23l-4-4 4-4M21 13v2a4 4 0 0 1-4 4H3",
  volume: "M11 5L6 9H2v6h4l5 4zM15.5 8.5a5 5 0 0 1 0 7M19 5a10 10 0 0 1 0 14",
  mute: "M11 5L6 9H2v6h4l5 4zM23 9l-6 6M17 9l6 6",
  queue: "M3 6h18M3 12h18M3 18h12",
  lyrics: "M4 5h16v11H8l-4 4zM8 9h8M8 12h5",
  more: "M12 12h.01M19 12h.01M5 12h.01",
  close: "M18 6L6 18M6 6l12 12",
  plus: "M12 5v14M5 12h14",
  eq: "M4 21v-7M4 10V3M12 21v-9M12 8V3M20 21v-5M20 12V3M1 14h6M9 8h6M17 16h6",
  mini: "M3 5h18v14H3zM13 12h6v5h-6z",
  full: "M8 3H5a2 2 0 0 0-2 2v3M21 8V5a2 2 0 0 0-2-2h-3M3 16v3a2 2 0 0 0 2 2h3M16 21h3a2 2 0 0 0 2-2v-3",
  chip: "M6 6h12v12H6zM9 1v5M15 1v5M9 18v5M15 18v5M1 9h5M1 15h5M18 9h5M18 15h5",
  back: "M15 18l-6-6 6-6",
  grip: "M9 6h.01M15 6h.01M9 12h.01M15 12h.01M9 18h.01M15 18h.01",
  trash: "M3 6h18M8 6V4h8v2M19 6l-1 14H6L5 6",
  pencil: "M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z",
  refresh: "M21 12a9 9 0 1 1-2.64-6.36M21 3v6h-6",
  file: "M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8zM14 2v6h6",
};

export function icon(name, cls = "") {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", `icon ${cls}`.trim());
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
  path.setAttribute("d", PATHS[name] || "");
  svg.append(path);
  return svg;
}

// h("div.card", {onclick}, child, "text") builds an element.
export function h(selector, props = {}, ...children) {
  const [tag, ...classes] = selector.split(".");
  const el = document.createElement(tag || "div");
  if (classes.length) el.className = classes.join(" ");
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (key === "style") el.style.cssText = value;
    else if (key in el && key !== "list") el[key] = value;
    else el.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// A tooltip says what the eye cannot read: an icon's name, or text cut short. One that
// would repeat a label shown in full is held back, and one under a press goes with it,
// so that it does not stay behind when the press closes or moves its element.
export function tameTooltips(root = document) {
  const cut = (el) => [el, ...el.children].some((x) => x.scrollWidth > x.clientWidth + 1);
  root.addEventListener("pointerover", (e) => {
    const el = e.target.closest?.("[title], [data-full-title]");
    if (!el) return;
    const text = el.dataset.fullTitle ?? el.getAttribute("title");
    if (text === el.textContent.trim() && !cut(el)) {
      el.dataset.fullTitle = text;
      el.removeAttribute("title");
    } else if (el.dataset.fullTitle !== undefined && el.dataset.pressedTitle === undefined) {
      el.title = el.dataset.fullTitle;
      delete el.dataset.fullTitle;
    }
  });
  root.addEventListener("pointerdown", (e) => {
    const el = e.target.closest?.("[title]");
    if (!el) return;
    el.dataset.pressedTitle = el.getAttribute("title");
    el.removeAttribute("title");
    el.addEventListener("pointerleave", () => {
      // Renamed meanwhile (a button that now says the opposite): the new name stands.
      if (!el.hasAttribute("title") && el.dataset.pressedTitle !== undefined) el.title = el.dataset.pressedTitle;
      delete el.dataset.pressedTitle;
    }, { once: true });
  });
}

export function iconButton(name, label, onclick, extra = {}) {
  return h("button.icon-button", { "aria-label": t(label), title: t(label), onclick, ...extra }, icon(name));
}

export function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "–:––";
  const s = Math.floor(seconds);
  const hours = Math.floor(s / 3600);
  const mm = String(Math.floor((s % 3600) / 60)).padStart(hours ? 2 : 1, "0");
  const ss = String(s % 60).padStart(2, "0");
  return hours ? `${hours}:${mm}:${ss}` : `${mm}:${ss}`;
}

export function formatLength(seconds) {
  const minutes = Math.round((seconds || 0) / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, "0")}`;
}

const RETRO_KINDS = new Set(["module", "sid", "amiga", "game", "stream", "midi"]);
export const isRetro = (track) => RETRO_KINDS.has(track?.kind);

export function badgeText(record) {
  if (!record) return "";
  if (record.kind === "sid") return "SID";
  if (record.kind === "amiga") return "AMIGA";
  if (record.kind === "midi") return "MIDI";
  if (RETRO_KINDS.has(record.kind)) return (record.codec || record.kind).toUpperCase();
  return "";
}

// The length a retro tune plays for: the converters play it "Boucles" times in a row
// (game streams loop inside the converter and keep their own length).
const LOOPED_KINDS = new Set(["module", "sid", "amiga", "game", "midi"]);
export function playLength(track, settings = {}) {
  const seconds = Number(track?.duration) || 0;
  const loops = Math.min(10, Math.max(1, Math.round(Number(settings.legacy_loops) || 1)));
  return LOOPED_KINDS.has(track?.kind) ? seconds * loops : seconds;
}

// Dates and times in the interface language, not the browser's.
export function formatDate(seconds, withTime = true) {
  if (!seconds) return "";
  const lang = document.documentElement.lang === "en" ? "en-GB" : "fr-FR";
  const options = withTime ? { dateStyle: "medium", timeStyle: "short" } : { dateStyle: "medium" };
  return new Date(seconds * 1000).toLocaleString(lang, options);
}

// A cover that fades in once loaded and keeps a quiet placeholder until then.
export function cover(url, badge = "") {
  const box = h("div.cover");
  box.append(h("div.placeholder", {}, icon("album", "big")));
  if (url) {
    const img = h("img", { alt: "", loading: "lazy", decoding: "async", draggable: false });
    img.addEventListener("load", () => { img.classList.add("loaded"); box.firstChild?.remove(); });
    img.addEventListener("error", () => img.remove());
    img.src = url;
    box.append(img);
  }
  if (badge) box.append(h("span.badge", {}, badge));
  return box;
}

export function debounce(fn, ms) {
  let timer = 0;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

export function toast(message, kind = "info", ms = 6000) {
  const text = String(message ?? "");
  // The same message twice in a row says nothing new: the one on screen stays.
  for (const shown of document.querySelectorAll("#toasts .toast")) {
    if (shown.dataset.kind === kind && shown.dataset.text === text) return;
  }
  const box = h(`div.toast.${kind}`, { dataset: { kind, text } }, h("div.text", {}, text));
  const close = () => box.remove();
  box.append(iconButton("close", "Fermer", close));
  document.getElementById("toasts").append(box);
  if (ms) setTimeout(close, ms);
}

export function showError(err) {
  // The program's own messages are expected; anything else is a fault worth a trace.
  if (err?.name !== "ApiError") console.error(err);
  toast(err?.message || String(err), "error");
}

// A context menu at the pointer (or under an element). Items: {label, icon, action} or "-".
let menuOpener = null;

export function openMenu(items, at) {
  const menu = document.getElementById("menu");
  const active = document.activeElement;
  menuOpener = at instanceof Element ? at : active && active !== document.body ? active : null;
  menu.replaceChildren();
  for (const item of items) {
    if (item === "-") { menu.append(h("hr")); continue; }
    menu.append(h("button", {
      role: "menuitem",
      onclick: () => { closeMenu(); item.action(); },
    }, item.icon ? icon(item.icon) : null, t(item.label)));
  }
  menu.hidden = false;
  let x, y;
  if (at instanceof Element) {
    const r = at.getBoundingClientRect();
    x = r.right; y = r.bottom;
  } else { x = at.clientX; y = at.clientY; }
  const { width, height } = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(4, Math.min(x, innerWidth - width - 4))}px`;
  menu.style.top = `${Math.max(4, Math.min(y, innerHeight - height - 4))}px`;
  menu.querySelector("button")?.focus();
}

export function closeMenu(refocus = false) {
  const menu = document.getElementById("menu");
  if (menu.hidden) return;
  const hadFocus = menu.contains(document.activeElement);
  menu.hidden = true;
  if ((refocus || hadFocus) && menuOpener?.isConnected) menuOpener.focus();
  menuOpener = null;
}

document.addEventListener("pointerdown", (e) => {
  if (!e.target.closest("#menu")) closeMenu();
});
document.addEventListener("keydown", (e) => {
  const menu = document.getElementById("menu");
  if (menu.hidden) return;
  if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); closeMenu(true); return; }
  if (e.key === "Tab") { closeMenu(true); return; }
  const items = [...menu.querySelectorAll("button")];
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  items[(to + items.length) % items.length].focus();
}, true);

// A sheet opened on a phone is a step of its own: the back button closes it. Returns the
// function to call when it closes otherwise (`leaving` when a link takes the page on).
export function backCloses(onBack) {
  history.pushState({ elvoriaSheet: true }, "");
  const pop = () => onBack();
  addEventListener("popstate", pop, { once: true });
  return (leaving = false) => {
    removeEventListener("popstate", pop);
    if (!leaving && history.state?.elvoriaSheet) history.back();
  };
}

// Tab and Shift+Tab stay inside an open dialog; focus goes back where it was on close.
function modal(overlay, box, onEscape) {
  const before = document.activeElement;
  box.addEventListener("keydown", (e) => {
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); onEscape(); return; }
    if (e.key !== "Tab") return;
    const focusable = [...box.querySelectorAll("button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])")]
      .filter((el) => !el.disabled && el.offsetParent !== null);
    if (!focusable.length) return;
    const first = focusable[0], last = focusable[focusable.length - 1];
    if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
  });
  return () => { overlay.remove(); if (before?.isConnected) before.focus(); };
}

export function empty(title, text, action) {
  return h("div.empty", {}, h("h2", {}, title), text ? h("p", {}, text) : null, action || null);
}

// A small in-page dialog asking for one line of text; resolves to null when cancelled.
export function askText(title, value = "", confirmLabel = "Enregistrer") {
  return new Promise((resolve) => {
    const input = h("input.input", { value, "aria-label": title, style: "width:100%" });
    let close = () => {};
    const done = (result) => { close(); resolve(result); };
    const ok = h("button.button.primary", { onclick: () => done(input.value) }, t(confirmLabel));
    const cancel = h("button.button", { onclick: () => done(null) }, t("Annuler"));
    const box = h("div.dialog", { role: "dialog", "aria-modal": "true", "aria-label": title },
      h("h2", {}, title), input, h("div.actions", {}, ok, cancel));
    const overlay = h("div.dialog-backdrop", { onclick: (e) => { if (e.target === overlay) done(null); } }, box);
    // The key must not go on to click whatever takes the focus back.
    input.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); done(input.value); } });
    close = modal(overlay, box, () => done(null));
    document.body.append(overlay);
    input.focus();
    input.select();
  });
}

export function askConfirm(title, confirmLabel) {
  return new Promise((resolve) => {
    let close = () => {};
    const done = (result) => { close(); resolve(result); };
    const ok = h("button.button.primary", { onclick: () => done(true) }, t(confirmLabel));
    const cancel = h("button.button", { onclick: () => done(false) }, t("Annuler"));
    const box = h("div.dialog", { role: "alertdialog", "aria-modal": "true", "aria-label": title }, h("h2", {}, title), h("div.actions", {}, ok, cancel));
    const overlay = h("div.dialog-backdrop", { onclick: (e) => { if (e.target === overlay) done(false); } }, box);
    close = modal(overlay, box, () => done(false));
    document.body.append(overlay);
    ok.focus();
  });
}
