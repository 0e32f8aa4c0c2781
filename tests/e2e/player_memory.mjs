// What the player remembers and shows from the start: the stored volume, muting, and
// the queue with the track and position across a reload, also when the program has
// since drawn new media addresses.
import { audioTime, LONG, PC, PHONE, playAlbum, run, seekDone, until, drawnAtScroll } from "./player_lib.mjs";

const queueNames = (page, scope = "#panel-body") => page.$$eval(`${scope} .queue-item`, (rows) =>
  rows.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top).map((r) => r.querySelector(".name").textContent));

await run(async ({ open, test }) => {
  const pc = await open(PC);
  await test("the volume slider shows the stored volume before anything plays", async () => {
    const shown = await pc.inputValue(".player input[aria-label=Volume]");
    const volume = await pc.evaluate(() => document.getElementById("audio").volume);
    return [shown === "35" && Math.abs(volume - 0.35) < 0.001, { shown, volume }];
  });

  await test("the mute button mutes, says so, and gives the sound back", async () => {
    const button = pc.locator(".player button[aria-label=\"Couper le son\"]");
    await button.click();
    const muted = await pc.evaluate(() => document.getElementById("audio").muted);
    const label = await pc.locator(".player button[aria-label=\"Rétablir le son\"]").count();
    await pc.click(".player button[aria-label=\"Rétablir le son\"]");
    const back = await pc.evaluate(() => document.getElementById("audio").muted);
    const slider = await pc.inputValue(".player input[aria-label=Volume]");
    return [muted && label === 1 && !back && slider === "35", { muted, label, back, slider }];
  });

  await test("the queue, the track and its position come back paused after a reload", async () => {
    await playAlbum(pc, "Alpha");
    await pc.click(".player [aria-label=Suivant]");
    await pc.waitForFunction(() => document.querySelector(".player .now .name")?.textContent === "Alpha 2");
    await pc.locator(".player .seek input").fill("500");
    await seekDone(pc);
    const at = await audioTime(pc);
    await pc.reload();
    await pc.waitForSelector("#app[data-state=ready]");
    // The position is put back when the track's metadata has come.
    await until(pc, () => document.getElementById("audio").readyState >= 1 && document.getElementById("audio").currentTime > 0, null, 10000);
    const title = await pc.textContent(".player .now .name");
    const state = await pc.evaluate(() => ({ paused: document.getElementById("audio").paused, time: document.getElementById("audio").currentTime }));
    await pc.click(".player [aria-label=\"File d'attente\"]");
    await pc.waitForSelector("#panel-body .queue-item");
    const queue = await queueNames(pc);
    const current = await pc.textContent("#panel-body .queue-item.current .name");
    await pc.click(".player .main-button");
    await pc.waitForFunction((t) => document.getElementById("audio").currentTime > t + 0.3, state.time, { timeout: 10000 });
    const resumed = await audioTime(pc);
    const ok = title === "Alpha 2" && state.paused && Math.abs(state.time - at) < 1.5 && current === "Alpha 2" &&
      JSON.stringify(queue) === JSON.stringify(["Alpha 1", "Alpha 2", "Alpha 3", "Alpha 4"]) && resumed > at;
    return [ok, { title, at, state, queue, current, resumed }];
  });

  await test("a queue changed just before the page goes away is kept", async () => {
    await pc.click(".player [aria-label=\"File d'attente\"]");
    await pc.waitForSelector("#panel-body .queue-item");
    await pc.locator("#panel-body .queue-item", { has: pc.locator(".name", { hasText: "Alpha 4" }) }).locator(".queue-handle").focus();
    await pc.keyboard.press("ArrowUp");
    await pc.reload();
    await pc.waitForSelector("#app[data-state=ready]");
    await pc.waitForFunction(() => document.querySelector(".player .now .name")?.textContent === "Alpha 2", null, { timeout: 10000 });
    await pc.click(".player [aria-label=\"File d'attente\"]");
    await pc.waitForSelector("#panel-body .queue-item");
    const queue = await queueNames(pc);
    const current = await pc.textContent("#panel-body .queue-item.current .name");
    return [JSON.stringify(queue) === JSON.stringify(["Alpha 1", "Alpha 2", "Alpha 4", "Alpha 3"]) && current === "Alpha 2", { queue, current }];
  });

  await test("shuffle with its order, and muting, come back after a reload", async () => {
    await playAlbum(pc, "Alpha");
    await pc.click(".player [aria-label=\"Aléatoire\"]");
    await pc.click(".player button[aria-label=\"Couper le son\"]");
    await pc.click(".player [aria-label=\"File d'attente\"]");
    await pc.waitForSelector("#panel-body .queue-item");
    const shuffled = await queueNames(pc);
    await pc.reload();
    await pc.waitForSelector("#app[data-state=ready]");
    await pc.waitForFunction(() => document.querySelector(".player .now .name")?.textContent === "Alpha 1", null, { timeout: 10000 });
    const on = await pc.locator(".player [aria-label=\"Aléatoire\"]").evaluate((b) => b.classList.contains("on"));
    const muted = await pc.evaluate(() => document.getElementById("audio").muted);
    const label = await pc.locator(".player button[aria-label=\"Rétablir le son\"]").count();
    await pc.click(".player [aria-label=\"File d'attente\"]");
    await pc.waitForSelector("#panel-body .queue-item");
    const back = await queueNames(pc);
    // Turned off, the album's own order returns.
    await pc.click(".player [aria-label=\"Aléatoire\"]");
    let unshuffled = [];
    for (let i = 0; i < 50; ++i) {
      unshuffled = await queueNames(pc);
      if (unshuffled.join() === "Alpha 1,Alpha 2,Alpha 3,Alpha 4") break;
      await pc.waitForTimeout(100);
    }
    await pc.click(".player button[aria-label=\"Rétablir le son\"]");
    const ok = on && muted && label === 1 && JSON.stringify(back) === JSON.stringify(shuffled) &&
      JSON.stringify(unshuffled) === JSON.stringify(["Alpha 1", "Alpha 2", "Alpha 3", "Alpha 4"]);
    return [ok, { on, muted, label, shuffled, back, unshuffled }];
  });

  const phone = await open(PHONE, "#/tracks");
  await test("a long queue comes back whole after a reload, with fresh media addresses", async () => {
    await phone.waitForSelector(".track-row[data-track-id]");
    await phone.tap(".actions .button.primary");
    await phone.waitForFunction(() => document.getElementById("audio").currentTime > 0.3, null, { timeout: 20000 });
    // The program draws a new media token at every start: stand for that by spoiling
    // the remembered one wherever the page kept it.
    const spoilt = await phone.evaluate(() => {
      const tokenOf = (url) => (url.match(/\/m\/([^/]+)\//) || [])[1];
      const current = tokenOf(document.getElementById("audio").src);
      let n = 0;
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i), value = localStorage.getItem(key);
        if (current && value.includes(current)) { localStorage.setItem(key, value.split(current).join("stale0token")); n++; }
      }
      return n;
    });
    await phone.reload();
    await phone.waitForSelector("#app[data-state=ready]");
    await phone.waitForFunction(() => document.querySelector(".player .now .name")?.textContent === "Alpha 1", null, { timeout: 10000 });
    const src = await phone.evaluate(() => document.getElementById("audio").src);
    await phone.tap(".player .main-button");
    await phone.waitForFunction(() => document.getElementById("audio").currentTime > 0.3, null, { timeout: 10000 });
    await phone.tap(".player .now");
    await phone.tap("#player-sheet [aria-label=\"File d'attente\"]");
    await phone.waitForSelector("#player-sheet .queue-item");
    await phone.evaluate(() => { const list = document.querySelector("#player-sheet .queue-list"); list.scrollTop = list.scrollHeight; });
    await drawnAtScroll(phone, "#player-sheet .queue-list");
    const last = (await queueNames(phone, "#player-sheet")).at(-1);
    return [spoilt > 0 && !src.includes("stale0token") && last === `Longue file ${LONG}`, { spoilt, src: src.replace(/\/m\/[^/]+\//, "/m/…/"), last }];
  });

  // A storage that takes no more than 20,000 characters a value, as a nearly full one.
  const full = await open(PC, "#/tracks", () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (String(value).length > 20000) throw new DOMException("full", "QuotaExceededError");
      return setItem.call(this, key, value);
    };
  });
  await test("a queue too big for the storage keeps the part around the playing track", async () => {
    await full.waitForSelector(".track-row[data-track-id]");
    await full.click(".actions .button.primary");
    await full.waitForFunction(() => document.getElementById("audio").currentTime > 0.3, null, { timeout: 20000 });
    await full.click(".player [aria-label=Suivant]");
    await full.waitForFunction(() => document.querySelector(".player .now .name")?.textContent === "Alpha 2");
    await full.waitForTimeout(800);
    await full.reload();
    await full.waitForSelector("#app[data-state=ready]");
    await full.waitForFunction(() => document.querySelector(".player .now .name")?.textContent === "Alpha 2", null, { timeout: 10000 });
    await full.click(".player [aria-label=\"File d'attente\"]");
    await full.waitForSelector("#panel-body .queue-item");
    const first = (await queueNames(full))[0];
    await full.evaluate(() => { const list = document.querySelector("#panel-body .queue-list"); list.scrollTop = list.scrollHeight; });
    await drawnAtScroll(full, "#panel-body .queue-list");
    const last = (await queueNames(full)).at(-1);
    const kept = Number(last.replace("Longue file ", ""));
    return [first === "Alpha 1" && kept > 10 && kept < LONG, { first, last }];
  });
});
