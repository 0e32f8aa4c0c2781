// Measures the queue of a page holding the whole library: see page_queue.sh.
import { createRequire } from "node:module";
const require = createRequire(`${process.cwd()}/`);
const { chromium } = require("playwright-core");

const [base, code] = process.argv.slice(2);
const PLAY_MS = Number(process.env.PLAY_MS || 10000);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--disable-background-networking", "--no-first-run", "--autoplay-policy=no-user-gesture-required", "--mute-audio"],
});
const watchLongTasks = () => {
  window.__long = [];
  new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); })
    .observe({ type: "longtask", buffered: true });
};
const longTasks = (page) => page.evaluate(() => {
  const all = window.__long.splice(0);
  return { count: all.length, over_50ms: all.filter((d) => d > 50).length, max_ms: Math.round(Math.max(0, ...all)) };
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(options, { pair, openQueue, closeQueue, scope }) {
  const context = await browser.newContext(options);
  await context.addInitScript(watchLongTasks);
  const page = await context.newPage();
  page.setDefaultTimeout(180000);
  await pair(page);
  await page.goto(`${base}/ui/index.html#/tracks`);
  await page.locator(".track-row[data-track-id]").first().waitFor();
  await longTasks(page);
  await page.locator(".actions .button.primary").click();
  await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.5);
  await page.waitForTimeout(1000);
  const startPlaying = await longTasks(page);
  const opens = [];
  let nodes = 0;
  for (let i = 0; i < 5; i++) {
    opens.push(await page.evaluate(timed, openQueue));
    await page.locator(`${scope} .queue-item`).first().waitFor();
    nodes = await page.evaluate((s) => document.querySelector(s).querySelectorAll("*").length, scope);
    if (i < 4) await page.evaluate(closeQueue);
  }
  await longTasks(page);
  // Playing with the queue open, skipping to the next track every two seconds.
  const until = Date.now() + PLAY_MS;
  while (Date.now() < until) {
    await page.waitForTimeout(2000);
    await page.evaluate((s) => document.querySelector(`${s} [aria-label=Suivant], .player [aria-label=Suivant]`).click(), scope);
  }
  const playing = await longTasks(page);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const queued = await page.evaluate(() => JSON.parse(localStorage.getItem("elvoria.queue") || "{}").length || 0);
  const stored = await page.evaluate(() => (localStorage.getItem("elvoria.queue") || "").length);
  const token = await page.evaluate(() => localStorage.getItem("elvoria.remote.token"));
  await context.close();
  return {
    open_queue_ms_median: Math.round(median(opens)), open_queue_ms: opens.map(Math.round), queue_dom_nodes: nodes,
    long_tasks_playing: playing, long_tasks_starting_50k: startPlaying,
    page_dom_nodes: metrics.find((m) => m.name === "Nodes")?.value, stored_tracks: queued, stored_chars: stored, token,
  };
}

// Time from the click on `selector` (after an optional first click) to the frame
// after the queue is built.
const timed = ([first, selector]) => new Promise((resolve) => {
  if (first) { const el = document.querySelector(first); if (!el) throw new Error(`missing ${first}`); el.click(); }
  if (!document.querySelector(selector)) throw new Error(`missing ${selector} ${document.getElementById("player-sheet")?.outerHTML.slice(0, 300)}`);
  const t0 = performance.now();
  document.querySelector(selector).click();
  requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
});
const QUEUE = "[aria-label=\"File d'attente\"]";

let token = "";
const pc = await measure({ viewport: { width: 1280, height: 800 } }, {
  scope: "#panel-body",
  pair: async (page) => {
    await page.goto(`${base}/`);
    await page.fill(".pairing input[inputmode=numeric]", code);
    await page.click(".pairing button");
    await page.locator("#app[data-state=ready]").waitFor();
  },
  openQueue: [null, `.player ${QUEUE}`],
  closeQueue: () => document.getElementById("panel-close").click(),
});
token = pc.token;
const phone = await measure({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true }, {
  scope: "#player-sheet",
  pair: async (page) => {
    await page.addInitScript((t) => localStorage.setItem("elvoria.remote.token", t), token);
    await page.goto(`${base}/ui/index.html#/albums`);
    await page.locator("#app[data-state=ready]").waitFor();
  },
  openQueue: [".player .now", `#player-sheet ${QUEUE}`],
  closeQueue: () => { document.querySelector('#player-sheet [aria-label="File d\'attente"]').click(); document.querySelector("#player-sheet [aria-label=Fermer]").click(); },
});
delete pc.token;
delete phone.token;
console.log(JSON.stringify({ pc, phone }, null, 1));
await browser.close();
