// Followed folders as the page shows them: an album copied into the music folder of a
// running headless program appears in the open album views, on a PC-sized page and on a
// phone, without a click or a reload; an album deleted goes away the same way.
//   node page_watch.mjs PROGRAM WORK_DIR MUSIC_DIR STAGED_ALBUM_DIR
// Prints {"passed": [...], "failures": [...]}.
import assert from "node:assert/strict";
import { cpSync, renameSync, rmSync } from "node:fs";
import { join } from "node:path";
import { checks, launch, pairToken, pairedPage, PC, PHONE, rpc, startProgram, waitFor } from "./support/program.mjs";
import { pcPage } from "./support/pc_bridge.mjs";

const [program, work, music, staged] = process.argv.slice(2);
const c = checks();
const app = await startProgram({ program, work, config: { music_folders: [music] } });
const browser = await launch();
try {
  const token = await pairToken(app.base, app.code);
  await waitFor(async () => { const s = (await rpc(app.base, token, "status")).scan || {}; return s.finished_at && !s.scanning; }, 90000, "the first scan");
  const pages = { PC: await pairedPage(browser, app.base, token, PC), phone: await pairedPage(browser, app.base, token, PHONE) };
  const titles = (page) => page.$$eval(".card .title", (els) => els.map((e) => e.textContent.trim()).sort());
  for (const page of Object.values(pages)) await page.waitForSelector(".card .title", { timeout: 30000 });
  for (const page of Object.values(pages)) {
    // Marks the document: a reload would drop it, an in-place redraw keeps it.
    await page.evaluate(() => { window.elvoriaSameDocument = true; });
  }

  await c.run("before the copy each page lists the one album", async () => {
    for (const [name, page] of Object.entries(pages)) assert.deepEqual(await titles(page), ["Déjà là"], name);
  });

  await c.run("a copied album appears in the open views by itself", async () => {
    // Written beside the folder, then moved in: a file manager's copy ends this way.
    cpSync(staged, join(work, "copy-in-progress"), { recursive: true });
    renameSync(join(work, "copy-in-progress"), join(music, "Nouveau"));
    for (const [name, page] of Object.entries(pages)) {
      await waitFor(async () => (await titles(page)).length === 2, 30000, `the new album on the ${name} page`);
      assert.deepEqual(await titles(page), ["Déjà là", "Tout neuf"], name);
      assert.equal(await page.evaluate(() => window.elvoriaSameDocument), true, `${name} page reloaded`);
    }
  });

  await c.run("a deleted album leaves the open views by itself", async () => {
    rmSync(join(music, "Nouveau"), { recursive: true, force: true });
    for (const [name, page] of Object.entries(pages))
      await waitFor(async () => (await titles(page)).length === 1, 30000, `the album gone from the ${name} page`);
  });

  await c.run("the settings page shows and changes how folders are followed", async () => {
    const pc = await pcPage(browser, app.base, token, PC, { settings: { watch_folders: true, rescan_minutes: 10 } });
    await pc.waitForSelector("select[aria-label='Réanalyse des partages réseau']");
    const folders = pc.locator("section", { has: pc.locator("h2:text-is('Dossiers de musique')") });
    await waitFor(async () => (await folders.innerText()).includes("42 dossiers surveillés · 1 partage réseau"), 5000, "the watch state");
    assert.equal(await pc.locator("select[aria-label='Réanalyse des partages réseau']").inputValue(), "10");
    await pc.locator("label.switch", { has: pc.locator("input[aria-label='Suivre les dossiers']") }).click();
    await pc.locator("select[aria-label='Réanalyse des partages réseau']").selectOption("30");
    const calls = (m) => pc.evaluate((name) => window.__pc.calls.filter(([n]) => n === name).map(([, a]) => a), m);
    await waitFor(async () => (await calls("set_rescan_minutes")).length === 1, 5000, "the rescan call");
    assert.deepEqual(await calls("set_watch_folders"), [[false]]);
    assert.deepEqual(await calls("set_rescan_minutes"), [[30]]);
    assert.equal(await pc.locator("input[aria-label='Suivre les dossiers']").isChecked(), false);
    await pc.context().close();
  });

  for (const [name, page] of Object.entries(pages))
    if (page.errors.length) c.failures.push(`${name} page errors: ${page.errors.join(" | ")}`);
} catch (err) {
  c.failures.push(`setup: ${String(err.message || err)}`);
} finally {
  await browser.close().catch(() => {});
  await app.stop();
}
console.log(JSON.stringify({ passed: c.passed, failures: c.failures }));
