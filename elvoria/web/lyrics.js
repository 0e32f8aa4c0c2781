// The lyrics panel: synchronised lines follow the track, the current one highlighted
// and kept in view, a click on a line seeks there; plain lyrics otherwise.
import { api } from "./api.js";
import { h } from "./ui.js";
import { t } from "./i18n.js";

// Texts of this panel in English; the page's own table may hold them too.
const EN = {
  "Paroles": "Lyrics",
  "Chargement des paroles…": "Loading lyrics…",
  "Pas de paroles pour ce morceau.": "No lyrics for this track.",
  "Paroles en ligne désactivées dans les réglages.": "Online lyrics are turned off in the settings.",
  "Le service de paroles ne répond pas ; réessayez plus tard.": "The lyrics service does not answer; try again later.",
  "Les morceaux rétro n'ont pas de paroles.": "Retro tracks have no lyrics.",
  "Paroles synchronisées": "Synchronised lyrics",
  "Réessayer": "Try again",
};
const tx = (fr) => (document.documentElement.lang === "en" && EN[fr] && t(fr) === fr ? EN[fr] : t(fr));

const STYLE = `
.lyrics { display: flex; flex-direction: column; gap: 4px; padding: 16px; overflow-y: auto; height: 100%; box-sizing: border-box; }
.lyrics .lyrics-note { color: #a3a3a3; font-size: 13px; }
.lyrics .lyrics-plain { white-space: pre-wrap; font-size: 15px; line-height: 1.6; color: #f2f2f2; }
.lyrics .lyrics-line { all: unset; display: block; font-size: 15px; line-height: 1.5; color: #a3a3a3; cursor: pointer; border-radius: 6px; padding: 2px 8px; transition: color 150ms ease-out; }
.lyrics .lyrics-line:hover { color: #f2f2f2; }
.lyrics .lyrics-line:focus-visible { outline: 2px solid #8b5cf6; }
.lyrics .lyrics-line.current { color: #f2f2f2; font-weight: 600; }
.lyrics .lyrics-line.pause::before { content: "♪"; color: #6b6b6b; }
@media (prefers-reduced-motion: reduce) { .lyrics .lyrics-line { transition: none; } }
`;

function ensureStyle() {
  if (document.getElementById("lyrics-style")) return;
  document.head.append(h("style", { id: "lyrics-style" }, STYLE));
}

// The index of the last line that starts at or before `seconds`, -1 before the first.
export function currentLine(lines, seconds) {
  let lo = 0, hi = lines.length - 1, found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (lines[mid][0] <= seconds) { found = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return found;
}

function note(text) {
  return h("p.lyrics-note", {}, tx(text));
}

// container: the panel's element; track: a decorated track record; position(): the
// playing position in seconds; seek(seconds): moves playback. The returned update()
// is called on every time update (or is driven by `media` when given), destroy() when
// the panel closes or the track changes.
export function mountLyrics(container, { track, position, seek, media } = {}) {
  ensureStyle();
  const root = h("div.lyrics", { role: "region", "aria-label": tx("Paroles") });
  container.replaceChildren(root);
  root.append(note("Chargement des paroles…"));
  let lines = [];
  let rows = [];
  let shown = -2;
  let alive = true;

  const update = () => {
    if (!alive || !lines.length) return;
    const index = currentLine(lines, position ? position() : media ? media.currentTime : 0);
    if (index === shown) return;
    if (rows[shown]) rows[shown].classList.remove("current");
    shown = index;
    const row = rows[index];
    if (!row) return;
    row.classList.add("current");
    row.setAttribute("aria-current", "true");
    const reduce = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
    row.scrollIntoView({ block: "center", behavior: reduce ? "auto" : "smooth" });
  };

  const render = (result) => {
    if (!alive) return;
    root.replaceChildren();
    if (!result || !result.found) {
      const why = {
        off: "Paroles en ligne désactivées dans les réglages.",
        error: "Le service de paroles ne répond pas ; réessayez plus tard.",
        legacy: "Les morceaux rétro n'ont pas de paroles.",
      }[result?.source] || "Pas de paroles pour ce morceau.";
      root.append(note(why));
      // The service may be back a moment later: asking again is one click away.
      if (result?.source === "error") {
        root.append(h("button.button.lyrics-retry", { type: "button", onclick: () => { root.replaceChildren(note("Chargement des paroles…")); load(); } },
          tx("Réessayer")));
      }
      return;
    }
    if (Array.isArray(result.synced) && result.synced.length) {
      lines = result.synced.filter((p) => Array.isArray(p) && typeof p[0] === "number");
      rows = lines.map(([at, text]) =>
        h(`button.lyrics-line${text ? "" : ".pause"}`, {
          type: "button",
          dataset: { at: String(at) },
          onclick: () => seek && seek(at),
        }, text || ""));
      root.setAttribute("aria-label", tx("Paroles synchronisées"));
      root.append(...rows);
      update();
    } else {
      root.append(h("div.lyrics-plain", {}, result.plain || ""));
    }
  };

  const load = () => api("lyrics", track.id).then(render, () => render({ found: false, source: "error" }));
  if (track && track.id !== undefined) {
    load();
  } else {
    render(null);
  }
  if (media) media.addEventListener("timeupdate", update);

  return {
    update,
    destroy() {
      alive = false;
      if (media) media.removeEventListener("timeupdate", update);
      root.remove();
    },
  };
}
