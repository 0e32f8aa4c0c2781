// The wired page against the fake Sonos household: the real program and Chromium share
// one network namespace, the fake rooms live in another. The picker sends the album to a
// room, the player bar (or the phone's sheet) drives it, the group dialog regroups and
// sets tone and volumes, the choice survives a reload, "this device" releases the room,
// and a room that stops answering shows its message. Prints one JSON report.
//   node sonos_page.mjs BASE_URL TOKEN FAKE_URL pc|phone
import { checks, launch, pairedPage, PC, PHONE, waitFor } from "./support/program.mjs";
import { pcPage } from "./support/pc_bridge.mjs";

const [base, token, fake, layout] = process.argv.slice(2);
const phone = layout === "phone";
const KITCHEN = "RINCON_A1400", BATH = "RINCON_B1400";

const house = async () => (await fetch(fake)).json();
const tell = (op) => fetch(fake, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(op) });
const callsOf = async (action, room) => (await house()).calls.filter((c) => c.action === action && (!room || c.room === room));
// Waits until the fake has recorded `action` on `room` (with `args` among its arguments).
async function reached(action, room, args = {}) {
  return waitFor(async () => (await callsOf(action, room)).find((c) => Object.entries(args).every(([k, v]) => c.args[k] === v)),
    10000, `${action} on ${room} ${JSON.stringify(args)}`);
}

const report = { layout, cases: [], errors: [] };
const c = checks();
const browser = await launch();
let page;
const rpcCalls = [];
try {
  const open = async () => {
    const p = phone ? await pairedPage(browser, base, token, PHONE, "#/albums") : await pcPage(browser, base, token, PC, {}, "#/albums");
    p.setDefaultTimeout(10000);
    p.on("request", (r) => { const m = /\/remote\/rpc\/([a-z_]+)/.exec(r.url()); if (m) rpcCalls.push(m[1]); });
    return p;
  };
  page = await open();
  // Where the player's controls are: the bar on the PC, the full player sheet on a phone.
  const controls = phone ? "#player-sheet" : ".player";
  const picker = phone ? "#sheet-speakers" : "#bar-speakers";
  const openControls = async () => {
    if (!phone || await page.isVisible("#player-sheet")) return;
    await page.tap(".player .now");
    await page.waitForSelector("#player-sheet", { state: "visible" });
  };
  const pick = async (name) => {
    await openControls();
    await page.click(`${picker} .output-button`);
    const entry = page.locator(`${picker} .output-entry`, { hasText: name }).first();
    await entry.waitFor();
    await entry.click();
  };
  const setRange = (selector, value) => page.$eval(selector, (el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);

  await c.run("the album plays here first", async () => {
    await page.locator(".card", { has: page.locator(".title", { hasText: "Alpha" }) }).first().click();
    await page.waitForSelector(".track-row[data-track-id]");
    await page.click(".actions .button.primary");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.3, null, { timeout: 20000 });
  });

  await c.run("picking a room sends the album there and the room downloads it", async () => {
    await tell({ op: "clear" });
    await pick("Kitchen");
    const add = await reached("AddMultipleURIsToQueue", KITCHEN);
    if (add.args.NumberOfURIs !== "3") throw new Error(`queue batch of ${add.args.NumberOfURIs}`);
    const room = (await house()).rooms[KITCHEN];
    if (room.queue.length !== 3) throw new Error(`queue of ${room.queue.length}`);
    await waitFor(async () => (await house()).media.some((m) => m.uri === room.queue[0] && m.status === 206 && m.bytes > 0), 15000, "the room's download of the first track");
    await page.waitForFunction(() => document.getElementById("audio").paused);
    await page.waitForFunction((p) => document.querySelector(`${p} .output-name`)?.textContent.includes("Kitchen"), picker);
  });

  await c.run("pause, play, next, seek and volume reach the room", async () => {
    await openControls();
    await waitFor(async () => (await house()).rooms[KITCHEN].state === "PLAYING", 10000, "the room playing");
    await page.waitForSelector(`${controls} button[aria-label="Pause"]`);
    await page.click(`${controls} button[aria-label="Pause"]`);
    await reached("Pause", KITCHEN);
    await page.waitForSelector(`${controls} button[aria-label="Lecture"]`);
    await page.click(`${controls} button[aria-label="Lecture"]`);
    await reached("Play", KITCHEN);
    await page.click(`${controls} button[aria-label="Suivant"]`);
    await reached("Next", KITCHEN);
    // Half way through a 20-second track.
    await setRange(phone ? ".sheet-seek input" : ".player input[type=range][aria-label=Lecture]", 500);
    await reached("Seek", KITCHEN, { Unit: "REL_TIME", Target: "0:00:10" });
    await setRange(phone ? ".sheet-volume input" : ".player input[type=range][aria-label=Volume]", 35);
    await reached("SetGroupVolume", KITCHEN, { DesiredVolume: "35" });
  });

  await c.run("the group dialog ticks rooms, sets tone and member volumes", async () => {
    await openControls();
    await page.click(`${picker} .output-group`);
    const bath = page.locator(".group-room", { hasText: "Bath" }).locator("input");
    await bath.waitFor();
    await bath.check();
    await waitFor(async () => (await house()).rooms[BATH].coordinator === KITCHEN, 10000, "Bath joining Kitchen");
    const member = page.locator(".group-member", { hasText: "Kitchen" }).first();
    await waitFor(async () => (await page.locator(".group-member").count()) === 2, 10000, "a row per member");
    await member.locator("summary").click();
    await member.locator("label", { hasText: "Graves" }).locator("input").evaluate((el) => { el.value = "4"; el.dispatchEvent(new Event("change")); });
    await reached("SetBass", KITCHEN, { DesiredBass: "4" });
    await member.locator("label", { hasText: "Aigus" }).locator("input").evaluate((el) => { el.value = "-3"; el.dispatchEvent(new Event("change")); });
    await reached("SetTreble", KITCHEN, { DesiredTreble: "-3" });
    await member.locator("label", { hasText: "Loudness" }).locator("input").click();
    await reached("SetLoudness", KITCHEN, { DesiredLoudness: "0" });
    const bathRow = page.locator(".group-member", { hasText: "Bath" }).first();
    await bathRow.locator(":scope > input.slider").evaluate((el) => { el.value = "12"; el.dispatchEvent(new Event("change")); });
    await reached("SetVolume", BATH, { DesiredVolume: "12" });
    await page.click(".group-dialog .actions .button");
  });

  await c.run("the picker remembers the room after a reload", async () => {
    const plays = (await callsOf("AddMultipleURIsToQueue", KITCHEN)).length;
    await page.reload();
    await page.waitForSelector("#app[data-state=ready]", { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector(".output-name")?.textContent.includes("Kitchen"), null, { timeout: 15000 });
    await page.waitForTimeout(1500);
    if ((await callsOf("AddMultipleURIsToQueue", KITCHEN)).length !== plays) throw new Error("the reload wrote the queue again");
  });

  await c.run("back to this device releases the room", async () => {
    const pauses = (await callsOf("Pause", KITCHEN)).length;
    const local = phone ? "Ce téléphone" : "Ce PC";
    await pick(local);
    await waitFor(() => rpcCalls.includes("sonos_release"), 10000, "sonos_release");
    await waitFor(async () => (await callsOf("Pause", KITCHEN)).length > pauses, 10000, "the room paused");
    await page.waitForFunction((p) => document.querySelector(`${p} .output-name`)?.textContent.length > 0 &&
      !document.querySelector(`${p} .output-name`).textContent.includes("Kitchen"), picker);
  });

  await c.run("a room that stops answering shows a clear message", async () => {
    await pick("Kitchen");
    await waitFor(() => rpcCalls.filter((m) => m === "sonos_play").length >= 2, 10000, "the second play");
    await tell({ op: "vanish", room: KITCHEN, action: "GetPositionInfo", after: 0, mode: "drop" });
    const toast = page.locator(".toast.error .text", { hasText: "injoignable" }).first();
    await toast.waitFor({ timeout: 15000 });
    report.message = await toast.textContent();
  });
} catch (err) {
  report.errors.push(String(err.message || err).split("\n")[0]);
} finally {
  if (page?.errors?.length) report.errors.push(...page.errors);
  await browser.close();
}
report.cases = [...c.passed.map((name) => ({ name, ok: true })), ...c.failures.map((f) => ({ name: f, ok: false }))];
console.log(`\n${JSON.stringify(report)}`);
