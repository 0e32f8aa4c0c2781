// Settings, first run, empty states and the language, on the PC page and on a phone.
//   node page_settings.mjs PROGRAM WORK_DIR EMPTY_MUSIC_DIR
// Prints {"passed": [...], "failures": [...]}.
import assert from "node:assert/strict";
import { axe, checks, launch, pairToken, pairedPage, PC, PHONE, rpc, startProgram, waitFor } from "./support/program.mjs";
import { pcPage } from "./support/pc_bridge.mjs";

const [program, work, music] = process.argv.slice(2);
const c = checks();
// An English program on an empty folder: the French cases say so in their start-up data.
const app = await startProgram({ program, work, config: { music_folders: [music] }, lang: "en" });
const browser = await launch();
const FR = { init: { lang: "fr" } };
const calls = (page, method) => page.evaluate((m) => window.__pc.calls.filter(([name]) => name === m).map(([, args]) => args), method);
const sectionText = (page, title) => page.locator("section", { has: page.locator(`h2:text-is("${title}")`) }).innerText();
try {
  let token = "";
  await c.run("the pairing code field submits on Enter", async () => {
    const context = await browser.newContext(PHONE);
    const phone = await context.newPage();
    await phone.goto(`${app.base}/`);
    await phone.waitForSelector(".pairing input[inputmode=numeric]");
    // Nothing but pairing: no search to type into, no player to press.
    for (const selector of ["#search", ".player", ".bottom-nav"]) assert.equal(await phone.isVisible(selector), false, selector);
    await phone.fill(".pairing input[inputmode=numeric]", app.code);
    await phone.press(".pairing input[inputmode=numeric]", "Enter");
    await phone.waitForFunction(() => document.getElementById("app").dataset.state === "ready", null, { timeout: 20000 });
    token = await phone.evaluate(() => localStorage.getItem("elvoria.remote.token"));
    await context.close();
  });
  // The other checks still run when the page could not pair.
  if (!token) token = await pairToken(app.base, app.code);
  await waitFor(async () => { const s = (await rpc(app.base, token, "status")).scan || {}; return s.finished_at && !s.scanning; }, 60000, "the scan");

  await c.run("remote access switches on, shows no stray text and follows a pairing", async () => {
    const page = await pcPage(browser, app.base, token, PC, FR);
    await page.waitForSelector("section h2:text-is('Accès à distance')");
    assert.ok(!(await sectionText(page, "Accès à distance")).includes("null"));
    const on = page.locator("input[aria-label='Accès à distance']");
    await on.click();
    // The code a phone asks for is there at once, without "Nouveau code".
    await page.waitForSelector(".code-digits:text-is('123456')");
    assert.equal((await calls(page, "remote_new_code")).length, 1);
    assert.ok(await page.locator("input[aria-label='Accès à distance']").isChecked());
    assert.equal(await page.locator(".toast.error").count(), 0);
    assert.ok(!(await sectionText(page, "Accès à distance")).includes("null"));
    await page.click("button:has-text('Nouveau code')");
    await waitFor(async () => (await calls(page, "remote_new_code")).length === 2, 5000, "a second code");
    await page.waitForSelector(".code-digits:text-is('123456')");
    const spacing = await page.$eval(".code .help", (el) => getComputedStyle(el).letterSpacing);
    assert.equal(spacing, "normal");
    await page.evaluate(() => window.__pc.model.remote.devices.push({ id: "a1b2c3d4e5f6", name: "Téléphone de Léa", created: 1766300000, last_seen: 1766300000 }));
    await page.waitForSelector(".folder .path:text-is('Téléphone de Léa')", { timeout: 10000 });
    await waitFor(async () => (await page.locator(".code-digits").count()) === 0, 5000, "the used code to go");
    await page.click(".folder:has-text('Téléphone de Léa') button:has-text('Révoquer')");
    await page.waitForSelector("[role=alertdialog]");
    await page.click("[role=alertdialog] button:has-text('Annuler')");
    assert.deepEqual(await calls(page, "remote_revoke"), []);
    await page.click(".folder:has-text('Téléphone de Léa') button:has-text('Révoquer')");
    await page.click("[role=alertdialog] button:has-text('Révoquer')");
    await waitFor(async () => (await page.locator(".folder .path:text-is('Téléphone de Léa')").count()) === 0, 5000, "the revoked device to go");
    assert.equal(await page.locator(".toast.error").count(), 0);
    assert.deepEqual(await axe(page), []);
    await page.context().close();
  });

  await c.run("cover switches and their progress come with the cover service", async () => {
    const covers = { running: true, phase: "downloading", checked: 4, total: 4, queued: 4, done: 1, found: 1 };
    const page = await pcPage(browser, app.base, token, PC, { ...FR, status: { covers } });
    await page.waitForSelector("text=Pochettes en ligne");
    await page.waitForSelector("text=Captures de démos");
    await page.waitForSelector("text=Paroles en ligne");
    assert.equal(await page.locator("button:has-text('Réessayer les pochettes introuvables')").count(), 1);
    await page.context().close();
  });

  await c.run("the PC's settings offer backups and maintenance, a phone's do not", async () => {
    const page = await pcPage(browser, app.base, token, PC, FR);
    await page.waitForSelector("section h2:text-is('Sauvegarde et maintenance')");
    await page.getByRole("button", { name: "Exporter les écoutes", exact: true }).waitFor();
    await page.context().close();
    const phone = await pairedPage(browser, app.base, token, PHONE, "#/settings");
    await phone.waitForSelector("section h2");
    assert.equal(await phone.locator("section h2:text-is('Sauvegarde et maintenance')").count(), 0);
    await phone.context().close();
  });

  await c.run("settings show the converters, the mini animation and a clear cache message", async () => {
    const page = await pcPage(browser, app.base, token, PC, FR);
    await page.waitForSelector(".tools-list div:has-text('SID C64')");
    await page.locator("input[aria-label='Animation du mini lecteur']").click();
    await waitFor(async () => (await calls(page, "set_mini_visualizer")).length === 1, 5000, "set_mini_visualizer");
    assert.deepEqual(await calls(page, "set_mini_visualizer"), [[false]]);
    await page.click("button:has-text('Vider le cache')");
    await page.waitForSelector(".toast.success");
    assert.equal((await page.textContent(".toast.success .text")).trim(), "Le cache était déjà vide");
    for (const label of ["Horloge", "Canaux inversés", "Boucles"]) {
      const help = await page.locator(".setting", { has: page.locator(`div:text-is("${label}")`) }).locator(".help").count();
      assert.equal(help, 1, label);
    }
    await page.context().close();
  });

  await c.run("the folder field adds on Enter and starts a scan", async () => {
    const page = await pcPage(browser, app.base, token, PC, FR);
    await page.waitForSelector(".watch-state:has-text('42 dossiers surveillés')");
    // The new folder's watches are counted without leaving the page.
    await page.evaluate(() => { window.__pc.model.watch = { watches: 57 }; });
    await page.fill("input[aria-label='Dossier à ajouter']", "/srv/autre");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".folder .path:text-is('/srv/autre')");
    await page.waitForSelector(".watch-state:has-text('57 dossiers surveillés')", { timeout: 5000 });
    assert.deepEqual(await calls(page, "add_folder"), [["/srv/autre"]]);
    await waitFor(async () => (await calls(page, "scan")).length === 1, 5000, "a scan");
    await page.context().close();
  });

  await c.run("dates follow the interface language", async () => {
    const scan = { scanning: false, found: 0, done: 0, error: "", finished_at: 1766300000 };
    const page = await pcPage(browser, app.base, token, { ...PC, locale: "en-US" }, { init: { lang: "fr", scan }, status: { scan } });
    const text = await page.textContent("text=Dernière analyse");
    assert.doesNotMatch(text, /\d{1,2}\/\d{1,2}\/\d{4}/);
    assert.match(text, /déc\.? 2025/);
    await page.context().close();
  });

  await c.run("hidden counts are read again after a scan", async () => {
    const scanning = { scanning: true, found: 10, done: 2, error: "", finished_at: null };
    const page = await pcPage(browser, app.base, token, PC, { init: { lang: "fr", junk: 2, scan: scanning }, status: { scan: scanning } });
    await page.waitForSelector(".help:has-text('(2)')");
    await page.evaluate(() => { Object.assign(window.__pc.model.init, { junk: 7 }); window.__pc.model.status = { scan: { scanning: false, found: 10, done: 10, error: "", finished_at: 1766300000 } }; });
    await page.waitForSelector(".help:has-text('(7)')", { timeout: 10000 });
    await page.context().close();
  });

  await c.run("the first start's button opens the folder chooser and scans the folder chosen", async () => {
    const none = { scanning: false, found: 0, done: 0, error: "", finished_at: null };
    const first = { init: { lang: "fr", scan: none, stats: { tracks: 0, albums: 0, artists: 0 } }, status: { scan: none }, folders: [] };
    // Cancelled: nothing added, nothing scanned, still the first start.
    const page = await pcPage(browser, app.base, token, PC, first, "#/albums");
    await page.click(".empty button:has-text('Ajouter un dossier')");
    await waitFor(async () => (await calls(page, "choose_folder")).length === 1, 5000, "the chooser");
    assert.equal(await page.evaluate(() => location.hash), "#/albums");
    assert.deepEqual([await calls(page, "add_folder"), await calls(page, "scan")], [[], []]);
    await page.evaluate(() => { window.__pc.model.chosen = "/srv/vinyles"; });
    await page.click(".empty button:has-text('Ajouter un dossier')");
    await waitFor(async () => (await calls(page, "scan")).length === 1, 5000, "a scan");
    assert.deepEqual(await calls(page, "add_folder"), [["/srv/vinyles"]]);
    assert.equal(await page.evaluate(() => location.hash), "#/albums");
    await waitFor(async () => (await page.locator(".empty button:has-text('Ajouter un dossier')").count()) === 0, 5000, "the first-start state to go");
    await page.context().close();
  });

  await c.run("a folder never scanned says so and offers the scan", async () => {
    const never = { scanning: false, found: 0, done: 0, error: "", finished_at: null };
    const page = await pcPage(browser, app.base, token, PC, { init: { lang: "fr", scan: never, stats: { tracks: 0, albums: 0, artists: 0 } }, status: { scan: never } }, "#/albums");
    await page.waitForSelector(".empty h2");
    assert.equal((await page.textContent(".empty h2")).trim(), "Vos dossiers n'ont pas encore été analysés");
    await page.click(".empty button:has-text('Analyser maintenant')");
    await waitFor(async () => (await calls(page, "scan")).length === 1, 5000, "a scan");
    await page.context().close();
  });

  await c.run("a retro scope emptied by hidden strays says so and offers the switch", async () => {
    const page = await pcPage(browser, app.base, token, PC,
      { init: { lang: "fr", junk: 3, stats: { tracks: 5, albums: 1, artists: 1 } }, status: { stats: { tracks: 5, albums: 1, artists: 1 } },
        settings: { hide_legacy_in_music_folders: true } }, "#/albums");
    await page.click("#scopes button:has-text('Rétro')");
    await page.waitForSelector(".empty h2:text-is('Des fichiers rétro sont masqués')");
    await page.click(".empty button:has-text('Afficher les fichiers rétro égarés')");
    await waitFor(async () => (await calls(page, "set_hide_junk")).length === 1, 5000, "set_hide_junk");
    assert.deepEqual(await calls(page, "set_hide_junk"), [[false]]);
    await page.evaluate(() => localStorage.setItem("elvoria.scope", "all"));
    await page.context().close();
  });

  await c.run("start-up notices are shown", async () => {
    const page = await pcPage(browser, app.base, token, PC, { init: { lang: "fr", notices: ["La bibliothèque endommagée a été mise de côté."] } }, "#/albums");
    await page.waitForSelector(".toast:has-text('La bibliothèque endommagée a été mise de côté.')");
    await page.context().close();
  });

  await c.run("the equaliser shows decibels, hertz and resets", async () => {
    const page = await pcPage(browser, app.base, token, PC, FR, "#/albums");
    await page.click(".player [aria-label='Égaliseur']");
    await page.waitForSelector(".eq input[type=range]");
    const labels = await page.$$eval(".eq label", (els) => els.map((e) => e.textContent));
    assert.equal(labels.length, 5);
    for (const label of labels) assert.match(label, /dB.*Hz/);
    await page.locator(".eq input[type=range]").first().fill("6");
    await page.click(".panel button:has-text('Réinitialiser')");
    await waitFor(async () => JSON.stringify((await calls(page, "set_equalizer")).at(-1)?.[1]) === "[0,0,0,0,0]", 5000, "bands back to 0");
    await page.context().close();
  });

  await c.run("in English the bar, sizes and program messages are English", async () => {
    const page = await pcPage(browser, app.base, token, PC, {});
    await page.waitForSelector("text=Conversion cache");
    assert.equal(await page.getAttribute(".player .main-button", "aria-label"), "Play");
    assert.equal(await page.getAttribute(".player [title='Previous']", "aria-label"), "Previous");
    assert.equal((await page.textContent(".player .now .name")).trim(), "Nothing playing");
    const retro = await sectionText(page, "Retro sound");
    assert.ok(!/\bMo\b/.test(retro), retro);
    assert.match(retro, /\bMB\b/);
    await page.context().close();
    const phone = await pairedPage(browser, app.base, token, PHONE, "#/album/abc");
    await phone.waitForSelector(".empty h2");
    assert.equal((await phone.textContent(".empty h2")).trim(), "argument 1: integer expected");
    await phone.context().close();
  });

  await c.run("a phone with an empty library is told why", async () => {
    const phone = await pairedPage(browser, app.base, token, PHONE, "#/albums");
    await phone.waitForSelector(".empty h2");
    assert.equal((await phone.textContent(".empty h2")).trim(), "The PC's library is empty");
    assert.deepEqual(await axe(phone), []);
    await phone.context().close();
  });
} catch (err) {
  c.failures.push(String(err.stack || err));
} finally {
  await browser.close();
  await app.stop();
}
console.log(JSON.stringify({ passed: c.passed, failures: c.failures }));
