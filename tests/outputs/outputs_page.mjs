// The page's DLNA / MusicCast picker and track chaining in Chromium, with the program's
// bridge replaced by a recorder that answers like the output methods. Exits non-zero and
// prints what went wrong.
//   node outputs_page.mjs WEB_DIR
import { serveModulePage } from "../e2e/support/module_page.mjs";
import { launch } from "../e2e/support/program.mjs";
const web = process.argv[2];

const PAGE = `<!doctype html><html lang="fr"><body>
<div id="bar"></div><div id="toasts"></div><div id="menu" hidden></div>
<script>
  window.calls = [];
  window.hookLog = [];
  // What output_state answers next; output_play takes window.playDelay ms.
  window.device = { state: "playing", position: 5, duration: 100, volume: 20, ended: false };
  window.playDelay = 0;
  window.repeat = "off";
  const devices = [
    { uid: "dlna:uuid:tv", name: "Salon TV", kind: "dlna", model: "Acme Box 2", ip: "10.0.0.7" },
    { uid: "dlna:uuid:yam", name: "Yamaha", kind: "musiccast", model: "Yamaha WX-021", ip: "10.0.0.8" },
  ];
  const answers = {
    sonos_discover: () => ({ zones: [] }),
    // A search lasts until the test ends it, however slow the machine.
    outputs_discover: async () => {
      await new Promise((ok) => { window.endSearch = ok; });
      return { devices, errors: { bluos: "mDNS indisponible" } };
    },
    output_play: async () => {
      await new Promise((ok) => setTimeout(ok, window.playDelay));
      if (window.playError) return { error: window.playError };
      window.device = { ...window.device, state: "playing", position: 0, ended: false };
      return {};
    },
    output_state: () => ({ ...window.device }),
    output_command: (uid, cmd) => {
      if (cmd === "pause") window.device = { ...window.device, state: "paused" };
      return {};
    },
  };
  window.elvoria = { call: async (method, ...args) => {
    window.calls.push([method, ...args]);
    return (answers[method] || (() => ({})))(...args);
  } };
</script>
<script type="module">
  import { mount } from "./speakers.js";
  import { nextIndex } from "./outputs.js";
  window.nextIndex = nextIndex;
  window.index = 0;
  window.speakers = mount(document.getElementById("bar"), {
    snapshot: () => ({ tracks: [{ id: 11 }, { id: 12 }, { id: 13 }], index: window.index, position: 12.5, repeat: window.repeat, playing: window.playing ?? true }),
    pauseLocal: () => window.hookLog.push(["pauseLocal"]),
    resumeLocal: (at) => window.hookLog.push(["resumeLocal", at]),
    onRemoteState: (s) => { window.hookLog.push(["state", s]); if (s && Number.isInteger(s.index)) window.index = s.index; },
  });
  window.ready = true;
</script></body></html>`;

const served = await serveModulePage(web, PAGE);
const base = served.base;

const failures = [];
const check = (cond, what) => { if (!cond) failures.push(what); };
const browser = await launch();
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => failures.push(`page: ${e.message}`));
  await page.goto(`${base}/test.html`);
  await page.waitForFunction(() => window.ready);
  const calls = () => page.evaluate(() => window.calls);
  const plays = async () => (await calls()).filter((c) => c[0] === "output_play");
  const hooks = () => page.evaluate(() => window.hookLog);

  // The next track after an end, for every repeat mode.
  const table = [[0, 3, "off", 1], [2, 3, "off", -1], [2, 3, "all", 0], [1, 3, "one", 1], [0, 0, "all", -1]];
  for (const [index, length, repeat, want] of table) {
    const got = await page.evaluate(([i, n, r]) => window.nextIndex(i, n, r), [index, length, repeat]);
    check(got === want, `nextIndex(${index}, ${length}, ${repeat}) = ${got}, not ${want}`);
  }

  // The picker lists the devices by family, with their model, and a family's failure.
  await page.click(".output-button");
  // While the search runs the picker says so, and does not claim that nothing was found.
  check(await page.waitForSelector(".output-refresh[disabled] .spinner", { state: "attached", timeout: 10000 }).then(() => true, () => false),
    "a spinner while searching");
  check(!(await page.isVisible(".output-empty")), "no 'nothing found' while searching");
  await page.waitForFunction(() => window.endSearch);
  await page.evaluate(() => window.endSearch());
  await page.waitForSelector(".output-entry >> text=Salon TV");
  // Families in the picker's order; a failing one shows its message under its heading.
  const sections = (await page.locator(".output-heading, .output-error").allTextContents())
    .filter((t) => !t.startsWith("Sonos"));
  check(JSON.stringify(sections) === JSON.stringify(["DLNA", "BluOS", "mDNS indisponible", "MusicCast"]),
    `family headings: ${JSON.stringify(sections)}`);
  check((await page.locator(".output-entry", { hasText: "Yamaha" }).textContent()).includes("Yamaha WX-021"), "the model is shown");
  check((await page.locator(".output-error").allTextContents()).some((t) => t.includes("mDNS indisponible")), "the failing family is named");
  check(!(await page.isVisible(".output-empty")), "no 'nothing found' beside devices");

  // Choosing a device plays the current track there from the player's position.
  await page.click(".output-entry >> text=Salon TV");
  await page.waitForFunction(() => window.calls.some((c) => c[0] === "output_play"));
  check(JSON.stringify((await plays())[0]) === JSON.stringify(["output_play", "dlna:uuid:tv", 11, 12.5]),
    `output_play from the player's place: ${JSON.stringify((await plays())[0])}`);
  check((await hooks()).some((h) => h[0] === "pauseLocal"), "the local audio is paused");
  await page.waitForFunction(() => document.querySelector(".output-name").textContent === "Salon TV");
  await page.waitForFunction(() => window.hookLog.some((h) => h[0] === "state" && h[1]?.state === "playing" && h[1].index === 0));

  // The bar's commands go to the device.
  check(await page.evaluate(() => window.speakers.command("pause")) === true, "command handled");
  check((await calls()).some((c) => c[0] === "output_command" && c[1] === "dlna:uuid:tv" && c[2] === "pause"), "pause sent");
  await page.evaluate(() => window.speakers.command("seek", 30));
  check((await calls()).some((c) => c[0] === "output_command" && c[2] === "seek" && c[3] === 30), "seek sent");

  // The end of a track plays the next one, once, even while that request is slow.
  await page.evaluate(() => { window.playDelay = 1500; window.device = { ...window.device, state: "stopped", ended: true }; });
  await page.waitForFunction(() => window.calls.filter((c) => c[0] === "output_play").length === 2);
  await page.waitForTimeout(2500);
  const chained = await plays();
  check(chained.length === 2, `one play per end: ${JSON.stringify(chained)}`);
  check(JSON.stringify(chained[1]) === JSON.stringify(["output_play", "dlna:uuid:tv", 12, 0]), `the next track: ${JSON.stringify(chained[1])}`);
  await page.evaluate(() => { window.playDelay = 0; window.device = { ...window.device, state: "stopped", ended: true }; });
  await page.waitForFunction(() => window.calls.filter((c) => c[0] === "output_play").length === 3);
  check(JSON.stringify((await plays())[2]) === JSON.stringify(["output_play", "dlna:uuid:tv", 13, 0]), "then the last one");

  // At the end of the list without repeat nothing more is played, not even once repeat
  // is switched on afterwards; the next command then wraps.
  await page.evaluate(() => { window.device = { ...window.device, state: "stopped", ended: true }; });
  await page.waitForTimeout(2500);
  check((await plays()).length === 3, "the list ends without repeat");
  await page.evaluate(() => window.speakers.command("next"));
  check((await plays()).length === 3, "next at the end without repeat does nothing");
  await page.evaluate(() => { window.repeat = "all"; });
  await page.waitForTimeout(2500);
  check((await plays()).length === 3, "an end already passed is not played on");
  await page.evaluate(() => window.speakers.command("next"));
  check(JSON.stringify((await plays()).at(-1)) === JSON.stringify(["output_play", "dlna:uuid:tv", 11, 0]), "repeat all wraps");

  // Another controller took the device: it is shown as taken over, nothing is chained, and
  // neither "play" nor choosing it again resumes their track: ours starts again.
  await page.evaluate(() => { window.device = { state: "stopped", position: 0, duration: 100, volume: 20, ended: false, taken: true }; });
  await page.waitForFunction(() => document.querySelector(".output-name").textContent.includes("reprise par une autre application"));
  const playsBefore = (await plays()).length;
  await page.click(".output-button");
  check((await page.locator(".output-entry", { hasText: "Salon TV" }).textContent()).includes("reprise par une autre application"),
    "the picker shows the device taken over");
  await page.click(".output-entry >> text=Salon TV");
  await page.waitForFunction((n) => window.calls.filter((c) => c[0] === "output_play").length === n + 1, playsBefore);
  check(JSON.stringify((await plays()).at(-1)) === JSON.stringify(["output_play", "dlna:uuid:tv", 11, 0]), `taken back: ${JSON.stringify((await plays()).at(-1))}`);
  await page.waitForFunction(() => document.querySelector(".output-name").textContent === "Salon TV");
  await page.evaluate(() => { window.device = { ...window.device, state: "stopped", ended: false, taken: true }; });
  await page.waitForFunction(() => document.querySelector(".output-name").textContent.includes("reprise"));
  await page.evaluate(() => window.speakers.command("play"));
  check(!(await calls()).some((c) => c[0] === "output_command" && c[2] === "play"), "play does not resume their track");
  check((await plays()).length === playsBefore + 2, "play starts ours again");
  await page.waitForTimeout(1500);
  check((await plays()).length === playsBefore + 2, "nothing is chained after a take-over");

  // A failure shows under the device's name in the picker, until the device answers again.
  await page.evaluate(() => { window.device = { state: "playing", position: 3, duration: 100, volume: 20, ended: false }; window.playError = "Enceinte Salon TV injoignable"; });
  await page.evaluate(() => window.speakers.play([], 0, 0));
  await page.click(".output-button");
  const failed = await page.locator(".output-entry:has-text('Salon TV') + .output-device-error").allTextContents();
  check(JSON.stringify(failed) === JSON.stringify(["Enceinte Salon TV injoignable"]), `the failure under the device: ${JSON.stringify(failed)}`);
  await page.click(".output-button");
  await page.evaluate(() => { window.playError = null; });
  await page.evaluate(() => window.speakers.play([], 0, 0));
  await page.click(".output-button");
  check(!(await page.locator(".output-device-error").count()), "gone once the device answers");
  await page.click(".output-button");

  // Back to this PC: the device is released and the page resumes where it was.
  await page.evaluate(() => { window.device = { state: "playing", position: 42, duration: 100, volume: 20, ended: false }; });
  await page.waitForFunction(() => window.hookLog.some((h) => h[0] === "state" && h[1]?.position === 42));
  await page.click(".output-button");
  await page.click(".output-entry >> text=Ce PC");
  await page.waitForFunction(() => window.calls.some((c) => c[0] === "output_release"));
  // Devices already known are not searched for again each time the picker opens.
  const searches = (await calls()).filter((c) => c[0] === "outputs_discover").length;
  check(searches === 1, `${searches} searches where the first found devices`);
  check(JSON.stringify((await calls()).find((c) => c[0] === "output_release")) === JSON.stringify(["output_release", "dlna:uuid:tv"]), "released by uid");
  const resume = (await hooks()).find((h) => h[0] === "resumeLocal");
  check(resume?.[1]?.index === 0 && resume[1].playing === true, `resumes at the device's track: ${JSON.stringify(resume)}`);
  const before = (await calls()).length;
  await page.waitForTimeout(1500);
  check(!(await calls()).slice(before).some((c) => c[0] === "output_state"), "no polling once released");

  // Moved while paused here: the device is paused, and the bar says so once it is chosen.
  await page.evaluate(() => { window.playing = false; window.device = { state: "playing", position: 0, duration: 100, volume: 20, ended: false }; });
  await page.click(".output-button");
  await page.click(".output-entry >> text=Salon TV");
  await page.waitForFunction(() => document.querySelector(".output-name").textContent === "Salon TV");
  const shown = await page.evaluate(() => window.hookLog.filter((h) => h[0] === "state").at(-1)?.[1]);
  check(shown?.state === "paused", `moved paused, the bar is told ${JSON.stringify(shown)}`);
  check((await calls()).filter((c) => c[0] === "output_command").at(-1)?.[2] === "pause", "the device is paused");
} catch (e) {
  failures.push(String(e));
} finally {
  await browser.close();
  served.close();
}
if (failures.length) {
  console.log(failures.join("\n"));
  process.exit(1);
}
console.log("ok");
