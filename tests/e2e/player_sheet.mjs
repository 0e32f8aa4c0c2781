// The full player on a phone, and layouts that fit a finger and the window: phone
// portrait and landscape, a touch tablet, and the mini player.
import { audioTime, center, LANDSCAPE, MINI, outside, PHONE, playAlbum, run, seekDone, smallTargets, TABLET } from "./player_lib.mjs";

const CONTROLS = ".player button, .player input[type=range], .player .now, .topbar button, .topbar input, " +
  ".bottom-nav a, #player-sheet button, #player-sheet input[type=range], .sidebar.open a";
const SHEET_PARTS = ["Précédent", "Suivant", "Aléatoire", "Répéter", "Volume", "Couper le son", "File d'attente", "Fermer"];

await run(async ({ open, test }) => {
  const phone = await open(PHONE);
  await playAlbum(phone, "Alpha");

  await test("tapping the phone bar opens a full player sheet", async () => {
    await phone.tap(".player .now");
    await phone.waitForSelector("#player-sheet:not([hidden])", { timeout: 3000 });
    const sheet = phone.locator("#player-sheet");
    const missing = [];
    for (const label of SHEET_PARTS) if (!(await sheet.locator(`[aria-label="${label}"]`).first().isVisible())) missing.push(label);
    if (!(await sheet.locator(".cover").first().isVisible())) missing.push("cover");
    if (!(await sheet.locator("input[type=range].seek-range").isVisible())) missing.push("seek");
    const texts = await sheet.locator(".sheet-titles").textContent();
    const places = await phone.evaluate(() => [Boolean(document.querySelector("#player-sheet #sheet-speakers")), Boolean(document.querySelector(".player #bar-speakers"))]);
    return [!missing.length && /Alpha 1/.test(texts) && /Aaa/.test(texts) && places.every(Boolean), { missing, texts, places }];
  });

  await test("the sheet's seek bar, transport and modes drive the player", async () => {
    const sheet = phone.locator("#player-sheet");
    await sheet.locator("input.seek-range").fill("500");
    await seekDone(phone);
    const seeked = await audioTime(phone);
    await sheet.locator("[aria-label=Suivant]").tap();
    await phone.waitForFunction(() => /Alpha 2/.test(document.querySelector("#player-sheet .sheet-titles").textContent));
    // Three seconds into a track, "previous" starts it again instead: held at its start,
    // the track waits for however long the tap takes.
    await phone.evaluate(() => document.getElementById("audio").pause());
    await sheet.locator("[aria-label=Précédent]").tap();
    await phone.waitForFunction(() => /Alpha 1/.test(document.querySelector("#player-sheet .sheet-titles").textContent));
    await sheet.locator("[aria-label=Aléatoire]").tap();
    const shuffled = await sheet.locator("[aria-label=Aléatoire]").getAttribute("aria-pressed");
    await sheet.locator("[aria-label=Aléatoire]").tap();
    await sheet.locator("[aria-label=Répéter]").tap();
    const repeat = await sheet.locator("[aria-label=Répéter]").getAttribute("title");
    const pause = sheet.locator("[aria-label=Pause]");
    await pause.tap();
    const paused = await phone.evaluate(() => document.getElementById("audio").paused);
    await sheet.locator("[aria-label=Lecture]").tap();
    return [Math.abs(seeked - 10) < 1.5 && shuffled === "true" && repeat === "Répéter : tout" && paused, { seeked, shuffled, repeat, paused }];
  });

  await test("the sheet's volume slider sets the phone's volume", async () => {
    await phone.locator("#player-sheet input[aria-label=Volume]").fill("20");
    const volume = await phone.evaluate(() => document.getElementById("audio").volume);
    return [Math.abs(volume - 0.2) < 0.01, { volume }];
  });

  await test("phone controls in the bar and the sheet are at least 44 px", async () => {
    const small = await smallTargets(phone, CONTROLS);
    const out = await outside(phone, "#player-sheet button, #player-sheet input");
    return [!small.length && !out.length, { small, out }];
  });

  await test("the sheet closes and the bar stays", async () => {
    await phone.tap("#player-sheet [aria-label=Fermer]");
    const closed = await phone.locator("#player-sheet").isHidden();
    await phone.tap(".player .now");
    await phone.keyboard.press("Escape");
    const escaped = await phone.locator("#player-sheet").isHidden();
    return [closed && escaped, { closed, escaped }];
  });

  await test("the scope switch is reachable on a phone", async () => {
    const retro = phone.locator("#scopes button", { hasText: "Rétro" });
    const visible = await retro.isVisible();
    if (visible) await retro.tap();
    const selected = visible ? await retro.getAttribute("aria-selected") : null;
    if (visible) await phone.locator("#scopes button", { hasText: "Tout" }).tap();
    const small = await smallTargets(phone, "#scopes button");
    return [visible && selected === "true" && !small.length, { visible, selected, small }];
  });

  await test("a tap beside the open drawer closes it", async () => {
    await phone.tap("#menu-button");
    const opened = await phone.evaluate(() => document.getElementById("sidebar").classList.contains("open"));
    const small = await smallTargets(phone, ".sidebar.open a");
    await phone.touchscreen.tap(375, 400);
    await phone.waitForTimeout(200);
    const still = await phone.evaluate(() => document.getElementById("sidebar").classList.contains("open"));
    return [opened && !still && !small.length, { opened, still, small }];
  });

  const wide = await open(LANDSCAPE);
  await playAlbum(wide, "Alpha");
  await test("a landscape phone fits the page and the sheet", async () => {
    const overflow = await wide.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    const bar = await outside(wide, ".player button, .player input");
    const mainHeight = await wide.evaluate(() => document.getElementById("main").getBoundingClientRect().height);
    const small = await smallTargets(wide, CONTROLS);
    await wide.tap(".player .now");
    await wide.waitForSelector("#player-sheet:not([hidden])", { timeout: 3000 });
    const sheet = await outside(wide, "#player-sheet button, #player-sheet input");
    const sheetSmall = await smallTargets(wide, "#player-sheet button, #player-sheet input[type=range]");
    return [overflow <= 0 && !bar.length && mainHeight >= 150 && !small.length && !sheet.length && !sheetSmall.length,
      { overflow, bar, mainHeight, small, sheet, sheetSmall }];
  });

  const tablet = await open(TABLET);
  await test("a touch tablet shows hover actions and fits a finger", async () => {
    await tablet.waitForSelector(".card .play");
    const opacity = await tablet.evaluate(() => getComputedStyle(document.querySelector(".card .play")).opacity);
    const at = await center(tablet.locator(".card .play").first());
    const hit = await tablet.evaluate(({ x, y }) => Boolean(document.elementFromPoint(x, y)?.closest(".play")), at);
    await playAlbum(tablet, "Alpha");
    const small = await smallTargets(tablet, `${CONTROLS}, .sidebar .nav a, #scopes button`);
    const overflow = await tablet.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    return [Number(opacity) === 1 && hit && !small.length && overflow <= 0, { opacity, hit, small, overflow }];
  });

  const mini = await open(MINI);
  await playAlbum(mini, "Alpha");
  await test("the mini player has a seek bar and a volume slider", async () => {
    // What the mini-player switch does to the page once the window has shrunk.
    await mini.evaluate(() => document.body.classList.add("mini"));
    const seek = mini.locator(".player .seek input");
    const volume = mini.locator(".player input[aria-label=Volume]");
    const shown = [await seek.isVisible(), await volume.isVisible()];
    const out = await outside(mini, ".player button, .player input");
    let time = 0;
    if (shown[0]) { await seek.fill("500"); await seekDone(mini); time = await audioTime(mini); }
    return [shown.every(Boolean) && !out.length && Math.abs(time - 10) < 1.5, { shown, out, time }];
  });
});
