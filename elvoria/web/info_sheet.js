// The information sheet of a track as a dialog: the sections the program builds, with
// their French labels translated here.

import { api, call } from "./api.js";
import { colon, t } from "./i18n.js";
import { h } from "./ui.js";

// Fixed values of the sheet that are words rather than data.
const VALUES = new Set([
  "inconnue", "fichier introuvable", "illisibles", "hors bibliothèque", "mono", "stéréo",
  "en-tête SID illisible", "informations du module indisponibles", "non précisée", "non précisé",
  "PAL et NTSC", "6581 et 8580", "UADE (émulation Amiga, dans WSL)", "UADE (émulation Amiga, locale)",
  "WildMIDI, sons Gravis Ultrasound (FreePats)",
]);

function value(text) {
  if (VALUES.has(text)) return t(text);
  return text
    .replace(/ octets \(/, ` ${t("octets")} (`)
    .replace(/ — lu en PAL par Elvoria$/, ` — ${t("lu en PAL par Elvoria")}`)
    .replace(/ \(par défaut : (\d+)\)$/, (_, n) => ` (${t("par défaut")}${colon()}${n})`)
    .replace(/ \(numéro UADE (\d+)\)$/, (_, n) => ` (${t("numéro UADE")} ${n})`)
    .replace(/ (Ko|Mo)(\)?)$/, (_, unit, close) => ` ${t(unit)}${close}`);
}

export function sectionEl(section) {
  const rows = section.rows.map(([label, text]) =>
    h("tr", {}, h("th", { scope: "row" }, /^\d+$/.test(label) ? label : t(label)), h("td", {}, value(String(text)))));
  return h("section.info-section", {}, h("h3", {}, t(section.title)), h("table.info-rows", {}, h("tbody", {}, rows)));
}

// Opens the sheet of `trackId`; resolves once the dialog is closed.
export async function openInfoSheet(trackId) {
  const body = h("div.info-body", { "aria-busy": "true" }, t("Chargement…"));
  const close = h("button.button", {}, t("Fermer"));
  const title = h("h2", {}, t("Informations"));
  const box = h("div.dialog.info-sheet", { role: "dialog", "aria-modal": "true", "aria-label": t("Informations") },
    title, body, h("div.actions", {}, close));
  const overlay = h("div.dialog-backdrop", {}, box);
  const closed = new Promise((resolve) => {
    const done = () => { overlay.remove(); resolve(); };
    close.addEventListener("click", done);
    overlay.addEventListener("click", (e) => { if (e.target === overlay) done(); });
    box.addEventListener("keydown", (e) => { if (e.key === "Escape") { e.stopPropagation(); done(); } });
  });
  document.body.append(overlay);
  close.focus();
  try {
    const sheet = await call("file_info", trackId);
    if (sheet && "error" in sheet) throw new Error(sheet.error);
    title.textContent = sheet.title || t("Informations");
    body.replaceChildren(...sheet.sections.map(sectionEl));
  } catch (err) {
    body.replaceChildren(h("p.error", { role: "alert" }, err?.message || String(err)));
  }
  body.removeAttribute("aria-busy");
  return closed;
}

// The retro details that stand in for lyrics beside a retro track: its rows, then the
// module's message as written by its author.
export async function retroDetails(container, trackId) {
  container.replaceChildren(h("div.help", {}, t("Chargement…")));
  try {
    const d = await api("legacy_details", trackId);
    const lines = (d.lines || []).filter((line) => typeof line === "string");
    container.replaceChildren(sectionEl({ title: "Détails", rows: d.rows || [] }),
      lines.length ? h("pre.info-message", {}, lines.join("\n")) : "");
  } catch (err) {
    container.replaceChildren(h("p.error", { role: "alert" }, err?.message || String(err)));
  }
}
