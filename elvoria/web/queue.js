// The queue as a list of fixed-height rows of which only those on screen exist, so a
// whole library in the queue costs no more than an album. A row is rebuilt only when
// the track or the playing mark at its place changes; time updates touch nothing.
// Rows move by their handle with pointer events, so a finger works as well as a mouse.

import { t } from "./i18n.js";
import { cover, formatTime, h, icon, iconButton } from "./ui.js";

const OVERSCAN = 6;

export function queueList(player) {
  const coarse = matchMedia("(pointer: coarse)").matches || document.documentElement.classList.contains("touch");
  const rowHeight = coarse ? 56 : 48;
  const list = h("div.queue-list", { role: "list", "aria-label": t("File d'attente") });
  const spacer = h("div.queue-spacer");
  const marker = h("div.queue-drop", { hidden: true });
  const empty = h("div.empty", { hidden: true }, t("Rien en lecture"));
  list.append(spacer, marker, empty);
  const rows = new Map();  // index -> { el, track, current }
  let seen = { version: -1, index: -2 };
  let frame = 0;
  let drag = null;
  let alive = true;
  let refocus = -1;  // a row moved from the keyboard keeps the focus on its handle

  function renderRow(track, i, current) {
    const handle = h("button.icon-button.queue-handle", { "aria-label": t("Déplacer"), title: t("Déplacer"), type: "button" }, icon("grip"));
    handle.addEventListener("pointerdown", (e) => startDrag(e, i));
    // Arrow keys move the row too, for those who do not drag.
    handle.addEventListener("keydown", (e) => {
      const to = { ArrowUp: i - 1, ArrowDown: i + 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      e.stopPropagation();
      if (to < 0 || to >= player.queue.length) return;
      refocus = to;
      player.move(i, to);
    });
    const el = h(`div.queue-item${current ? ".current" : ""}`, { role: "listitem", tabIndex: -1 },
      handle,
      h("div.queue-text", {}, h("div.queue-cover", {}, cover(track.cover)),
        h("div.queue-words", {}, h("div.name", {}, track.title || ""), h("div.by", {}, track.artist || ""))),
      h("div.duration", {}, formatTime(track.duration)),
      current ? h("span.queue-slot") : iconButton("close", "Supprimer", (e) => { e.stopPropagation(); player.remove(i); }));
    el.style.top = `${i * rowHeight}px`;
    el.style.height = `${rowHeight}px`;
    el.addEventListener("dblclick", () => player.start(i));
    // A tap plays on touch screens, where double taps zoom.
    el.addEventListener("click", (e) => {
      if (e.pointerType === "touch" && !e.target.closest("button")) player.start(i);
    });
    return el;
  }

  function draw() {
    frame = 0;
    if (!alive) return;
    const queue = player.queue;
    spacer.style.height = `${queue.length * rowHeight}px`;
    empty.hidden = queue.length > 0;
    const height = list.clientHeight || innerHeight;
    const first = Math.max(0, Math.floor(list.scrollTop / rowHeight) - OVERSCAN);
    const last = Math.min(queue.length, Math.ceil((list.scrollTop + height) / rowHeight) + OVERSCAN);
    for (const [i, row] of rows) {
      if ((i < first || i >= last || i >= queue.length) && i !== drag?.from) { row.el.remove(); rows.delete(i); }
    }
    for (let i = first; i < last; i++) {
      const track = queue[i];
      const current = i === player.index;
      const row = rows.get(i);
      if (row && row.track === track && row.current === current) continue;
      if (drag && i === drag.from) continue;
      const el = renderRow(track, i, current);
      if (row) row.el.replaceWith(el); else list.append(el);
      rows.set(i, { el, track, current });
    }
    if (refocus >= 0) {
      const row = rows.get(refocus);
      refocus = -1;
      row?.el.querySelector(".queue-handle").focus({ preventScroll: false });
    }
  }

  function update() {
    if (!alive) return;
    if (!list.isConnected && seen.version !== -1) { destroy(); return; }
    if (player.queueVersion === seen.version && player.index === seen.index) return;
    seen = { version: player.queueVersion, index: player.index };
    if (!drag) draw();
  }

  function startDrag(e, from) {
    if (e.button !== 0) return;
    e.preventDefault();
    const row = rows.get(from);
    if (!row) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    drag = { from, to: from, y: e.clientY, scroll: list.scrollTop, el: row.el, id: e.pointerId, timer: 0, lastY: e.clientY };
    row.el.classList.add("dragging");
    const handle = e.currentTarget;
    const move = (ev) => { if (ev.pointerId === drag?.id) { drag.lastY = ev.clientY; follow(); } };
    const end = (ev) => {
      if (ev.pointerId !== drag?.id) return;
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", end);
      handle.removeEventListener("pointercancel", end);
      const { from: a, to: b, el, timer } = drag;
      clearInterval(timer);
      el.classList.remove("dragging");
      el.style.transform = "";
      marker.hidden = true;
      drag = null;
      if (ev.type === "pointerup" && a !== b) player.move(a, b);
      else draw();
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", end);
    handle.addEventListener("pointercancel", end);
    // Holding a row near an edge scrolls the list on.
    drag.timer = setInterval(() => {
      if (!drag) return;
      const box = list.getBoundingClientRect();
      const step = drag.lastY < box.top + rowHeight / 2 ? -rowHeight / 3 : drag.lastY > box.bottom - rowHeight / 2 ? rowHeight / 3 : 0;
      if (step) { list.scrollTop += step; follow(); }
    }, 30);
  }

  function follow() {
    const dy = drag.lastY - drag.y + (list.scrollTop - drag.scroll);
    drag.el.style.transform = `translateY(${dy}px)`;
    drag.to = Math.max(0, Math.min(player.queue.length - 1, Math.round((drag.from * rowHeight + dy) / rowHeight)));
    marker.hidden = drag.to === drag.from;
    marker.style.top = `${(drag.to > drag.from ? drag.to + 1 : drag.to) * rowHeight - 1}px`;
    if (!frame) frame = requestAnimationFrame(draw);
  }

  const onScroll = () => { if (!frame) frame = requestAnimationFrame(draw); };
  list.addEventListener("scroll", onScroll, { passive: true });
  const resize = new ResizeObserver(() => draw());
  resize.observe(list);
  const off = player.subscribe(update);

  function destroy() {
    if (!alive) return;
    alive = false;
    off();
    resize.disconnect();
    list.removeEventListener("scroll", onScroll);
    cancelAnimationFrame(frame);
  }

  // Brings the playing row into view, a little below the top.
  function reveal() {
    if (player.index >= 0) list.scrollTop = Math.max(0, player.index * rowHeight - list.clientHeight / 3);
    draw();
  }

  update();
  return { el: list, destroy, reveal };
}
