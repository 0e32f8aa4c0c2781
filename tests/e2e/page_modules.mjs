// The maintenance section and the information sheet in Chromium, the page's files
// served from the source tree and the program's answers given by this script, so that
// each outcome (a result, a cancelled dialog, a refused file) can be asked for.
// Prints one JSON report.
import { chromium } from "playwright-core";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { waitFor } from "./support/program.mjs";

const webDir = process.argv[2];
const ORIGIN = "http://elvoria.test";
const answers = {};
const calls = [];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox"],
});
const report = { errors: [] };
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => report.errors.push(String(e)));
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith("/remote/rpc/")) {
      const method = decodeURIComponent(url.pathname.slice("/remote/rpc/".length));
      calls.push([method, JSON.parse(route.request().postData() || "[]")]);
      const queue = answers[method] || [];
      const body = queue.length ? queue.shift() : { error: `no answer for ${method}` };
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    }
    if (url.pathname === "/") {
      return route.fulfill({ contentType: "text/html", body: '<!doctype html><meta charset="utf-8"><div id="settings"></div><div id="toasts"></div><div id="menu" hidden></div>' });
    }
    const file = path.join(webDir, path.basename(url.pathname));
    return route.fulfill({ contentType: "text/javascript", body: await readFile(file, "utf8") });
  });
  await page.goto(`${ORIGIN}/`);
  await page.evaluate(() => localStorage.setItem("elvoria.remote.token", "t"));
  const answer = (method, ...bodies) => { answers[method] = (answers[method] || []).concat(bodies); };
  const resultOf = (label) => page.evaluate((label) => {
    for (const row of document.querySelectorAll(".maintenance .setting")) {
      if (row.querySelector(":scope > button")?.getAttribute("aria-label") === label) return row.querySelector(".maintenance-result").textContent;
    }
    return "<no row>";
  }, label);
  const click = async (label) => {
    await page.getByRole("button", { name: label, exact: true }).click();
    await page.waitForFunction(() => [...document.querySelectorAll(".maintenance button")].every((b) => !b.disabled));
  };

  await page.evaluate(async () => {
    const m = await import("/maintenance.js");
    m.mountMaintenance(document.getElementById("settings"));
  });
  // Each row's text and its button's, and the name the button is known by.
  report.rows = await page.evaluate(() => [...document.querySelectorAll(".maintenance > .setting")].map((row) => {
    const button = row.querySelector(":scope > button");
    return { text: row.querySelector(":scope > div > div").textContent, button: button.textContent, name: button.getAttribute("aria-label") };
  }));
  answer("export_backup", { path: null }, { path: "/home/u/Elvoria-sauvegarde.zip", covers: 3, size: 2 * 1048576 });
  await click("Sauvegarder tout (réglages, bibliothèque, pochettes)");
  report.backup_cancelled = await resultOf("Sauvegarder tout (réglages, bibliothèque, pochettes)");
  await click("Sauvegarder tout (réglages, bibliothèque, pochettes)");
  report.backup_done = await resultOf("Sauvegarder tout (réglages, bibliothèque, pochettes)");

  answer("import_backup", { error: "Ce fichier n'est pas une sauvegarde Elvoria." },
    { path: "/home/u/b.zip", folders: ["/m"], covers: 2, created: 1700000000.5 });
  await click("Restaurer une sauvegarde");
  report.restore_refused = await resultOf("Restaurer une sauvegarde");
  report.restore_refused_marked = await page.evaluate(() => document.querySelectorAll(".maintenance-result.error").length);
  await click("Restaurer une sauvegarde");
  report.restore_staged = await resultOf("Restaurer une sauvegarde");
  answer("cancel_import", {});
  await page.getByRole("button", { name: "Annuler la restauration" }).click();
  await page.waitForFunction(() => document.body.textContent.includes("Restauration annulée"));
  report.restore_cancelled = await resultOf("Restaurer une sauvegarde");

  answer("import_backup", { path: "/home/u/b.zip", folders: [], covers: 0, created: null });
  await click("Restaurer une sauvegarde");
  answer("restart", {});
  await page.getByRole("button", { name: "Redémarrer maintenant" }).click();
  // The restart is asked for by the button itself, with no second question.
  await waitFor(() => calls.some(([method]) => method === "restart"), 10000, "the restart call");
  report.restart_dialogs = await page.locator("[role=alertdialog]").count();

  answer("import_plays", { path: "/p.json", read: 5, updated: 0 });
  await click("Importer des écoutes");
  report.plays = await resultOf("Importer des écoutes");
  answer("import_playlist", { id: null });
  await click("Importer une playlist M3U");
  report.playlist_cancelled = await resultOf("Importer une playlist M3U");

  // Sizes and labels in each language.
  report.sizes = await page.evaluate(async () => {
    const m = await import("/i18n.js");
    const out = {};
    for (const lang of ["fr", "en"]) {
      m.setLang(lang);
      out[lang] = `${m.t("Utilisé")}${m.colon()}${m.sizeText(250675)} / ${m.sizeText(1048576)}`;
    }
    m.setLang("fr");
    return out;
  });

  // The sheet, in English, and its error.
  answer("file_info", {
    title: "Tune",
    sections: [
      { title: "Fichier", rows: [["Titre", "Tune"], ["Durée", "inconnue"], ["Bibliothèque", "hors bibliothèque"]] },
      { title: "Commodore 64 (SID)", rows: [["Taille", "12 345 octets (12.1 Ko)"], ["Horloge d'origine", "PAL (50 Hz) — lu en PAL par Elvoria"]] },
      { title: "Instruments et samples", rows: [["01", "hello"]] },
    ],
  }, { error: "Titre introuvable" });
  await page.evaluate(async () => {
    (await import("/i18n.js")).setLang("en");
    const { openInfoSheet } = await import("/info_sheet.js");
    window.sheetClosed = openInfoSheet(7).then(() => "closed");
  });
  await page.waitForFunction(() => document.querySelector(".info-sheet table"));
  report.sheet = await page.evaluate(() => ({
    title: document.querySelector(".info-sheet h2").textContent,
    sections: [...document.querySelectorAll(".info-section")].map((s) => ({
      title: s.querySelector("h3").textContent,
      rows: [...s.querySelectorAll("tr")].map((r) => [r.querySelector("th").textContent, r.querySelector("td").textContent]),
    })),
  }));
  await page.keyboard.press("Escape");
  report.sheet_closed = await page.evaluate(() => window.sheetClosed);
  await page.evaluate(async () => {
    const { openInfoSheet } = await import("/info_sheet.js");
    openInfoSheet(8);
  });
  await page.waitForFunction(() => document.querySelector(".info-sheet .error"));
  report.sheet_error = await page.evaluate(() => document.querySelector(".info-sheet .error").textContent);
  report.calls = calls;
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
