// The PC page against the real program with a fake Chromecast and shairport-sync on the
// network. The picker lists both under their family; the album moves to the Chromecast
// while it plays, the bar drives the device's media session, the page chains the next
// track when the device finishes one, and "this device" stops it; then the same on the
// AirPlay receiver, judged by the PCM it writes. As the PC window shows it (the bar) or
// as a paired phone does (the full player sheet). Prints one JSON report.
//   node cast_airplay_page.mjs SETUP_JSON   (written by cast_airplay_page_test.cpp)
import { readFileSync } from "node:fs";
import { checks, launch, pairedPage, pairToken, PC, PHONE, waitFor } from "./support/program.mjs";
import { pcPage } from "./support/pc_bridge.mjs";

const setup = JSON.parse(readFileSync(process.argv[2], "utf8"));
const phone = setup.layout === "phone";
const RATE = 44100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The fake Chromecast logs "DESTINATION TYPE PAYLOAD" for every message it is sent and
// "fetched URL BYTES" for every download it made.
function castLines() {
  try { return readFileSync(setup.cast.log, "utf8").split("\n"); } catch { return []; }
}
const told = (type) => castLines().map((l) => /^(\S+) ([A-Z_]+) (\{.*\})$/.exec(l))
  .filter((m) => m && m[2] === type).map((m) => JSON.parse(m[3]));
const fetched = () => castLines().map((l) => /^fetched (\S+) (\d+)$/.exec(l)).filter(Boolean)
  .map((m) => ({ url: m[1], bytes: Number(m[2]) }));

// What shairport-sync played from byte `from` of its output on: seconds of sound (frames
// near one above the noise floor), their pitch from the left channel's zero crossings,
// and the loudest sample. The receiver's volume may be low, so a crossing counts anywhere
// in a stretch of sound, not only between loud samples.
function heard(from = 0) {
  let pcm;
  try { pcm = readFileSync(setup.airplay.pcm); } catch { return { end: 0, seconds: 0, pitch: 0, peak: 0 }; }
  const FLOOR = 100, STRETCH = 200;
  let sound = 0, crossings = 0, last = 0, lastLoud = -Infinity, peak = 0;
  for (let i = from - (from % 4), n = 0; i + 4 <= pcm.length; i += 4, n++) {
    const l = pcm.readInt16LE(i);
    if (Math.abs(l) >= FLOOR) lastLoud = n;
    peak = Math.max(peak, Math.abs(l));
    if (n - lastLoud < STRETCH) {
      sound += 1;
      if ((last < 0) !== (l < 0)) crossings += 1;
    }
    last = l;
  }
  return { end: pcm.length - (pcm.length % 4), seconds: sound / RATE, pitch: sound ? crossings / 2 / (sound / RATE) : 0, peak };
}
// Waits until no more sound has come from byte `from` on for a second (at most 10 s): the
// receiver writes what it still held at its own pace, slower on a loaded machine.
async function untilSilent(from) {
  const until = Date.now() + 10000;
  let last = heard(from).seconds, since = Date.now();
  while (Date.now() - since < 1000 && Date.now() < until) {
    await sleep(200);
    const now = heard(from).seconds;
    if (now !== last) { last = now; since = Date.now(); }
  }
}
const near = (value, want, tolerance) => Math.abs(value - want) <= tolerance;
const seconds = (text) => text.split(":").reduce((s, f) => s * 60 + Number(f), 0);

const report = { layout: setup.layout, cases: [], errors: [], measured: {} };
const c = checks();
const browser = await launch();
let page;
const rpc = [];
try {
  const token = await pairToken(setup.base, setup.code);
  page = phone ? await pairedPage(browser, setup.base, token, PHONE, "#/albums") : await pcPage(browser, setup.base, token, PC, {}, "#/albums");
  page.setDefaultTimeout(10000);
  page.on("response", async (res) => {
    const m = /\/remote\/rpc\/(outputs?_\w+)/.exec(res.url());
    if (!m) return;
    const body = await res.json().catch(() => null);
    rpc.push({ method: m[1], args: JSON.parse(res.request().postData() || "[]"), body });
  });
  const calls = (method) => rpc.filter((r) => r.method === method);
  // Where the controls are: the bar on the PC, the full player sheet on a phone.
  const picker = phone ? "#sheet-speakers" : "#bar-speakers";
  const controls = phone ? "#player-sheet" : ".player";
  const seekRange = phone ? "#player-sheet .sheet-seek input" : ".player input[type=range][aria-label=Lecture]";
  const volumeRange = phone ? "#player-sheet .sheet-volume input" : ".player input[type=range][aria-label=Volume]";
  const here = phone ? "Ce téléphone" : "Ce PC";
  const openControls = async () => {
    if (!phone || await page.isVisible("#player-sheet")) return;
    await page.tap(".player .now");
    await page.waitForSelector("#player-sheet", { state: "visible" });
  };
  const closeControls = async () => {
    if (phone && await page.isVisible("#player-sheet")) await page.click('#player-sheet .sheet-head button[aria-label="Fermer"]');
  };
  const openPicker = async () => {
    await openControls();
    if (await page.isVisible(`${picker} .output-panel`)) return;
    await page.click(`${picker} .output-button`);
    await page.waitForSelector(`${picker} .output-panel`, { state: "visible" });
  };
  const pick = async (name) => {
    await openPicker();
    const entry = page.locator(`${picker} .output-entry`, { hasText: name }).first();
    await entry.waitFor();
    await entry.click();
  };
  const shownName = () => page.textContent(`${picker} .output-name`);
  const nowTitle = () => page.textContent(".player .now .name");
  const elapsed = async () => seconds(await page.textContent(`${controls} ${phone ? ".sheet-seek" : ".seek"} time`));
  const barButton = async (label) => {
    await openControls();
    return page.waitForSelector(`${controls} ${phone ? ".sheet-transport" : ".buttons"} button[aria-label="${label}"]`);
  };
  const setRange = (selector, value) => page.$eval(selector, (el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);
  const audio = (what) => page.evaluate((w) => document.getElementById("audio")[w], what);
  const ids = {};
  let castUid = "", airplayUid = "";

  await c.run("both devices are listed under their family, with their names", async () => {
    // Discovery runs when the picker opens; the receiver may announce itself a moment later.
    let rows = [];
    for (let round = 0; round < 4; round++) {
      await openPicker();
      // The search shows itself meanwhile: a spinner, and no "nothing found".
      if (!(await page.$(`${picker} .output-refresh[disabled] .spinner`))) throw new Error("no spinner while searching");
      if (await page.$(`${picker} .output-empty`)) throw new Error("'nothing found' while searching");
      await page.waitForSelector(`${picker} .output-refresh:not([disabled])`, { timeout: 30000 });
      rows = await page.$$eval(`${picker} .output-panel > *`, (els) => els.map((el) => ({
        heading: el.classList.contains("output-heading") ? el.firstChild?.textContent ?? "" : null,
        name: el.classList.contains("output-entry") ? el.firstChild?.textContent ?? "" : null,
        model: el.querySelector(".output-model")?.textContent.trim() ?? "",
        kind: el.dataset?.outputKind ?? "",
        text: el.textContent,
      })));
      const names = rows.map((r) => r.name);
      report.measured.rounds = round + 1;
      if (names.includes(setup.cast.name) && names.includes(setup.airplay.name)) break;
      await page.click(`${picker} .output-refresh`);
      await page.waitForSelector(`${picker} .output-refresh[disabled]`);
    }
    let family = "";
    const under = {};
    for (const r of rows) {
      if (r.heading !== null) family = r.heading;
      else if (r.name) under[r.name] = { family, model: r.model, kind: r.kind };
    }
    const cast = under[setup.cast.name], air = under[setup.airplay.name];
    if (!cast || cast.family !== "Chromecast" || cast.kind !== "chromecast") throw new Error(`Chromecast entry ${JSON.stringify(cast)} in ${JSON.stringify(rows)}`);
    if (cast.model !== setup.cast.model) throw new Error(`Chromecast model "${cast.model}"`);
    if (!air || air.family !== "AirPlay" || air.kind !== "airplay") throw new Error(`AirPlay entry ${JSON.stringify(air)} in ${JSON.stringify(rows)}`);
    await page.keyboard.press("Escape");
    await closeControls();
  });

  await c.run("the album plays here first", async () => {
    await page.locator(".card", { has: page.locator(".title", { hasText: "Ondes" }) }).first().click();
    await page.waitForSelector(".track-row[data-track-id]");
    const rows = await page.$$eval(".track-row[data-track-id]", (els) => els.map((el) => [el.dataset.trackId, el.textContent]));
    for (const title of setup.titles) {
      const row = rows.find(([, text]) => text.includes(title));
      if (!row) throw new Error(`no row for ${title}`);
      ids[title] = Number(row[0]);
    }
    await page.click(".actions .button.primary");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.5, null, { timeout: 20000 });
  });

  await c.run("picking the Chromecast sends it the playing track by its tokenised address", async () => {
    const title = await nowTitle();
    await pick(setup.cast.name);
    const load = (await waitFor(() => told("LOAD")[0], 15000, "the LOAD"));
    const url = load.media.contentId;
    const form = new RegExp(`^http://${setup.program_ip.replace(/\./g, "\\.")}:${setup.media_port}/m/[A-Za-z0-9_-]{8,}/track/${ids[title]}\\.flac$`);
    if (!form.test(url)) throw new Error(`LOAD of ${url} for ${title} (${ids[title]})`);
    if (load.media.contentType !== "audio/flac") throw new Error(`content type ${load.media.contentType}`);
    if (load.media.metadata?.title !== title) throw new Error(`metadata ${JSON.stringify(load.media.metadata)}`);
    // Moved from where it was playing here.
    const here = await audio("currentTime");
    if (!(load.currentTime > 0.4 && load.currentTime <= here + 0.1)) throw new Error(`start time ${load.currentTime}, here ${here}`);
    const got = await waitFor(() => fetched().find((f) => f.url === url), 15000, "the download");
    if (!(got.bytes > 20000)) throw new Error(`downloaded ${got.bytes} bytes`);
    // The device has the track before the program answers the page.
    castUid = (await waitFor(() => calls("output_play")[0], 15000, "output_play's answer")).args[0];
    if (castUid !== "cast:e1v0") throw new Error(`played on ${castUid}`);
    await page.waitForFunction(() => document.getElementById("audio").paused);
    if ((await shownName()) !== setup.cast.name) throw new Error(`the bar shows ${await shownName()}`);
    report.measured.cast_start = load.currentTime;
  });

  await c.run("the bar shows the device's position and volume and drives its session", async () => {
    // The page's own audio is paused: a position that moves on is the device's.
    const here = await audio("currentTime");
    await waitFor(async () => (await elapsed()) >= Math.floor(here) + 2, 10000, "the device's position in the bar");
    await openControls();
    await page.waitForFunction((sel) => document.querySelector(sel).value === "50", volumeRange);
    await (await barButton("Pause")).click();
    await waitFor(() => told("PAUSE").length === 1, 5000, "PAUSE");
    await barButton("Lecture");
    // Three quarters of the device's track length.
    await setRange(seekRange, 750);
    const seek = await waitFor(() => told("SEEK")[0], 5000, "SEEK");
    if (!near(seek.currentTime, 0.75 * setup.cast_seconds, 0.05)) throw new Error(`seek to ${seek.currentTime}`);
    // The bar learns the new place from the device's next report, then holds it while paused.
    const sought = Math.floor(0.75 * setup.cast_seconds);
    await waitFor(async () => (await elapsed()) === sought, 10000, `the bar at ${sought} s`).catch(() => {});
    await sleep(1500);
    const shown = await elapsed();
    if (shown !== sought) throw new Error(`paused after the seek, the bar shows ${shown} s`);
    await setRange(volumeRange, 35);
    const volume = await waitFor(() => told("SET_VOLUME").at(-1), 5000, "SET_VOLUME");
    if (!near(volume.volume.level, 0.35, 1e-9)) throw new Error(`volume level ${volume.volume.level}`);
    await (await barButton("Lecture")).click();
    await waitFor(() => told("PLAY").length === 1, 5000, "PLAY");
  });

  await c.run("when the Chromecast finishes a track the page sends it the next one", async () => {
    const first = told("LOAD")[0].media.contentId;
    const id = Number(/\/track\/(\d+)\./.exec(first)[1]);
    const order = setup.titles.map((t) => ids[t]);
    const nextId = order[order.indexOf(id) + 1];
    const load = await waitFor(() => told("LOAD")[1], 15000, "the second LOAD");
    if (!load.media.contentId.endsWith(`/track/${nextId}.flac`)) throw new Error(`then ${load.media.contentId}`);
    if (load.currentTime) throw new Error(`the next track starts at ${load.currentTime}`);
    await waitFor(() => fetched().some((f) => f.url === load.media.contentId), 10000, "its download");
    const title = setup.titles[order.indexOf(nextId)];
    await page.waitForFunction((t) => document.querySelector(".player .now .name").textContent === t, title);
    if (!(await audio("paused"))) throw new Error("the page's own audio plays too");
  });

  await c.run("back to this device stops the Chromecast and plays here", async () => {
    await pick(here);
    await waitFor(() => told("STOP").length === 1, 10000, "STOP");
    await waitFor(() => calls("output_release").some((r) => r.args[0] === castUid), 5000, "output_release");
    await page.waitForFunction(() => !document.getElementById("audio").paused && document.getElementById("audio").currentTime > 0);
    if ((await shownName()) !== here) throw new Error(`the bar shows ${await shownName()}`);
    if (told("LOAD").length !== 2) throw new Error(`${told("LOAD").length} loads`);
  });

  await c.run("the AirPlay receiver plays the tone, pauses in silence, resumes and chains the next track", async () => {
    const title = await nowTitle();
    const order = setup.titles.map((t) => ids[t]);
    const at = order.indexOf(ids[title]);
    const mark = heard().end;
    const playsBefore = calls("output_play").length;
    await pick(setup.airplay.name);
    const play = await waitFor(() => calls("output_play")[playsBefore], 15000, "output_play");
    airplayUid = play.args[0];
    if (!airplayUid.startsWith("airplay:") || play.args[1] !== ids[title]) throw new Error(`output_play ${JSON.stringify(play.args)}`);
    if (play.body?.error) throw new Error(play.body.error);
    const start = Number(play.args[2]) || 0;
    await waitFor(() => heard(mark).seconds > 0.5, 15000, "sound from the receiver");
    const first = heard(mark);
    report.measured.airplay_first = { mark, ...first };
    if (!near(first.pitch, setup.pitches[at], setup.pitches[at] * 0.03)) throw new Error(`pitch ${first.pitch}`);
    // Full volume from the bar: the receiver plays louder at once.
    const quiet = heard().end;
    await setRange(volumeRange, 100);
    await waitFor(() => heard(quiet).peak > 20000, 5000, `full volume (peak ${first.peak} before)`);
    await (await barButton("Pause")).click();
    await barButton("Lecture");
    // What the receiver still holds when paused is dropped, then nothing more comes.
    await untilSilent(mark);
    const paused = heard(mark).seconds;
    await sleep(2000);
    const still = heard(mark).seconds;
    if (still - paused > 0.02) throw new Error(`${still - paused} s of sound while paused`);
    await (await barButton("Lecture")).click();
    await waitFor(() => heard(mark).seconds > still + 0.3, 10000, "sound after resuming");
    // The track runs out on the receiver and the page sends the next one.
    const next = await waitFor(() => calls("output_play")[playsBefore + 1], 20000, "the next output_play");
    if (next.args[0] !== airplayUid || next.args[1] !== order[at + 1]) throw new Error(`then ${JSON.stringify(next.args)}`);
    const whole = heard(mark);
    report.measured.airplay = { start, length: setup.lengths?.[at], heard_before_pause: paused, heard_track: whole.seconds };
    await page.waitForFunction((t) => document.querySelector(".player .now .name").textContent === t, setup.titles[at + 1]);
    const nextMark = heard().end;
    await waitFor(() => heard(nextMark).seconds > 0.5, 15000, "the next track's sound");
    const second = heard(nextMark);
    if (!near(second.pitch, setup.pitches[at + 1], setup.pitches[at + 1] * 0.03)) throw new Error(`next pitch ${second.pitch}`);
    if (!(await audio("paused"))) throw new Error("the page's own audio plays too");
  });

  await c.run("back to this device stops the AirPlay receiver", async () => {
    const mark = heard().end;
    await pick(here);
    await waitFor(() => calls("output_release").some((r) => r.args[0] === airplayUid), 10000, "output_release");
    // The receiver drops what it holds; the track itself had seconds left.
    await untilSilent(mark);
    const stopped = heard(mark).seconds;
    await sleep(2000);
    const later = heard(mark).seconds;
    if (later - stopped > 0.02) throw new Error(`${later - stopped} s of sound after the release`);
    if ((await shownName()) !== here) throw new Error(`the bar shows ${await shownName()}`);
  });
} catch (err) {
  report.errors.push(String(err.message || err).split("\n")[0]);
} finally {
  if (page?.errors?.length) report.errors.push(...page.errors);
  report.rpc = rpc.map((r) => `${r.method} ${JSON.stringify(r.args)} -> ${JSON.stringify(r.body)}`);
  await browser.close();
}
report.cases = [...c.passed.map((name) => ({ name, ok: true })), ...c.failures.map((f) => ({ name: f, ok: false }))];
console.log(`\n${JSON.stringify(report)}`);
