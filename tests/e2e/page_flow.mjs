// Drives the interface page the way a phone user does: pairs with the code shown on
// the PC, lists the albums, opens each album named on the command line and plays its
// first track in the page's own player. Prints one JSON object with what it saw.
//   node page_flow.mjs BASE_URL CODE SCREENSHOT_DIR ALBUM_TITLE...
import { chromium } from "playwright-core";
import { openView } from "./support/program.mjs";

const [base, code, shots, ...albums] = process.argv.slice(2);
const report = { paired: false, wrong_code: "", albums: [], played: [], seek: null, search: [], playlist: null, errors: [] };
const rowTitles = (page) => page.$$eval(".track-row[data-track-id] .name", (els) => els.map((e) => e.firstChild.textContent));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--autoplay-policy=no-user-gesture-required", "--mute-audio", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => report.errors.push(`page: ${e.message}`));
  page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) report.errors.push(`console: ${m.text()}`); });
  await page.goto(`${base}/`);
  await page.waitForSelector(".pairing input", { timeout: 20000 });
  // A wrong code first: the program's own message is shown, and the code still works.
  await page.fill(".pairing input[inputmode=numeric]", code === "000000" ? "000001" : "000000");
  await page.click(".pairing button");
  await page.waitForSelector(".toast.error", { timeout: 10000 });
  report.wrong_code = await page.textContent(".toast.error .text");
  await page.fill(".pairing input[inputmode=numeric]", code);
  await page.fill(".pairing input:not([inputmode])", "Téléphone de test");
  await page.click(".pairing button");
  await page.waitForSelector(".card .title", { timeout: 30000 });
  report.paired = true;
  report.albums = await page.$$eval(".card .title", (els) => els.map((e) => e.textContent));
  if (shots) await page.screenshot({ path: `${shots}/albums.png` });

  // "*" stands for every album listed.
  const wanted = albums.length === 1 && albums[0] === "*" ? report.albums : albums;
  for (const title of wanted) {
    const result = { album: title, tracks: 0, played: 0, title: "", error: null };
    try {
      await page.goto(`${base}/ui/index.html#/albums`);
      await page.waitForSelector(".card .title", { timeout: 20000 });
      await page.locator(".card", { has: page.locator(".title", { hasText: new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) }).first().click();
      await page.waitForSelector(".hero h1", { timeout: 20000 });
      await page.waitForSelector(".track-row[data-track-id]", { timeout: 20000 });
      result.tracks = await page.locator(".track-row[data-track-id]").count();
      await page.click(".actions .button.primary");
      // Retro tracks are converted first: allow for it.
      await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.5, null, { timeout: 40000 });
      result.played = await page.evaluate(() => document.getElementById("audio").currentTime);
      result.title = await page.textContent(".player .now .name");
      if (shots) await page.screenshot({ path: `${shots}/album-${report.played.length}.png` });
    } catch (err) {
      result.error = String(err.message || err).split("\n")[0];
    }
    report.played.push(result);
  }

  // Seeking with the bar: half-way through the track that is playing.
  const duration = await page.evaluate(() => document.getElementById("audio").duration);
  await page.locator(".player .seek input").fill("500");
  // Read as soon as the seek is done: the track plays on meanwhile.
  await page.waitForFunction(() => !document.getElementById("audio").seeking);
  report.seek = { duration, at: await page.evaluate(() => document.getElementById("audio").currentTime) };

  // Search as you type.
  await page.fill("#search", "Highway");
  await page.waitForSelector(".view-head h1:has-text('Highway')", { timeout: 10000 });
  await page.waitForSelector(".track-row[data-track-id]", { timeout: 10000 });
  report.search = await rowTitles(page);

  // A playlist: created, filled from two albums, reordered by dragging, reloaded.
  await page.goto(`${base}/ui/index.html#/playlists`);
  await page.click(".view-head .button.primary");
  await page.fill(".dialog input", "Ma sélection");
  await page.keyboard.press("Enter");
  await page.waitForURL(/#\/playlist\/\d+/, { timeout: 10000 });
  const playlistUrl = page.url();
  for (const album of ["Nocturnes", "Road Trip"]) {
    await page.goto(`${base}/ui/index.html#/albums`);
    await page.locator(".card", { has: page.locator(".title", { hasText: album }) }).first().click();
    await page.waitForSelector(".track-row[data-track-id]");
    await page.click(".actions .button:has-text('Ajouter à une playlist')");
    // The first album's toast may still be up: wait for this album's own answer.
    const added = page.waitForResponse((r) => r.url().includes("/remote/rpc/add_to_playlist"));
    await page.click("#menu button:has-text('Ma sélection')");
    await added;
    await page.waitForSelector(".toast.success");
  }
  // The album page left has track rows too.
  await openView(page, base, playlistUrl.split("#/")[1]);
  await page.waitForSelector(".track-row[data-track-id]");
  const before = await rowTitles(page);
  const rows = page.locator(".track-row[data-track-id]");
  const saved = page.waitForResponse((r) => r.url().includes("/remote/rpc/set_playlist_order"));
  await rows.nth(before.length - 1).dragTo(rows.nth(0));
  await saved;
  await page.reload();
  await page.waitForSelector(".track-row[data-track-id]");
  report.playlist = { before, after: await rowTitles(page) };
  if (shots) {
    await page.screenshot({ path: `${shots}/playlist-1280x800.png` });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${base}/ui/index.html#/albums`);
    await page.waitForSelector(".card .title");
    await page.screenshot({ path: `${shots}/albums-390x844.png` });
    await page.goto(playlistUrl);
    await page.waitForSelector(".track-row[data-track-id]");
    await page.screenshot({ path: `${shots}/playlist-390x844.png` });
  }
} catch (err) {
  report.errors.push(String(err.message || err).split("\n")[0]);
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
