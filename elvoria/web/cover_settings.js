// The cover section of the settings: the two cover switches, the backfill progress
// ("checking", "downloading", found of total, offline) and the retry of covers not found.
import { api } from "./api.js";
import { h, showError, toast } from "./ui.js";
import { t } from "./i18n.js";

const EN = {
  "Pochettes": "Covers",
  "Pochettes en ligne": "Online covers",
  "Les pochettes manquantes sont cherchées sur MusicBrainz et Cover Art Archive.":
    "Missing covers are looked up on MusicBrainz and the Cover Art Archive.",
  "Captures de démos": "Demo screenshots",
  "Les morceaux SID, modules et Amiga prennent une capture de la démo ou du jeu d'origine.":
    "SID tunes, modules and Amiga tunes get a screenshot of the demo or game they came from.",
  "Vérification des albums…": "Checking albums…",
  "Téléchargement des pochettes…": "Downloading covers…",
  "pochettes trouvées": "covers found",
  "Hors ligne : reprise dans quelques minutes.": "Offline: resuming in a few minutes.",
  "Pochettes à jour.": "Covers up to date.",
  "Réessayer les pochettes introuvables": "Retry covers not found",
  "Nouvelle recherche lancée.": "New search started.",
};
const tx = (fr) => (document.documentElement.lang === "en" && EN[fr] && t(fr) === fr ? EN[fr] : t(fr));

// The line shown for a progress mapping of the status poll.
export function progressText(p) {
  if (!p || !p.phase) return "";
  const parts = [];
  if (p.running && p.phase === "checking") parts.push(`${tx("Vérification des albums…")} ${p.checked} / ${p.total}`);
  else if (p.running) parts.push(`${tx("Téléchargement des pochettes…")} ${p.done} / ${p.queued}`);
  else parts.push(tx("Pochettes à jour."));
  if (p.phase === "downloading" || !p.running) parts.push(`${p.found} / ${p.queued} ${tx("pochettes trouvées")}`);
  if (p.offline) parts.push(tx("Hors ligne : reprise dans quelques minutes."));
  return parts.join(" · ");
}

function toggle(label, help, checked, onchange) {
  const input = h("input", { type: "checkbox", checked: Boolean(checked), "aria-label": tx(label) });
  input.addEventListener("change", async () => {
    input.disabled = true;
    try { await onchange(input.checked); } catch (err) { input.checked = !input.checked; showError(err); }
    input.disabled = false;
  });
  return h("div.setting", {}, h("div", {}, h("div", {}, tx(label)), h("div.help", {}, tx(help))),
    h("label.switch", {}, input, h("span")));
}

// container: where the section goes; settings: the start-up settings mapping (kept up
// to date here); onStatus(fn): registers fn for every status poll and returns its
// unsubscribe function. Returns { update(progress), destroy() }.
export function mountCoverSettings(container, { settings = {}, onStatus } = {}) {
  const line = h("div.help.cover-progress", { role: "status", "aria-live": "polite" });
  const bar = h("progress.cover-progress-bar", { max: 1, value: 0, style: "width:100%;display:none" });
  const retry = h("button.button", {
    type: "button",
    onclick: async () => {
      retry.disabled = true;
      try { await api("rescan_covers"); toast(tx("Nouvelle recherche lancée.")); } catch (err) { showError(err); }
      retry.disabled = !(settings.online_covers || settings.demo_covers);
    },
  }, tx("Réessayer les pochettes introuvables"));
  const refreshRetry = () => { retry.disabled = !(settings.online_covers || settings.demo_covers); };

  const section = h("section.cover-settings", {}, h("h2", {}, tx("Pochettes")),
    toggle("Pochettes en ligne", "Les pochettes manquantes sont cherchées sur MusicBrainz et Cover Art Archive.",
      settings.online_covers, async (on) => { await api("set_online_covers", on); settings.online_covers = on; refreshRetry(); }),
    toggle("Captures de démos", "Les morceaux SID, modules et Amiga prennent une capture de la démo ou du jeu d'origine.",
      settings.demo_covers, async (on) => { await api("set_demo_covers", on); settings.demo_covers = on; refreshRetry(); }),
    h("div.setting", {}, h("div", { style: "flex:1" }, line, bar), retry));
  refreshRetry();
  container.append(section);

  const update = (p) => {
    line.textContent = progressText(p);
    const total = p?.phase === "checking" ? p.total : p?.queued;
    const done = p?.phase === "checking" ? p.checked : p?.done;
    if (p?.running && total > 0) {
      bar.style.display = "";
      bar.max = total;
      bar.value = done;
    } else {
      bar.style.display = "none";
    }
  };
  const off = onStatus ? onStatus((status) => update(status?.covers)) : null;
  return {
    update,
    destroy() {
      if (typeof off === "function") off();
      section.remove();
    },
  };
}
