// Followed folders as the page shows them: an album copied into the music folder of a
// running headless program appears in the open album views, on a PC-sized page and on a
// phone, without a click or a reload; an album deleted goes away the same way.
//   node page_watch.mjs PROGRAM WORK_DIR MUSIC_DIR STAGED_ALBUM_DIR
// Prints {"passed": [...], "failures": [...]}.
import assert from "node:assert/strict";
import { cpSync, renameSync, rmSync } from "node:fs";
import { join } from "node:path";
import { checks, launch, pairToken, pairedPage, PC, PHONE, rpc, startProgram, waitFor } from "./support/program.mjs";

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

  for (const [name, page] of Object.entries(pages))
    if (page.errors.length) c.failures.push(`${name} page errors: ${page.errors.join(" | ")}`);
} catch (err) {
  c.failures.push(`setup: ${String(err.message || err)}`);
} finally {
  await browser.close().catch(() => {});
  await app.stop();
}
console.log(JSON.stringify({ passed: c.passed, failures: c.failures }));
