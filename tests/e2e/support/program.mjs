// Start the real program headless on a given music folder, pair a page with it, and
// check pages with axe-core. Shared by the browser test scripts.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import { join } from "node:path";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);

const canListen = (port) => new Promise((resolve) => {
  const server = createServer();
  server.once("error", () => resolve(false));
  server.listen(port, "0.0.0.0", () => server.close(() => resolve(true)));
});

// Below the kernel's ephemeral range (32768 and up): a port the kernel handed out for a
// moment is soon another connection's own end, and the program's start then finds it
// taken while other tests open thousands of connections.
export async function freePort() {
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await canListen(port)) return port;
  }
  throw new Error("no free port below the ephemeral range");
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(test, ms, what) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Runs `action` (a click, a key, a new address) and waits until the page's router has
// drawn a view after it, the view `route` (what follows "#/") when given. Until then the
// old view stays on screen, and a wait for anything both views show returns at once.
export async function newView(page, action, route = null, timeout = 20000) {
  const before = await page.evaluate(() => ({ doc: performance.timeOrigin, count: Number(document.getElementById("app")?.dataset.rendered || 0) }));
  await action();
  try {
    await page.waitForFunction(([doc, count, want]) => {
      const app = document.getElementById("app");
      const drawn = Number(app?.dataset.rendered || 0);
      return (performance.timeOrigin !== doc ? drawn > 0 : drawn > count) && (want === null || app.dataset.view === want);
    }, [before.doc, before.count, route], { timeout });
  } catch (err) {
    const seen = await page.evaluate(() => ({ hash: location.hash, view: document.getElementById("app")?.dataset.view })).catch(() => ({}));
    throw new Error(`${err.message.split("\n")[0]} (waiting for the view ${route ?? "after the action"}; ${JSON.stringify(seen)})`);
  }
}

// Opens `route` (what follows "#/") on a page of the program and waits until it is drawn;
// the address the page already shows is drawn already and opens nothing new.
export async function openView(page, base, route, timeout = 20000) {
  const target = `${base}/ui/index.html#/${route}`;
  const here = await page.evaluate((t) => location.href === new URL(t).href, target);
  if (!here) return newView(page, () => page.goto(target), route, timeout);
  await page.waitForFunction((want) => document.getElementById("app")?.dataset.view === want, route, { timeout });
}

// The program with its own data folder under `work`; `config` is written before each start.
export async function startProgram({ program, work, config = {}, lang = "fr" }) {
  const data = join(work, "Elvoria");
  mkdirSync(data, { recursive: true });
  const port = await freePort(), remotePort = await freePort();
  const settings = { port, remote_port: remotePort, ...config };
  writeFileSync(join(data, "config.json"), JSON.stringify(settings));
  const nogui = join(data, "nogui.txt");
  const handle = { base: `http://127.0.0.1:${remotePort}`, data, code: "", child: null };
  handle.start = async () => {
    writeFileSync(nogui, "");
    const child = spawn(program, ["--nogui"], {
      env: { ...process.env, XDG_DATA_HOME: work, DISPLAY: "", ELVORIA_LANG: lang },
      stdio: ["ignore", "pipe", "pipe"],
    });
    handle.child = child;
    // The program's last words, for a start that fails: kept short, never printed otherwise.
    let said = "";
    const keep = (chunk) => { said = (said + chunk).slice(-8000); };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    const pairing = () => /(?:Code de jumelage \(10 minutes\) :|Pairing code \(10 minutes\):) (\d{6})/.exec(existsSync(nogui) ? readFileSync(nogui, "utf8") : "")?.[1];
    try {
      const code = await waitFor(() => {
        if (child.exitCode !== null || child.signalCode !== null)
          throw new Error(`the program ended (${child.exitCode ?? child.signalCode}) before its pairing code`);
        return pairing();
      }, 30000, "the pairing code");
      handle.code = code;
      return code;
    } catch (e) {
      e.message += `\n--- the program said:\n${said}`;
      throw e;
    }
  };
  handle.stop = async () => {
    const child = handle.child;
    if (!child || child.exitCode !== null) return;
    const gone = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    await Promise.race([gone, sleep(10000)]);
    if (child.exitCode === null) child.kill("SIGKILL");
  };
  await handle.start();
  return handle;
}

export async function pairToken(base, code, name = "Test") {
  const r = await fetch(`${base}/remote/pair`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ code, name }) });
  const data = await r.json();
  if (!data.token) throw new Error(`pairing refused: ${JSON.stringify(data)}`);
  return data.token;
}

export async function rpc(base, token, method, ...args) {
  const r = await fetch(`${base}/remote/rpc/${method}`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify(args) });
  return r.json();
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--autoplay-policy=no-user-gesture-required", "--mute-audio", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

export const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
export const PC = { viewport: { width: 1280, height: 800 } };

// A page already holding a paired token (pairing itself is page_flow's business).
export async function pairedPage(browser, base, token, options = PC, route = "#/albums", prepare = null) {
  const context = await browser.newContext(options);
  if (prepare) await prepare(context);
  await context.addInitScript((t) => { if (!localStorage.getItem("elvoria.remote.token")) localStorage.setItem("elvoria.remote.token", t); }, token);
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(`page: ${e.message}`));
  await page.goto(`${base}/ui/index.html${route}`);
  try {
    await page.waitForFunction(() => document.getElementById("app").dataset.state === "ready", null, { timeout: 30000 });
  } catch (err) {
    // Say where the page stopped: offline, pairing, or a view that never came.
    const seen = await page.evaluate(() => ({
      state: document.getElementById("app")?.dataset.state,
      main: document.getElementById("main")?.textContent.slice(0, 300),
      toasts: document.getElementById("toasts")?.textContent.slice(0, 300),
    })).catch((e) => ({ unreadable: String(e) }));
    throw new Error(`${err.message} (page: ${JSON.stringify(seen)}; errors: ${JSON.stringify(page.errors)})`);
  }
  return page;
}

// Read when first needed: scripts that only borrow the waits need no axe-core.
let AXE = null;

// Critical and serious findings of axe-core on what the page shows now.
export async function axe(page) {
  AXE ??= readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    // A visible label missing from the accessible name is experimental in axe-core,
    // but speech control users meet it on every screen.
    const result = await window.axe.run(document, { resultTypes: ["violations"], rules: { "label-content-name-mismatch": { enabled: true } } });
    return result.violations.filter((v) => v.impact === "critical" || v.impact === "serious")
      .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
  });
}

// Named checks: each records its failure instead of stopping the others.
export function checks() {
  const failures = [];
  const passed = [];
  return {
    failures, passed,
    // Runs before each check, so that one failure does not leave the next one a dirty page.
    before: null,
    async run(name, fn) {
      try { await this.before?.(); await fn(); passed.push(name); } catch (err) { failures.push(`${name}: ${String(err.message || err).split("\n").slice(0, 14).join(" ")}`); }
    },
  };
}
