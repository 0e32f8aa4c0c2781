// Measures the album grid of a paired phone page: see page_grid.sh.
// Locators, not element handles: a handle would keep the views it saw alive.
import { createRequire } from "node:module";
const require = createRequire(`${process.cwd()}/`);
const { chromium } = require("playwright-core");

const [base, code] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--disable-background-networking", "--no-first-run"] });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(`${base}/`);
await page.fill(".pairing input[inputmode=numeric]", code);
await page.click(".pairing button");
await page.locator(".card").first().waitFor();

const firstCards = [];
for (let i = 0; i < 5; i++) {
  await page.goto(`${base}/ui/index.html#/albums?order=title`);
  await page.reload();
  await page.locator(".card .title").first().waitFor();
  firstCards.push(await page.evaluate(() => performance.now()));
}
firstCards.sort((a, b) => a - b);

// Frames drawn while the grid scrolls by a fixed step every frame for 3 seconds.
const scroll = await page.evaluate(() => new Promise((resolve) => {
  const main = document.getElementById("main");
  let frames = 0, worst = 0, last = performance.now();
  const start = last;
  const step = () => {
    const now = performance.now();
    worst = Math.max(worst, now - last);
    last = now;
    frames++;
    main.scrollTop += 120;
    if (now - start < 3000) requestAnimationFrame(step);
    else resolve({ fps: frames / ((now - start) / 1000), worst_frame_ms: worst, cards: main.querySelectorAll(".card").length });
  };
  requestAnimationFrame(step);
}));

// A minute of browsing: albums, an album, artists, back, scrolling.
const until = Date.now() + Number(process.env.BROWSE_MS || 60000);
let visits = 0;
while (Date.now() < until) {
  await page.goto(`${base}/ui/index.html#/albums`);
  await page.locator(".card .title").first().waitFor();
  await page.evaluate(() => { document.getElementById("main").scrollTop += 4000; });
  await page.locator(".card").first().click();
  await page.locator(".track-row[data-track-id]").first().waitFor();
  await page.goto(`${base}/ui/index.html#/artists`);
  await page.locator(".card .title").first().waitFor();
  visits++;
}
const cdp = await page.context().newCDPSession(page);
await cdp.send("HeapProfiler.collectGarbage");
await cdp.send("Performance.enable");
const { metrics } = await cdp.send("Performance.getMetrics");
const heap = metrics.find((m) => m.name === "JSHeapUsedSize")?.value || 0;
const nodes = metrics.find((m) => m.name === "Nodes")?.value || 0;
console.log(JSON.stringify({
  first_cards_ms_median: Math.round(firstCards[2]),
  first_cards_ms: firstCards.map(Math.round),
  scroll,
  browsing: { visits, js_heap_mb: +(heap / 1048576).toFixed(1), dom_nodes: nodes },
}));
await browser.close();
