// Shared by the player scripts: a browser, paired pages at phone or PC sizes, touch
// gestures, and a report of named cases printed as one JSON line at the end.
//   node player_*.mjs BASE_URL TOKEN
import { chromium } from "playwright-core";

export const [base, token] = process.argv.slice(2);
export const LONG = Number(process.env.LONG_ALBUM || 0);
export const PC = { viewport: { width: 1280, height: 800 } };
export const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
export const LANDSCAPE = { viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
export const TABLET = { viewport: { width: 1024, height: 768 }, hasTouch: true };
export const MINI = { viewport: { width: 360, height: 600 } };

export async function run(body) {
  const report = { cases: [], errors: [] };
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--autoplay-policy=no-user-gesture-required", "--mute-audio", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  // One case: `fn` returns [ok, detail]; a throw fails the case with its message.
  const test = async (name, fn) => {
    try {
      const [ok, detail] = await fn();
      report.cases.push({ name, ok: Boolean(ok), detail: detail ?? null });
    } catch (err) {
      // Playwright names what it waited for on the following lines.
      report.cases.push({ name, ok: false, detail: String(err.message || err).split("\n").slice(0, 6).join(" | ") });
    }
  };
  // `setup` runs in the page before its own scripts, on every load.
  const open = async (options, hash = "#/albums", setup = null) => {
    const context = await browser.newContext(options);
    await context.addInitScript((t) => localStorage.setItem("elvoria.remote.token", t), token);
    if (setup) await context.addInitScript(setup);
    const page = await context.newPage();
    page.setDefaultTimeout(8000);
    page.on("pageerror", (e) => report.errors.push(`page: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error" && !/Failed to load resource/.test(m.text())) report.errors.push(`console: ${m.text()}`);
    });
    await page.goto(`${base}/ui/index.html${hash}`);
    await page.waitForSelector("#app[data-state=ready]", { timeout: 30000 });
    return page;
  };
  try {
    await body({ open, test });
  } catch (err) {
    report.errors.push(String(err.message || err).split("\n")[0]);
  } finally {
    await browser.close();
  }
  console.log(`\n${JSON.stringify(report)}`);
}

// Waits up to `ms` for `fn` (run in the page with `arg`) to hold, and says whether it did:
// a case then reports what it saw instead of a bare time-out.
export async function until(page, fn, arg = null, ms = 8000) {
  try { await page.waitForFunction(fn, arg, { timeout: ms }); return true; } catch { return false; }
}

// Waits until the page's audio has finished seeking, so that a position read next is
// the one sought and not later.
export const seekDone = (page) => until(page, () => !document.getElementById("audio").seeking);

// Waits until the virtual list `selector`, just scrolled, has drawn the rows at its new
// place (on the frame after the scroll): some drawn row covers the list's top edge.
export const drawnAtScroll = (page, selector) => until(page, (sel) => {
  const list = document.querySelector(sel);
  const edge = list.getBoundingClientRect().top + 1;
  return [...list.querySelectorAll(".queue-item")].some((row) => { const r = row.getBoundingClientRect(); return r.height > 0 && r.top <= edge && r.bottom > edge; });
}, selector);

export const audioTime = (page) => page.evaluate(() => document.getElementById("audio").currentTime);

export async function playAlbum(page, title) {
  await page.goto(`${base}/ui/index.html#/albums`);
  await page.locator(".card", { has: page.locator(".title", { hasText: title }) }).first().click();
  await page.waitForSelector(".track-row[data-track-id]");
  await page.click(".actions .button.primary");
  await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.3, null, { timeout: 20000 });
}

// A finger pressed at one point, moved in small steps to another, and lifted, as the
// touch screen reports it (so touch-action and pointer capture take part).
export async function touchDrag(page, from, to, steps = 12) {
  const cdp = await page.context().newCDPSession(page);
  const point = (x, y) => [{ x, y, id: 1, radiusX: 4, radiusY: 4, force: 1 }];
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: point(from.x, from.y) });
  await page.waitForTimeout(80);
  for (let i = 1; i <= steps; i++) {
    const x = from.x + ((to.x - from.x) * i) / steps, y = from.y + ((to.y - from.y) * i) / steps;
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: point(x, y) });
    await page.waitForTimeout(16);
  }
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await cdp.detach();
}

export async function center(locator) {
  const box = await locator.boundingBox();
  if (!box) throw new Error("element not on screen");
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Visible controls under `selector` smaller than a fingertip (44 px either way).
export function smallTargets(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(sel)].filter((el) => {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && style.visibility !== "hidden" && el.checkVisibility?.() !== false &&
      r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth && (r.width < 43.5 || r.height < 43.5);
  }).map((el) => {
    const r = el.getBoundingClientRect();
    return `${el.tagName.toLowerCase()}${el.getAttribute("aria-label") ? `[${el.getAttribute("aria-label")}]` : ""}"${(el.textContent || "").trim().slice(0, 16)}" ${Math.round(r.width)}x${Math.round(r.height)}`;
  }), selector);
}

// Controls under `selector` that are drawn partly outside the window.
export function outside(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(sel)].filter((el) => {
    if (el.checkVisibility?.() === false) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && (r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1);
  }).map((el) => `${el.tagName.toLowerCase()}[${el.getAttribute("aria-label") || el.className}]`), selector);
}
