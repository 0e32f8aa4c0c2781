// The speaker picker module in Chromium, with the program's bridge replaced by a recorder
// that answers like the sonos_* methods. Exits non-zero and prints what went wrong.
//   node speakers_page.mjs WEB_DIR
import { serveModulePage } from "../e2e/support/module_page.mjs";
import { launch } from "../e2e/support/program.mjs";
const web = process.argv[2];

const PAGE = `<!doctype html><html lang="fr"><body>
<div id="bar"></div><div id="toasts"></div><div id="menu" hidden></div>
<script>
  window.calls = [];
  window.hookLog = [];
  const zones = [{ uid: "RINCON_A", name: "Kitchen + 1", ip: "10.0.0.2", members: ["Bath", "Kitchen"] },
                 { uid: "RINCON_C", name: "Attic", ip: "10.0.0.4", members: ["Attic"] }];
  const players = [{ uid: "RINCON_C", name: "Attic", group: "RINCON_C" },
                   { uid: "RINCON_B", name: "Bath", group: "RINCON_A" },
                   { uid: "RINCON_A", name: "Kitchen", group: "RINCON_A" }];
  const answers = {
    sonos_discover: () => ({ zones }),
    sonos_play: () => ({ unmuted: [] }),
    sonos_state: () => ({ state: "playing", position: 42, duration: 200, index: 3, ours: true, volume: 30 }),
    sonos_players: () => ({ players }),
    sonos_volumes: () => ({ group: 30, members: [{ uid: "RINCON_A", name: "Kitchen", volume: 30 },
                                                 { uid: "RINCON_B", name: "Bath", volume: 25 }] }),
    sonos_eq: () => ({ members: [{ uid: "RINCON_A", name: "Kitchen", bass: 0, treble: 0, loudness: true },
                                 { uid: "RINCON_B", name: "Bath", bass: 2, treble: -1, loudness: false }] }),
    sonos_set_group: (coordinator, uids) => {
      for (const p of players) p.group = uids.includes(p.uid) ? coordinator : p.uid;
      return { zones };
    },
  };
  window.elvoria = { call: async (method, ...args) => {
    window.calls.push([method, ...args]);
    return (answers[method] || (() => ({})))(...args);
  } };
</script>
<script type="module">
  import { mount } from "./speakers.js";
  window.speakers = mount(document.getElementById("bar"), {
    snapshot: () => ({ tracks: [{ id: 11 }, { id: 12 }, { id: 13 }], index: 1, position: 12.5, repeat: "all", playing: true }),
    pauseLocal: () => window.hookLog.push(["pauseLocal"]),
    resumeLocal: (at) => window.hookLog.push(["resumeLocal", at]),
    onRemoteState: (s) => window.hookLog.push(["state", s]),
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
  const hooks = () => page.evaluate(() => window.hookLog);
  check((await page.textContent(".output-name")) === "Ce PC", "starts on this PC");

  // Choosing a zone moves the local queue there from its position.
  await page.click(".output-button");
  await page.waitForSelector(".output-entry >> text=Kitchen + 1");
  await page.click(".output-entry >> text=Kitchen + 1");
  await page.waitForFunction(() => window.hookLog.some((h) => h[0] === "state" && h[1]));
  const play = (await calls()).find((c) => c[0] === "sonos_play");
  check(JSON.stringify(play) === JSON.stringify(["sonos_play", "RINCON_A", [11, 12, 13], 1, 12.5, "all"]),
    `sonos_play as the queue stood: ${JSON.stringify(play)}`);
  check((await hooks()).some((h) => h[0] === "pauseLocal"), "the local audio is paused");
  check((await page.textContent(".output-name")) === "Kitchen + 1", "the bar names the zone");
  check(await page.isVisible(".output-group"), "a group button beside the picker");

  // The bar's commands go to the zone.
  const took = await page.evaluate(() => window.speakers.command("next"));
  check(took === true, "command handled on Sonos");
  check((await calls()).some((c) => c[0] === "sonos_command" && c[1] === "RINCON_A" && c[2] === "next"), "next sent");

  // Grouping: ticking Attic asks for the three rooms at once.
  await page.click(".output-group");
  await page.waitForSelector(".group-room");
  await page.locator(".group-room", { hasText: "Attic" }).locator("input").click();
  await page.waitForFunction(() => window.calls.some((c) => c[0] === "sonos_set_group"));
  const group = (await calls()).find((c) => c[0] === "sonos_set_group");
  check(JSON.stringify(group?.[2]?.slice().sort()) === JSON.stringify(["RINCON_A", "RINCON_B", "RINCON_C"]),
    `set_group with the ticked rooms: ${JSON.stringify(group)}`);
  check((await page.locator(".group-member > input.slider").count()) === 2, "one volume slider per member");
  await page.click(".group-dialog .actions .button");

  // Back to this PC: the speaker is paused and released, the page resumes where it played.
  await page.click(".output-button");
  await page.click(".output-entry >> text=Ce PC");
  await page.waitForFunction(() => window.calls.some((c) => c[0] === "sonos_release"));
  const resume = (await hooks()).find((h) => h[0] === "resumeLocal");
  check(JSON.stringify(resume?.[1]) === JSON.stringify({ index: 3, position: 42, playing: true }),
    `resumes at the speaker's position: ${JSON.stringify(resume)}`);
  check((await hooks()).at(-1)?.[0] === "state" && (await hooks()).at(-1)[1] === null, "the bar is told Sonos is gone");

  // The last choice is remembered without moving playback.
  await page.click(".output-button");
  await page.click(".output-entry >> text=Attic");
  await page.waitForFunction(() => window.calls.filter((c) => c[0] === "sonos_play").length === 2);
  await page.reload();
  await page.waitForFunction(() => window.ready);
  await page.waitForFunction(() => document.querySelector(".output-name")?.textContent === "Attic", null, { timeout: 10000 })
    .catch(() => failures.push("the remembered zone is chosen again"));
  check(!(await calls()).some((c) => c[0] === "sonos_play"), "no play after a reload");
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
