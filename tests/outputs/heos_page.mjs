// The page's HEOS rows and grouping dialog in Chromium, with the program's bridge replaced
// by a recorder that answers like the output methods. Exits non-zero and prints what went
// wrong.
//   node heos_page.mjs WEB_DIR
import { serveModulePage } from "../e2e/support/module_page.mjs";
import { launch } from "../e2e/support/program.mjs";
const web = process.argv[2];

const PAGE = `<!doctype html><html lang="fr"><body>
<div id="bar"></div><div id="toasts"></div><div id="menu" hidden></div>
<script>
  window.calls = [];
  // Players 5 and 7 grouped under 5, 9 alone; set_group regroups as the device would.
  window.players = [
    { uid: "heos:9", name: "Bureau", group: "heos:9" },
    { uid: "heos:7", name: "Cuisine", group: "heos:5" },
    { uid: "heos:5", name: "Salon", group: "heos:5" },
  ];
  const volume = { "heos:5": 30, "heos:7": 40, "heos:9": 50 };
  const devices = () => {
    const led = window.players.filter((p) => p.group === "heos:5").sort((a, b) => (b.uid === "heos:5") - (a.uid === "heos:5"));
    const out = [{ uid: "heos:5", name: led.length > 1 ? "Salon + " + led.filter((p) => p.uid !== "heos:5").map((p) => p.name).join(" + ") : "Salon",
                   kind: "heos", model: "HEOS 7", ip: "10.0.0.5", groups: true, members: led.map((p) => p.name) }];
    if (!window.players.some((p) => p.uid === "heos:9" && p.group === "heos:5"))
      out.push({ uid: "heos:9", name: "Bureau", kind: "heos", model: "HEOS 1", ip: "10.0.0.9", groups: true, members: ["Bureau"] });
    return out;
  };
  const answers = {
    sonos_discover: () => ({ zones: [] }),
    outputs_discover: () => ({ devices: devices(), errors: {} }),
    output_state: () => ({ state: "stopped", position: 0, duration: 0, volume: 30, ended: false }),
    output_players: () => ({ players: window.players }),
    output_volumes: (uid) => {
      const members = window.players.filter((p) => p.group === uid).map((p) => ({ uid: p.uid, name: p.name, volume: volume[p.uid] }));
      return { group: Math.max(...members.map((m) => m.volume)), members };
    },
    output_set_group: (uid, members) => {
      for (const p of window.players) p.group = members.includes(p.uid) ? uid : p.uid;
      return { devices: devices() };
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
    snapshot: () => ({ tracks: [], index: -1, position: 0, repeat: "off", playing: false }),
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

  // The picker shows a HEOS group with its rooms, a lone player with its model.
  await page.click(".output-button");
  await page.waitForSelector(".output-entry >> text=Bureau");
  const group = await page.locator(".output-entry", { hasText: "Salon + Cuisine" }).textContent();
  check(group.includes("Salon, Cuisine"), `the group's rooms: ${group}`);
  check((await page.locator(".output-entry", { hasText: "Bureau" }).textContent()).includes("HEOS 1"), "a lone player shows its model");
  check((await page.locator(".output-heading").allTextContents()).some((t) => t.startsWith("HEOS")), "a HEOS heading");
  check(!(await page.isVisible(".output-group")), "no group button before a HEOS device is chosen");

  // Chosen, the group offers its dialog: rooms ticked by group, one slider per member.
  await page.click(".output-entry >> text=Salon + Cuisine");
  await page.waitForSelector(".output-group:not([hidden])");
  await page.click(".output-group");
  await page.waitForSelector(".group-dialog .group-member");
  const ticks = await page.$$eval(".group-room", (rows) => rows.map((r) => [r.textContent.trim(), r.querySelector("input").checked, r.querySelector("input").disabled]));
  check(JSON.stringify(ticks) === JSON.stringify([["Bureau", false, false], ["Cuisine", true, false], ["Salon", true, true]]), `rooms: ${JSON.stringify(ticks)}`);
  const members = await page.$$eval(".group-member", (rows) => rows.map((r) => [r.querySelector("span").textContent, r.querySelector("input").value]));
  check(JSON.stringify(members) === JSON.stringify([["Cuisine", "40"], ["Salon", "30"]]), `member volumes: ${JSON.stringify(members)}`);

  // A member's slider sets that member's volume through the group's device.
  await page.$eval('.group-member input[aria-label="Volume Cuisine"]', (el) => { el.value = "65"; el.dispatchEvent(new Event("change")); });
  await page.waitForFunction(() => window.calls.some((c) => c[0] === "output_set_member_volume"));
  check(JSON.stringify((await calls()).find((c) => c[0] === "output_set_member_volume")) === JSON.stringify(["output_set_member_volume", "heos:5", "heos:7", 65]), "member volume call");
  await page.$eval(".group-volume input", (el) => { el.value = "12"; el.dispatchEvent(new Event("change")); });
  await page.waitForFunction(() => window.calls.some((c) => c[0] === "output_command" && c[2] === "volume"));
  check(JSON.stringify((await calls()).find((c) => c[0] === "output_command" && c[2] === "volume")) === JSON.stringify(["output_command", "heos:5", "volume", 12]), "group volume call");

  // Ticking a room regroups with the leader first and renames the bar.
  await page.click(".group-room:has-text('Bureau') input");
  await page.waitForFunction(() => window.calls.some((c) => c[0] === "output_set_group"));
  check(JSON.stringify((await calls()).find((c) => c[0] === "output_set_group")) === JSON.stringify(["output_set_group", "heos:5", ["heos:9", "heos:7", "heos:5"]]), "set_group call");
  await page.waitForFunction(() => document.querySelector(".output-name").textContent.includes("Bureau"));
  await page.waitForFunction(() => document.querySelectorAll(".group-member").length === 3);
  await page.click(".group-dialog .actions button");
  check(!(await page.isVisible(".group-dialog")), "the dialog closes");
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
