// Drives the lyrics panel and the cover settings section in Chromium on a test page
// that answers the bridge calls itself; prints one JSON line with what it saw.
import { chromium } from "../e2e/node_modules/playwright-core/index.mjs";

const base = process.argv[2];
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox"],
});
const out = {};
try {
  const page = await browser.newPage({ viewport: { width: 400, height: 300 } });
  page.on("pageerror", (e) => { out.page_error = String(e); });
  await page.goto(`${base}/ui/covers_test.html`);
  await page.waitForFunction(() => window.ready === true);

  // Synchronised lines: the line of the current position is marked and kept in view.
  const synced = await page.evaluate(async () => {
    const panel = window.mountLyrics(document.getElementById("a"), {
      track: { id: 1 }, position: () => window.pos, seek: (s) => { window.seeked = s; },
    });
    await new Promise((r) => setTimeout(r, 200));
    const seen = [];
    for (const pos of [0, 12.3, 40, 100]) {
      window.pos = pos;
      panel.update();
      const cur = document.querySelector("#a .lyrics-line.current");
      seen.push(cur ? cur.textContent : null);
    }
    const lines = [...document.querySelectorAll("#a .lyrics-line")].map((b) => b.textContent);
    return { seen, lines };
  });
  out.synced = synced;
  // Still on the last line: the panel scrolled it into view.
  out.current_in_view = await page.evaluate(async () => {
    await new Promise((r) => setTimeout(r, 1000));
    const cur = document.querySelector("#a .lyrics-line.current");
    const box = document.querySelector("#a .lyrics").getBoundingClientRect();
    const r = cur.getBoundingClientRect();
    return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
  });
  const last = page.locator("#a .lyrics-line").nth(3);
  await last.click();
  out.seeked = await page.evaluate(() => window.seeked);

  out.plain = await page.evaluate(async () => {
    window.mountLyrics(document.getElementById("b"), { track: { id: 2 }, position: () => 0 });
    await new Promise((r) => setTimeout(r, 200));
    return document.querySelector("#b .lyrics-plain")?.textContent ?? null;
  });
  out.off = await page.evaluate(async () => {
    window.mountLyrics(document.getElementById("c"), { track: { id: 3 }, position: () => 0 });
    await new Promise((r) => setTimeout(r, 200));
    return document.querySelector("#c .lyrics-note")?.textContent ?? null;
  });

  // The service unreachable: the note and a retry that asks again.
  out.retry = await page.evaluate(async () => {
    window.mountLyrics(document.getElementById("e"), { track: { id: 4 }, position: () => 0 });
    await new Promise((r) => setTimeout(r, 200));
    const note = document.querySelector("#e .lyrics-note")?.textContent ?? null;
    const button = document.querySelector("#e button");
    if (!button) return { note, button: null };
    const label = button.textContent;
    button.click();
    await new Promise((r) => setTimeout(r, 200));
    return { note, button: label, after: document.querySelector("#e .lyrics-plain")?.textContent ?? null };
  });

  // Cover settings: progress lines from the status poll, retry calls the program.
  out.covers = await page.evaluate(async () => {
    let listener = null;
    const settings = { online_covers: true, demo_covers: false };
    window.mountCoverSettings(document.getElementById("d"), { settings, onStatus: (fn) => { listener = fn; return () => {}; } });
    const text = () => document.querySelector("#d .cover-progress").textContent;
    const seen = [];
    listener({ covers: { running: true, phase: "checking", checked: 3, total: 10, queued: 1, done: 0, found: 0 } });
    seen.push(text());
    listener({ covers: { running: true, phase: "downloading", checked: 10, total: 10, queued: 4, done: 1, found: 1, offline: true } });
    seen.push(text());
    listener({ covers: { running: false, phase: "downloading", checked: 10, total: 10, queued: 4, done: 4, found: 3 } });
    seen.push(text());
    document.querySelector("#d button.button").click();
    await new Promise((r) => setTimeout(r, 100));
    const boxes = document.querySelectorAll("#d input[type=checkbox]");
    boxes[0].checked = false;
    boxes[0].dispatchEvent(new Event("change"));
    await new Promise((r) => setTimeout(r, 100));
    return { seen, calls: window.calls, retry_disabled: document.querySelector("#d button.button").disabled };
  });
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
