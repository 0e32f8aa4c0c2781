// The queue with a whole long album in it: few rows in the document, updates that
// leave unchanged rows alone, removing, and reordering by the handle with a mouse on
// the PC and a finger on a phone.
import { center, drawnAtScroll, LONG, PC, PHONE, playAlbum, run, touchDrag, until } from "./player_lib.mjs";

const names = (page, scope) => page.$$eval(`${scope} .queue-item`, (rows) =>
  rows.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
    .map((r) => r.querySelector(".name").textContent));
const row = (page, scope, title) => page.locator(`${scope} .queue-item`, { has: page.locator(".name", { hasText: new RegExp(`^${title}$`) }) });

// Changes inside `selector` while `action` runs: rows added or removed, and attribute
// or text changes.
async function mutations(page, selector, action) {
  await page.evaluate((sel) => {
    window.__changes = { rows: 0, other: 0 };
    window.__observer = new MutationObserver((list) => {
      for (const m of list) {
        if (m.type === "childList") window.__changes.rows += [...m.addedNodes, ...m.removedNodes].length;
        else window.__changes.other += 1;
      }
    });
    window.__observer.observe(document.querySelector(sel), { subtree: true, childList: true, attributes: true, characterData: true });
  }, selector);
  await action();
  return page.evaluate(() => { window.__observer.disconnect(); return window.__changes; });
}

await run(async ({ open, test }) => {
  const pc = await open(PC, "#/tracks");
  const total = LONG + 4;
  await pc.waitForSelector(".track-row[data-track-id]");
  await pc.click(".actions .button.primary");
  await pc.waitForFunction(() => document.getElementById("audio").currentTime > 0.3, null, { timeout: 20000 });
  await pc.click(".player [aria-label=\"File d'attente\"]");
  await pc.waitForSelector("#panel-body .queue-item");

  await test("a long queue keeps only the visible rows in the document", async () => {
    const rows = await pc.locator("#panel-body .queue-item").count();
    const nodes = await pc.evaluate(() => document.getElementById("panel-body").querySelectorAll("*").length);
    const current = await pc.textContent("#panel-body .queue-item.current .name");
    return [rows > 5 && rows < 80 && nodes < 1500 && current === "Alpha 1", { rows, nodes, current, total }];
  });

  await test("the end of a long queue is reached by scrolling", async () => {
    await pc.evaluate(() => { const list = document.querySelector("#panel-body .queue-list"); list.scrollTop = list.scrollHeight; });
    await drawnAtScroll(pc, "#panel-body .queue-list");
    const shown = await names(pc, "#panel-body");
    const rows = await pc.locator("#panel-body .queue-item").count();
    await pc.evaluate(() => { document.querySelector("#panel-body .queue-list").scrollTop = 0; });
    await drawnAtScroll(pc, "#panel-body .queue-list");
    return [shown.at(-1) === `Longue file ${LONG}` && rows < 80, { last: shown.at(-1), rows }];
  });

  await test("playing leaves the queue rows untouched", async () => {
    const before = await pc.evaluate(() => document.getElementById("audio").currentTime);
    const changes = await mutations(pc, "#panel-body", () => pc.waitForTimeout(1500));
    const after = await pc.evaluate(() => document.getElementById("audio").currentTime);
    return [after > before + 0.5 && changes.rows === 0 && changes.other === 0, { changes, before, after }];
  });

  await test("next moves the playing mark and rebuilds no more than the two rows", async () => {
    const changes = await mutations(pc, "#panel-body", async () => {
      await pc.click(".player [aria-label=Suivant]");
      await pc.waitForFunction(() => document.querySelector("#panel-body .queue-item.current .name")?.textContent === "Alpha 2");
      await pc.waitForTimeout(300);
    });
    return [changes.rows <= 4, { changes }];
  });

  await test("a track removed from the queue leaves it", async () => {
    await row(pc, "#panel-body", "Alpha 3").locator("[aria-label=Supprimer]").click();
    await pc.waitForTimeout(200);
    const shown = (await names(pc, "#panel-body")).slice(0, 4);
    return [JSON.stringify(shown) === JSON.stringify(["Alpha 1", "Alpha 2", "Alpha 4", "Longue file 1"]), shown];
  });

  await test("the handle moves a row with the mouse", async () => {
    const from = await center(row(pc, "#panel-body", "Longue file 1").locator(".queue-handle"));
    const to = await center(row(pc, "#panel-body", "Alpha 1"));
    await pc.mouse.move(from.x, from.y);
    await pc.mouse.down();
    for (let i = 1; i <= 10; i++) await pc.mouse.move(from.x, from.y + ((to.y - 8 - from.y) * i) / 10);
    await pc.mouse.up();
    await pc.waitForTimeout(200);
    const shown = (await names(pc, "#panel-body")).slice(0, 4);
    const current = await pc.textContent("#panel-body .queue-item.current .name");
    return [JSON.stringify(shown) === JSON.stringify(["Longue file 1", "Alpha 1", "Alpha 2", "Alpha 4"]) && current === "Alpha 2", { shown, current }];
  });

  await test("arrow keys on the handle move a row and keep the focus on it", async () => {
    await row(pc, "#panel-body", "Alpha 1").locator(".queue-handle").focus();
    await pc.keyboard.press("ArrowDown");
    await pc.keyboard.press("ArrowDown");
    await pc.waitForTimeout(200);
    const shown = (await names(pc, "#panel-body")).slice(0, 4);
    const focused = await pc.evaluate(() => document.activeElement?.closest(".queue-item")?.querySelector(".name").textContent);
    return [JSON.stringify(shown) === JSON.stringify(["Longue file 1", "Alpha 2", "Alpha 4", "Alpha 1"]) && focused === "Alpha 1", { shown, focused }];
  });

  const phone = await open(PHONE);
  await playAlbum(phone, "Alpha");
  await test("on a phone the sheet's queue reorders with a finger on the handle", async () => {
    await phone.tap(".player .now");
    await phone.waitForSelector("#player-sheet:not([hidden])");
    await phone.tap("#player-sheet [aria-label=\"File d'attente\"]");
    await phone.waitForSelector("#player-sheet .queue-item");
    const from = await center(row(phone, "#player-sheet", "Alpha 4").locator(".queue-handle"));
    const to = await center(row(phone, "#player-sheet", "Alpha 2"));
    await touchDrag(phone, from, { x: from.x, y: to.y - 8 });
    await phone.waitForTimeout(200);
    const shown = await names(phone, "#player-sheet");
    await phone.tap("#player-sheet [aria-label=Suivant]");
    await phone.waitForTimeout(300);
    const next = await phone.textContent(".player .now .name");
    return [JSON.stringify(shown) === JSON.stringify(["Alpha 1", "Alpha 4", "Alpha 2", "Alpha 3"]) && next === "Alpha 4", { shown, next }];
  });
});
