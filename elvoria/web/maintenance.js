// The settings page's maintenance section: backup and restore (with the restart that
// applies a restore, or its cancel), play counts, the debug log and playlist files.
// Each action shows its result or the program's message beside its button.

import { call } from "./api.js";
import { colon, sizeText, t } from "./i18n.js";
import { h } from "./ui.js";

function when(created) {
  if (typeof created !== "number") return "";
  return new Date(created * 1000).toLocaleString(document.documentElement.lang || "fr");
}

// One line: what it does, a button saying it in one word, and the place where its
// outcome goes. `run` returns the text to show, or null when the user cancelled the dialog.
function action(label, verb, run) {
  const result = h("div.help.maintenance-result", { role: "status" });
  const button = h("button.button", { "aria-label": t(label) }, t(verb));
  button.addEventListener("click", async () => {
    button.disabled = true;
    result.classList.remove("error");
    try {
      const text = await run(result);
      if (text !== null) result.textContent = text;
    } catch (err) {
      result.classList.add("error");
      result.textContent = err?.message || String(err);
    }
    button.disabled = false;
  });
  return h("div.setting", {}, h("div", {}, h("div", {}, t(label)), result), button);
}

// Raw results keep the cancelled dialogs apart from the failures.
async function ask(method, ...args) {
  const r = await call(method, ...args);
  if (r && typeof r === "object" && "error" in r) throw new Error(r.error);
  return r;
}

async function restoreFlow(result) {
  const r = await ask("import_backup");
  if (r.path === null) return null;
  const folders = (r.folders || []).join(", ") || t("aucun dossier");
  result.replaceChildren(
    h("div", {}, `${t("Sauvegarde prête")}${colon()}${r.path}`),
    h("div", {}, `${t("Créée le")} ${when(r.created) || t("date inconnue")} · ${r.covers} ${t("pochettes")} · ${t("Dossiers")}${colon()}${folders}`),
    h("div", {}, t("Elle sera appliquée au prochain démarrage d'Elvoria.")),
    h("div.actions", {},
      h("button.button.primary", {
        // The button says what it does: asking again would be asking twice.
        onclick: async () => {
          try { await ask("restart"); } catch (err) { result.classList.add("error"); result.textContent = err?.message || String(err); }
        },
      }, t("Redémarrer maintenant")),
      h("button.button", {
        onclick: async () => {
          await ask("cancel_import");
          result.textContent = t("Restauration annulée : rien ne sera remplacé.");
        },
      }, t("Annuler la restauration"))));
  return null;
}

// The section element; the settings page appends it where it wants (PC only: none of
// these methods is open to phones).
export function mountMaintenance(container, { playlistId = null } = {}) {
  const section = h("section.maintenance", {}, h("h2", {}, t("Sauvegarde et maintenance")),
    action("Sauvegarder tout (réglages, bibliothèque, pochettes)", "Sauvegarder", async () => {
      const r = await ask("export_backup");
      if (r.path === null) return null;
      return `${t("Sauvegarde écrite")}${colon()}${r.path} (${r.covers} ${t("pochettes")}, ${sizeText(r.size)})`;
    }),
    action("Restaurer une sauvegarde", "Restaurer", restoreFlow),
    action("Exporter les écoutes", "Exporter", async () => {
      const r = await ask("export_plays");
      if (r.path === null) return null;
      return `${r.count} ${t("écoutes exportées")}${colon()}${r.path}`;
    }),
    action("Importer des écoutes", "Importer", async () => {
      const r = await ask("import_plays");
      if (r.path === null) return null;
      return `${r.read} ${t("écoutes lues")}, ${r.updated} ${t("mises à jour")}`;
    }),
    action("Exporter le journal de débogage", "Exporter", async () => {
      const r = await ask("export_debug_log");
      if (r.path === null) return null;
      return `${t("Journal écrit")}${colon()}${r.path}`;
    }),
    action("Importer une playlist M3U", "Importer", async () => {
      const r = await ask("import_playlist");
      if (r.id === null) return null;
      return `${t("Playlist créée")}${colon()}${r.found} ${t("titres trouvés")}, ${r.missing} ${t("introuvables")}`;
    }),
    playlistId === null ? null : action("Exporter la playlist en M3U", "Exporter", async () => {
      const r = await ask("export_playlist", playlistId);
      if (r.path === null) return null;
      return `${t("Playlist écrite")}${colon()}${r.path}`;
    }));
  container.append(section);
  return section;
}

// For a playlist's own menu: exports it and reports through `report(text, isError)`.
export async function exportPlaylist(playlistId, report) {
  try {
    const r = await ask("export_playlist", playlistId);
    if (r.path !== null) report(`${t("Playlist écrite")}${colon()}${r.path}`, false);
  } catch (err) {
    report(err?.message || String(err), true);
  }
}
