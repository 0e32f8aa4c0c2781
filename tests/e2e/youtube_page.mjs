// The YouTube window's page script in Chromium, on local stand-ins: site pages served
// under the site's own addresses by request interception (nothing leaves the machine),
// and player pages with a <video> playing a local tone. The window's bridge is a stub
// that records every call.
//   node youtube_page.mjs SCRIPT_FILE FIXTURE_DIR
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [scriptFile, fixtures] = process.argv.slice(2);
const SCRIPT = readFileSync(scriptFile, "utf8");
const TEXTS = JSON.parse(SCRIPT.match(/const T = (\{.*?\});/)[1]);
const ALT = "https://yout-ube.com/watch?v=";

// The player pages and their audio, on loopback.
const server = createServer((req, res) => {
  const name = new URL(req.url, "http://x").pathname.slice(1);
  try {
    const body = readFileSync(join(fixtures, name));
    const type = name.endsWith(".html") ? "text/html" : "audio/wav";
    res.writeHead(200, { "Content-Type": type, "Content-Length": body.length });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const local = `http://127.0.0.1:${server.address().port}`;

const SITE_PAGE = `<!doctype html><title>YouTube</title><body>
<a id="watch" href="/watch?v=dQw4w9WgXcQ&t=3">watch</a>
<a id="nested" href="https://m.youtube.com/watch?feature=x&v=abc_DEF-12"><span id="inner">nested</span></a>
<a id="short" href="/shorts/aBcDeFgHiJk">short</a>
<a id="short5" href="/shorts/aBcDe">short5</a>
<a id="elsewhere" href="https://example.org/watch?v=dQw4w9WgXcQ">elsewhere</a>
</body>`;

// The window's bridge, recording; the first output comes from the page's query.
function stubBridge() {
  const query = new URLSearchParams(location.search);
  window.__state = { target: query.get("target") || "", full: false };
  window.__calls = [];
  window.__pushes = [];
  window.__gains = [];
  window.__contexts = [];
  const Base = window.AudioContext;
  window.AudioContext = class extends Base {
    constructor(o) {
      super(o);
      window.__contexts.push(this);
    }
    createGain() {
      const g = super.createGain();
      window.__gains.push(g);
      return g;
    }
  };
  const answer = (method, args) => {
    const s = window.__state;
    if (method === "output") return { sonos: s.target !== "", target: s.target };
    if (method === "started") return { sonos: s.target !== "" };
    if (method === "stopped") return {};
    if (method === "fullscreen") {
      s.full = typeof args[0] === "boolean" ? args[0] : !s.full;
      return { on: s.full };
    }
    return null;
  };
  const call = (method, ...args) => {
    if (method === "push") window.__pushes.push(args[0]);
    window.__calls.push({ method, args: method === "push" ? [args[0].length] : args });
    return Promise.resolve(answer(method, args));
  };
  window.elvoria = { call, api: new Proxy({}, { get: (_, m) => (...a) => call(String(m), ...a) }) };
}

const report = { cases: [], errors: [] };
const test = async (name, fn) => {
  try {
    const [ok, detail] = await fn();
    report.cases.push({ name, ok: Boolean(ok), detail: detail ?? null });
  } catch (err) {
    report.cases.push({ name, ok: false, detail: String(err.message || err).split("\n").slice(0, 6).join(" | ") });
  }
};

const launch = (autoplay) =>
  chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: [`--autoplay-policy=${autoplay}`, "--mute-audio", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
      // Whatever a stand-in page asks for beyond loopback is never resolved.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
  });

// Headless Chromium lets an audio context run without a click whatever the autoplay
// flag says; this holds every context suspended until the user has really clicked in
// the page, as a desktop browser does.
function clickToUnlock() {
  let activated = false;
  addEventListener("click", (e) => { if (e.isTrusted) activated = true; }, true);
  const resume = AudioContext.prototype.resume;
  AudioContext.prototype.resume = function () {
    return activated ? resume.call(this) : new Promise(() => {});
  };
  const Base = AudioContext;
  window.AudioContext = class extends Base {
    constructor(o) {
      super(o);
      this.suspend();
    }
  };
}

async function open(browser, url, prepare = null) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 780 } });
  if (prepare) await context.addInitScript(prepare);
  await context.addInitScript(stubBridge);
  // The window runs the script at the end of every load, with no click behind it (a
  // script evaluated by the test driver would count as one).
  await context.addInitScript({ content: `addEventListener("load", () => (0, eval)(${JSON.stringify(SCRIPT)}));` });
  await context.route(/^https?:\/\/(www\.|m\.)?youtube\.com\//, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: SITE_PAGE }));
  await context.route(/^https:\/\/yout-ube\.com\//, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>alt</title><p>alt</p>" }));
  await context.route(/^https?:\/\/example\.org\//, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><p>elsewhere</p>" }));
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  page.on("pageerror", (e) => report.errors.push(`page: ${e.message}`));
  await page.goto(url);
  await page.waitForFunction(() => window.__elvoria === true);
  return page;
}

const calls = (page, method) => page.evaluate((m) => window.__calls.filter((c) => c.method === m), method);
const count = async (page, method) => (await calls(page, method)).length;

// Interleaved 16-bit stereo from one push; upward crossings per channel.
function decodePush(b64) {
  const bytes = Buffer.from(b64, "base64");
  const frames = bytes.length / 4;
  const crossings = [0, 0];
  const low = [false, false];
  let peak = 0;
  for (let i = 0; i < frames; i++)
    for (let c = 0; c < 2; c++) {
      const v = bytes.readInt16LE(4 * i + 2 * c);
      peak = Math.max(peak, Math.abs(v));
      if (v < -3000) low[c] = true;
      if (low[c] && v > 3000) { crossings[c]++; low[c] = false; }
    }
  return { bytes: bytes.length, frames, crossings, peak };
}

const fast = await launch("no-user-gesture-required");
try {
  const site = await open(fast, "https://www.youtube.com/");

  await test("site pages carry no bar and report their address", async () => {
    await site.waitForTimeout(500);
    const bar = await site.evaluate(() => Boolean(document.getElementById("elvoria-bar")));
    const browsing = (await calls(site, "browsing")).map((c) => c.args[0]);
    return [!bar && browsing.includes("https://www.youtube.com/"), { bar, browsing: browsing.slice(0, 3) }];
  });

  await test("an address changed without a reload is reported, or replaced when it is a video", async () => {
    await site.evaluate(() => history.pushState({}, "", "/feed/subscriptions"));
    await site.waitForFunction(() => window.__calls.some((c) => c.method === "browsing" && c.args[0].endsWith("/feed/subscriptions")));
    await site.evaluate(() => history.pushState({}, "", "/watch?v=dQw4w9WgXcQ"));
    // A page load: seconds on a loaded machine.
    await site.waitForURL(`${ALT}dQw4w9WgXcQ`, { timeout: 10000 });
    return [true, site.url()];
  });

  const clicks = [
    ["#watch", `${ALT}dQw4w9WgXcQ`],
    ["#inner", `${ALT}abc_DEF-12`],
    ["#short", `${ALT}aBcDeFgHiJk`],
    ["#short5", "https://www.youtube.com/shorts/aBcDe"],
    ["#elsewhere", "https://example.org/watch?v=dQw4w9WgXcQ"],
  ];
  for (const [selector, expected] of clicks)
    await test(`a click on ${selector} goes to ${expected}`, async () => {
      await site.goto("https://www.youtube.com/");
      await site.waitForFunction(() => window.__elvoria === true);
      await site.click(selector);
      await site.waitForURL(expected, { timeout: 10000 });
      return [site.url() === expected, site.url()];
    });

  const player = await open(fast, `${local}/player.html`);

  await test("the bar sits at the top left above everything, with the texts given", async () => {
    const bar = await player.evaluate(() => {
      const b = document.getElementById("elvoria-bar");
      const cs = getComputedStyle(b);
      const label = getComputedStyle(document.getElementById("elvoria-output"));
      const r = b.getBoundingClientRect();
      return { top: r.top, left: r.left, z: cs.zIndex, weight: cs.fontWeight, size: cs.fontSize, gap: cs.columnGap,
        labelColor: label.color, back: document.getElementById("elvoria-back").textContent,
        full: document.getElementById("elvoria-full").textContent, opacity: cs.opacity };
    });
    const ok = bar.top === 10 && bar.left === 10 && bar.z === "2147483647" && bar.weight === "600" &&
      bar.size === "13px" && bar.gap === "8px" && bar.labelColor === "rgb(167, 139, 250)" &&
      bar.back === TEXTS.back && bar.full === TEXTS.full && bar.opacity === "1";
    return [ok, bar];
  });

  await test("with no speaker the label says so and nothing is captured", async () => {
    await player.waitForFunction(() => !document.querySelector("video").paused);
    await player.waitForTimeout(1500);
    const label = await player.textContent("#elvoria-output");
    const contexts = await player.evaluate(() => window.__contexts.length);
    const started = await count(player, "started");
    const pushes = await count(player, "push");
    return [label === TEXTS.local && contexts === 0 && started === 0 && pushes === 0, { label, contexts, started, pushes }];
  });

  await test("choosing a speaker silences the PC, announces the video and pushes 12288-frame blocks at 48 kHz", async () => {
    await player.evaluate(() => { window.__state.target = "RINCON_A"; window.__kvnRefresh(); });
    await player.waitForFunction(() => window.__pushes.length >= 3, null, { timeout: 8000 });
    const label = await player.textContent("#elvoria-output");
    const started = (await calls(player, "started")).map((c) => c.args);
    const state = await player.evaluate(() => ({
      rates: window.__contexts.map((c) => c.sampleRate),
      gains: window.__gains.map((g) => g.gain.value),
      sizes: window.__pushes.map((p) => p.length),
      second: window.__pushes[1],
    }));
    const block = decodePush(state.second);
    // 1 kHz on the left and 500 Hz on the right, over 0.256 s.
    const ok = label === TEXTS.sonos && JSON.stringify(started) === JSON.stringify([["Chanson"]]) &&
      JSON.stringify(state.rates) === "[48000]" && JSON.stringify(state.gains) === "[0]" &&
      state.sizes.every((n) => n === 65536) && block.frames === 12288 &&
      Math.abs(block.crossings[0] - 256) <= 3 && Math.abs(block.crossings[1] - 128) <= 3 && block.peak > 10000;
    return [ok, { label, started, rates: state.rates, gains: state.gains, sizes: state.sizes.slice(0, 4),
      frames: block.frames, crossings: block.crossings, peak: block.peak }];
  });

  await test("a paused video keeps the stream with silence", async () => {
    await player.evaluate(() => document.querySelector("video").pause());
    await player.waitForTimeout(400);
    const before = await player.evaluate(() => window.__pushes.length);
    await player.waitForFunction((n) => window.__pushes.length >= n + 2, before, { timeout: 5000 });
    const last = decodePush(await player.evaluate(() => window.__pushes[window.__pushes.length - 1]));
    const stopped = await count(player, "stopped");
    await player.evaluate(() => document.querySelector("video").play());
    return [last.peak === 0 && last.frames === 12288 && stopped === 0, { peak: last.peak, frames: last.frames, stopped }];
  });

  await test("another speaker is announced anew; the PC again hears the sound and nothing is pushed", async () => {
    await player.evaluate(() => { window.__state.target = "RINCON_B"; window.__kvnRefresh(); });
    await player.waitForFunction(() => window.__calls.filter((c) => c.method === "started").length === 2);
    await player.evaluate(() => { window.__state.target = ""; window.__kvnRefresh(); });
    await player.waitForFunction((t) => document.getElementById("elvoria-output").textContent === t, TEXTS.local);
    await player.waitForTimeout(600);
    const before = await count(player, "push");
    await player.waitForTimeout(1200);
    const after = await count(player, "push");
    const gains = await player.evaluate(() => window.__gains.map((g) => g.gain.value));
    return [before === after && JSON.stringify(gains) === "[1]", { before, after, gains }];
  });

  await test("the output is also re-read every 2 seconds", async () => {
    await player.evaluate(() => { window.__state.target = "RINCON_C"; });
    await player.waitForFunction((t) => document.getElementById("elvoria-output").textContent === t, TEXTS.sonos, { timeout: 3500 });
    const started = (await calls(player, "started")).length;
    await player.evaluate(() => { window.__state.target = ""; window.__kvnRefresh(); });
    return [started === 3, { started }];
  });

  await test("double click, F and the player's own requests drive the window's full screen", async () => {
    const fullCalls = async () => (await calls(player, "fullscreen")).map((c) => (c.args.length ? c.args[0] : "toggle"));
    const opacity = () => player.evaluate(() => document.getElementById("elvoria-bar").style.opacity);
    const steps = {};
    await player.dblclick("video");
    await player.waitForFunction(() => window.__state.full === true);
    await player.waitForTimeout(100);
    steps.afterDouble = await opacity();
    await player.hover("#elvoria-output");
    steps.hovered = await opacity();
    await player.mouse.move(600, 500);
    steps.left = await opacity();
    await player.keyboard.press("f");
    await player.waitForFunction(() => window.__state.full === false);
    await player.waitForTimeout(100);
    steps.afterKey = await opacity();
    await player.focus("#box");
    await player.keyboard.press("f");
    await player.keyboard.press("Control+f");
    await player.evaluate(() => document.activeElement.blur());
    const request = await player.evaluate(async () => {
      const p = document.querySelector("video").requestFullscreen();
      const resolved = await Promise.race([p.then(() => true), new Promise((r) => setTimeout(() => r(false), 500))]);
      return resolved;
    });
    await player.waitForFunction(() => window.__state.full === true);
    await player.evaluate(() => document.exitFullscreen());
    await player.waitForFunction(() => window.__state.full === false);
    await player.evaluate(() => document.body.webkitRequestFullscreen());
    await player.keyboard.press("Escape");
    await player.waitForFunction(() => window.__calls.filter((c) => c.method === "fullscreen").length >= 6);
    const sequence = await fullCalls();
    const expected = ["toggle", "toggle", true, false, true, false];
    const ok = JSON.stringify(sequence) === JSON.stringify(expected) && request && steps.afterDouble === "0" &&
      steps.hovered === "1" && steps.left === "0" && steps.afterKey === "1";
    return [ok, { sequence, request, steps }];
  });

  await test("the back button asks the window to go back", async () => {
    await player.click("#elvoria-back");
    await player.waitForFunction(() => window.__calls.some((c) => c.method === "back"));
    return [true, null];
  });

  await test("the script runs once per page", async () => {
    await player.addScriptTag({ content: SCRIPT });
    const bars = await player.evaluate(() => document.querySelectorAll("#elvoria-bar").length);
    return [bars === 1, { bars }];
  });

  await test("the end of the video stops the stream", async () => {
    const page = await open(fast, `${local}/short.html?target=RINCON_A`);
    // The page loads and its video starts first.
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "started"), null, { timeout: 10000 });
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "stopped"), null, { timeout: 10000 });
    const pushes = await count(page, "push");
    return [pushes >= 1, { pushes }];
  });
} catch (err) {
  report.errors.push(String(err.message || err).split("\n")[0]);
} finally {
  await fast.close();
}

const strict = await launch("user-gesture-required");
try {
  await test("a page never clicked shows the unlock button; its click starts the stream", async () => {
    const page = await open(strict, `${local}/muted.html?target=RINCON_A`, clickToUnlock);
    await page.waitForSelector("#elvoria-unlock", { timeout: 10000 }).catch(async (e) => {
      const seen = await page.evaluate(() => ({ paused: document.querySelector("video").paused,
        contexts: window.__contexts.map((c) => c.state), calls: window.__calls.map((c) => c.method) }));
      throw new Error(`${e.message.split("\n")[0]} ${JSON.stringify(seen)}`);
    });
    const button = await page.evaluate(() => {
      const b = document.getElementById("elvoria-unlock");
      const cs = getComputedStyle(b);
      return { text: b.textContent, width: b.getBoundingClientRect().width, bottom: innerHeight - b.getBoundingClientRect().bottom,
        background: cs.backgroundColor, z: cs.zIndex, state: window.__contexts[0] && window.__contexts[0].state };
    });
    const before = await count(page, "started");
    await page.click("#elvoria-unlock");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "started"), null, { timeout: 4000 });
    await page.waitForFunction(() => window.__pushes.length >= 1, null, { timeout: 5000 });
    const gone = await page.evaluate(() => !document.getElementById("elvoria-unlock"));
    const ok = button.text === TEXTS.unlock && button.width === 280 && Math.abs(button.bottom - 40) < 1 &&
      button.background === "rgb(139, 92, 246)" && button.z === "2147483647" && button.state === "suspended" &&
      before === 0 && gone;
    return [ok, { button, before, gone }];
  });
} catch (err) {
  report.errors.push(String(err.message || err).split("\n")[0]);
} finally {
  await strict.close();
  server.close();
}
console.log(`\n${JSON.stringify(report)}`);
