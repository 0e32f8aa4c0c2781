// The player bar at every width, track lists by keyboard and mouse, the speaker picker,
// and axe-core at several sizes, against the real program (speakers are answered by
// stand-in replies to the page's own discovery and Sonos calls).
//   node page_controls.mjs PROGRAM WORK_DIR MUSIC_DIR
// Prints {"passed": [...], "failures": [...]}.
import assert from "node:assert/strict";
import { axe, checks, launch, pairToken, pairedPage, PC, PHONE, rpc, startProgram, waitFor } from "./support/program.mjs";
import { pcPage } from "./support/pc_bridge.mjs";

const [program, work, music] = process.argv.slice(2);
const c = checks();
const app = await startProgram({ program, work, config: { music_folders: [music], watch_folders: false } });
const browser = await launch();
const TABLET = { viewport: { width: 820, height: 1180 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
const SIDEWAYS = { viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
const ROOM = "Salon du rez-de-chaussée";

// The page's speaker calls answered from `model`: what discovery finds, and a Sonos zone
// that takes whatever it is told.
async function speakers(page, model) {
  await page.context().route(/\/remote\/rpc\/(sonos_\w+|outputs_discover|youtube_set_output)$/, (route) => {
    const method = /rpc\/(\w+)$/.exec(route.request().url())[1];
    const answer = {
      sonos_discover: { zones: model.zones || [] },
      outputs_discover: { devices: model.devices || [], errors: model.errors || {} },
      sonos_state: { state: "paused", position: 1, duration: 6, index: 0, ours: true, volume: 30 },
    }[method] ?? {};
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
  });
}

// Controls of the bar that show, and what is wrong with where they lie.
const barFaults = (page) => page.evaluate(() => {
  const bar = document.getElementById("player").getBoundingClientRect();
  const shown = [...document.querySelectorAll("#player button, #player input, #player a, #player select")]
    .filter((el) => el.getClientRects().length && getComputedStyle(el).visibility !== "hidden")
    .map((el) => ({ name: `${el.tagName.toLowerCase()}[${el.getAttribute("aria-label") || el.textContent.trim().slice(0, 16)}]`, r: el.getBoundingClientRect() }));
  const faults = [];
  for (const { name, r } of shown) {
    if (r.left < bar.left - 0.5 || r.right > bar.right + 0.5 || r.top < bar.top - 0.5 || r.bottom > bar.bottom + 0.5) faults.push(`${name} outside the bar`);
  }
  for (let i = 0; i < shown.length; i++) {
    for (let j = i + 1; j < shown.length; j++) {
      const a = shown[i].r, b = shown[j].r;
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) faults.push(`${shown[i].name} over ${shown[j].name}`);
    }
  }
  return faults;
});
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
// axe-core on what stays on screen: a sheet still fading in has no contrast yet.
const still = (page) => page.waitForFunction(() => document.getAnimations()
  .every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity));
const axeStill = async (page) => { await still(page); return axe(page); };

try {
  const token = await pairToken(app.base, app.code);
  await waitFor(async () => { const s = (await rpc(app.base, token, "status")).scan || {}; return s.finished_at && !s.scanning; }, 90000, "the scan");
  const albums = await rpc(app.base, token, "albums", "title", null, "all");
  const albumId = (title) => albums.find((a) => a.title === title)?.id;
  const five = (await rpc(app.base, token, "album", albumId("Cinq"))).tracks;
  const titles = five.map((x) => x.title);

  // Plays the long-titled album, pauses, and moves to the Sonos room with the long name:
  // the bar then holds its widest content (long titles, the room's name, "Groupe").
  const widestBar = async (page) => {
    await speakers(page, { zones: [{ uid: "RINCON_TEST", name: ROOM, members: [ROOM, "Cuisine"] }] });
    await page.goto(`${app.base}/ui/index.html#/album/${albumId("Un titre d'album vraiment très long pour la barre")}`);
    await page.waitForSelector(".track-row[data-track-id]");
    await page.click(".actions .button.primary");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.2, null, { timeout: 20000 });
    await page.evaluate(() => document.getElementById("audio").pause());
    await page.click("#bar-speakers .output-button");
    await page.locator("#bar-speakers .output-entry", { hasText: ROOM }).click();
    await page.waitForFunction((room) => document.querySelector("#bar-speakers .output-name")?.textContent === room, ROOM);
    await page.waitForSelector("#bar-speakers .output-group:not([hidden])");
  };
  const everyWidth = async (page) => {
    const found = [];
    for (let width = 340; width <= 1280; width += 20) {
      await page.setViewportSize({ width, height: 800 });
      await settle(page);
      for (const fault of await barFaults(page)) found.push(`${width}: ${fault}`);
    }
    return found;
  };

  await c.run("the window's bar: nothing overlaps from 340 to 1280 px, and the room's name shows whole", async () => {
    const page = await pcPage(browser, app.base, token, PC, {}, "#/albums");
    await widestBar(page);
    assert.deepEqual(await everyWidth(page), []);
    // The last width was 1280 px, with room to spare for the name.
    const cut = await page.$eval("#bar-speakers .output-name", (el) => el.scrollWidth > el.clientWidth + 1);
    assert.equal(cut, false, "the room's name is cut at 1280 px");
    await page.context().close();
  });

  await c.run("the mini player keeps its way back, the seek bar and the volume, side by side", async () => {
    const page = await pcPage(browser, app.base, token, PC, {}, `#/album/${albumId("Cinq")}`);
    await page.waitForSelector(".track-row[data-track-id]");
    await page.click(".actions .button.primary");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.2, null, { timeout: 20000 });
    await page.evaluate(() => document.getElementById("audio").pause());
    // A narrow window's compact bar still leads into the mini player.
    await page.setViewportSize({ width: 600, height: 700 });
    await page.click(".player [aria-label='Mini lecteur']");
    await page.waitForFunction(() => document.body.classList.contains("mini"));
    await page.setViewportSize({ width: 360, height: 600 });
    await settle(page);
    for (const control of ["button[aria-label='Mini lecteur']", "input[aria-label=Lecture]", "input[aria-label=Volume]", "button[aria-label=Suivant]"]) {
      assert.ok(await page.isVisible(`.player ${control}`), `${control} hidden`);
    }
    assert.deepEqual(await barFaults(page), []);
    await page.context().close();
  });

  await c.run("a touch screen's bar: nothing overlaps from 340 to 1280 px", async () => {
    const page = await pairedPage(browser, app.base, token, { ...TABLET, viewport: { width: 1280, height: 800 } });
    await widestBar(page);
    assert.deepEqual(await everyWidth(page), []);
    await page.context().close();
  });

  await c.run("a phone held sideways has a rail, a low bar, and a tap on the bar opens the full player", async () => {
    const page = await pairedPage(browser, app.base, token, SIDEWAYS, `#/album/${albumId("Cinq")}`);
    await page.waitForSelector(".track-row[data-track-id]");
    await page.click(".actions .button.primary");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.2, null, { timeout: 20000 });
    await page.evaluate(() => document.getElementById("audio").pause());
    assert.deepEqual(await barFaults(page), []);
    const look = await page.evaluate(() => {
      const bar = document.getElementById("player").getBoundingClientRect();
      const links = [...document.querySelectorAll("#bottom-nav a")].map((a) => a.getBoundingClientRect());
      return {
        sidebar: getComputedStyle(document.getElementById("sidebar")).display,
        barHeight: bar.height, barBottom: bar.bottom,
        links: links.length, outside: links.filter((r) => !r.height || r.top < 0 || r.bottom > innerHeight || r.right > innerWidth).length,
        main: document.getElementById("main").getBoundingClientRect().height,
      };
    });
    assert.equal(look.sidebar, "none");
    assert.ok(look.links >= 4 && look.outside === 0, JSON.stringify(look));
    assert.ok(look.barHeight <= 64 && Math.abs(look.barBottom - 390) < 1, JSON.stringify(look));
    assert.ok(look.main >= 240, JSON.stringify(look));
    await page.tap(".player .now .titles");
    await page.waitForSelector("#player-sheet", { state: "visible", timeout: 5000 });
    await page.context().close();
  });

  await c.run("a track list is one Tab stop, with arrows, Home and End, and leaves the volume alone", async () => {
    const page = await pcPage(browser, app.base, token, PC, {}, `#/album/${albumId("Cinq")}`);
    await page.waitForSelector(".track-row[data-track-id]");
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      const row = el?.closest(".track-row[data-track-id]");
      return row ? (row === el ? `row:${row.querySelector(".name").firstChild.textContent}` : "inside a row") : el?.closest(".tracks") ? "in the list" : "outside";
    });
    await page.locator(".actions .button", { hasText: "Ajouter à une playlist" }).focus();
    await page.keyboard.press("Tab");
    assert.equal(await focused(), `row:${titles[0]}`);
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "outside", "a second Tab stays in the list");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), `row:${titles[0]}`);
    const volume = await page.evaluate(() => document.getElementById("audio").volume);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), `row:${titles[2]}`);
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), `row:${titles[1]}`);
    assert.equal(await page.evaluate(() => document.getElementById("audio").volume), volume, "the arrows changed the volume");
    await page.keyboard.press("End");
    assert.equal(await focused(), `row:${titles[4]}`);
    await page.keyboard.press("Home");
    assert.equal(await focused(), `row:${titles[0]}`);
    // The row that had the focus keeps the list's Tab stop.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), `row:${titles[1]}`);
    await page.context().close();
  });

  await c.run("Space plays the focused row, Enter plays from it like a double click", async () => {
    const page = await pcPage(browser, app.base, token, PC, {}, `#/album/${albumId("Cinq")}`);
    await page.waitForSelector(".track-row[data-track-id]");
    const playing = () => page.evaluate(() => document.querySelector(".player .now .name").textContent);
    await page.locator(".track-row[data-track-id]").nth(2).focus();
    await page.keyboard.press("Space");
    await waitFor(async () => (await playing()) === titles[2], 5000, `${titles[2]} playing`);
    await page.waitForFunction(() => !document.getElementById("audio").paused);
    // Space on the playing row pauses it rather than starting it again.
    await page.keyboard.press("Space");
    await page.waitForFunction(() => document.getElementById("audio").paused);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await playing()) === titles[1], 5000, `${titles[1]} playing`);
    await page.waitForFunction(() => !document.getElementById("audio").paused);
    await page.evaluate(() => document.getElementById("audio").pause());
    await page.context().close();
  });

  await c.run("Shift, Ctrl and Cmd select, the bar acts on the selection, Escape clears it", async () => {
    const page = await pcPage(browser, app.base, token, PC, {}, `#/album/${albumId("Cinq")}`);
    await page.waitForSelector(".track-row[data-track-id]");
    const rows = page.locator(".track-row[data-track-id]");
    const selected = () => page.$$eval(".track-row[data-track-id][aria-selected=true] .name", (els) => els.map((e) => e.firstChild.textContent));
    const count = () => page.evaluate(() => { const bar = document.querySelector(".selection-bar"); return bar && !bar.hidden ? bar.querySelector(".selection-count").textContent : ""; });
    await rows.nth(0).click();
    await rows.nth(2).click({ modifiers: ["Shift"] });
    assert.deepEqual(await selected(), titles.slice(0, 3));
    assert.match(await count(), /^3 titres sélectionnés$/);
    // The keyboard carries on from the row clicked last.
    assert.equal(await page.evaluate(() => document.activeElement?.querySelector(".name")?.firstChild.textContent), titles[2]);
    await rows.nth(1).click({ modifiers: ["Control"] });
    await rows.nth(4).click({ modifiers: ["Meta"] });
    assert.deepEqual(await selected(), [titles[0], titles[2], titles[4]]);
    // Shift with the arrows widens from the last row clicked.
    await page.keyboard.press("Shift+ArrowUp");
    assert.deepEqual(await selected(), [titles[3], titles[4]]);
    await rows.nth(0).click();
    await rows.nth(2).click({ modifiers: ["Control"] });
    await rows.nth(4).click({ modifiers: ["Control"] });
    const picked = [five[0], five[2], five[4]];

    const bar = (label) => page.locator(".selection-bar button", { hasText: label });
    await bar("Ajouter à la file").click();
    // The queue panel's rows, once they are the ones wanted (or what they were at the end).
    const queue = async (wanted) => {
      await page.click(".player [aria-label=\"File d'attente\"]");
      let names = [];
      try {
        await waitFor(async () => {
          names = await page.$$eval("#panel .queue-item .name", (els) => els.map((e) => e.textContent));
          return JSON.stringify(names) === JSON.stringify(wanted);
        }, 5000, "the queue");
      } catch { /* the assertion below says what it was */ }
      await page.click("#panel-close");
      return names;
    };
    // Nothing was playing: the selection is the queue.
    const first = picked.map((x) => x.title);
    assert.deepEqual(await queue(first), first);
    await bar("Lire ensuite").click();
    const next = [picked[0].title, ...picked.map((x) => x.title), picked[1].title, picked[2].title];
    assert.deepEqual(await queue(next), next);
    await page.evaluate(() => document.getElementById("audio").pause());

    await bar("Ajouter aux favoris").click();
    await waitFor(async () => (await rpc(app.base, token, "favorites")).tracks.length === 3, 5000, "three favourites");
    assert.deepEqual((await rpc(app.base, token, "favorites")).tracks.map((x) => x.id).sort(), picked.map((x) => x.id).sort());
    await page.waitForSelector(".selection-bar button:has-text('Retirer des favoris')");
    assert.equal(await page.locator(".track-row[aria-selected=true] .heart.on").count(), 3);
    await bar("Retirer des favoris").click();
    await waitFor(async () => (await rpc(app.base, token, "favorites")).tracks.length === 0, 5000, "no favourite left");

    await bar("Ajouter à une playlist").click();
    await page.click("#menu button:has-text('Nouvelle playlist')");
    await page.fill(".dialog input", "Choisis");
    await page.keyboard.press("Enter");
    const list = await waitFor(async () => (await rpc(app.base, token, "playlists")).find((p) => p.name === "Choisis"), 5000, "the playlist");
    assert.deepEqual((await rpc(app.base, token, "playlist", list.id)).tracks.map((x) => x.id), picked.map((x) => x.id));

    // Delete takes the selected rows out of a playlist, and only there.
    await page.keyboard.press("Delete");
    assert.equal((await rpc(app.base, token, "album", albumId("Cinq"))).tracks.length, 5);
    await page.goto(`${app.base}/ui/index.html#/playlist/${list.id}`);
    await page.waitForSelector(".hero h1:has-text('Choisis')");
    await page.waitForSelector(".track-row[data-track-id]");
    await rows.nth(0).click();
    await rows.nth(2).click({ modifiers: ["Control"] });
    await page.keyboard.press("Delete");
    await waitFor(async () => (await rpc(app.base, token, "playlist", list.id)).tracks.length === 1, 5000, "two rows gone");
    assert.deepEqual((await rpc(app.base, token, "playlist", list.id)).tracks.map((x) => x.id), [picked[1].id]);
    await page.goto(`${app.base}/ui/index.html#/album/${albumId("Cinq")}`);
    await page.waitForSelector(".hero h1:has-text('Cinq')");
    await rows.nth(2).click();
    await rows.nth(2).focus();
    await page.keyboard.press("Escape");
    assert.deepEqual(await selected(), []);
    assert.equal(await count(), "");
    await rows.nth(1).click();
    await page.click(".selection-bar [aria-label='Effacer la sélection']");
    assert.deepEqual(await selected(), []);
    await page.context().close();
  });

  await c.run("the picker: the model under the name, quieter; no empty family; its own refresh", async () => {
    const page = await pcPage(browser, app.base, token, PC, {}, "#/albums");
    await speakers(page, { zones: [], devices: [{ uid: "dlna:uuid:1", kind: "dlna", name: "Salon (gmediarender)", model: "Ivo Clarysse, Henner Zeller gmediarender" }] });
    await page.click("#bar-speakers .output-button");
    const entry = page.locator("#bar-speakers .output-entry", { hasText: "Salon (gmediarender)" });
    await entry.waitFor();
    const look = await entry.evaluate((el) => {
      const name = document.createRange();
      name.selectNodeContents(el.firstChild);
      const model = el.querySelector(".output-model");
      return {
        nameBottom: name.getBoundingClientRect().bottom, modelTop: model.getBoundingClientRect().top,
        nameColour: getComputedStyle(el).color, modelColour: getComputedStyle(model).color,
      };
    });
    assert.ok(look.modelTop >= look.nameBottom - 1, `the model runs on the name's line ${JSON.stringify(look)}`);
    assert.equal(look.modelColour, "rgb(163, 163, 163)");
    assert.notEqual(look.modelColour, look.nameColour);
    const headings = await page.$$eval("#bar-speakers .output-heading", (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(headings, ["DLNA"]);
    assert.equal(await page.locator("#bar-speakers .output-refresh").count(), 1);
    assert.equal(await page.locator("#bar-speakers .output-heading .output-refresh").count(), 0, "the refresh sits under a family heading");
    await page.context().close();
  });

  await c.run("a phone's album grid keeps its sort and filters in one sheet that the back button closes", async () => {
    const page = await pairedPage(browser, app.base, token, PHONE);
    await page.waitForSelector(".card");
    const shown = (selector) => page.$$eval(selector, (els) => els.filter((e) => e.getClientRects().length).map((e) => e.getBoundingClientRect().height));
    assert.deepEqual(await shown(".view-head select"), []);
    assert.equal((await shown(".view-head .filter-button")).length, 1);
    await page.tap(".view-head .filter-button");
    await page.waitForSelector(".filters.open", { state: "visible" });
    const heights = await shown(".filters.open select");
    assert.ok(heights.length >= 1 && heights.every((px) => px >= 44), JSON.stringify(heights));
    await page.goBack();
    await page.waitForSelector(".filters.open", { state: "detached" });
    assert.equal(await page.evaluate(() => location.hash), "#/albums");
    assert.ok(await page.locator(".card").count() > 0);
    await page.tap(".view-head .filter-button");
    await page.selectOption(".filters.open select[aria-label=Trier]", "artist");
    await page.waitForFunction(() => location.hash.includes("order=artist"));
    await page.waitForSelector(".card");
    assert.equal(await page.locator(".filters.open").count(), 0);
    await page.context().close();
  });

  await c.run("the full player shows the heart, the album and the lyrics, and the back button closes it", async () => {
    const page = await pairedPage(browser, app.base, token, PHONE, `#/album/${albumId("Cinq")}`);
    await page.waitForSelector(".track-row[data-track-id]");
    await page.click(".actions .button.primary");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.2, null, { timeout: 20000 });
    await page.evaluate(() => document.getElementById("audio").pause());
    const openSheet = async () => {
      await page.tap(".player .now .titles");
      await page.waitForSelector("#player-sheet", { state: "visible" });
    };
    await openSheet();
    assert.equal((await page.textContent("#player-sheet .sheet-titles .album")).trim(), "Cinq");
    const heart = page.locator("#player-sheet .sheet-titles .heart");
    assert.equal(await heart.getAttribute("aria-label"), "Ajouter aux favoris");
    await heart.tap();
    await waitFor(async () => (await rpc(app.base, token, "favorites")).tracks.some((x) => x.id === five[0].id), 5000, "the favourite");
    await waitFor(async () => (await heart.getAttribute("aria-label")) === "Retirer des favoris", 5000, "the heart's new name");
    await heart.tap();
    await waitFor(async () => !(await rpc(app.base, token, "favorites")).tracks.some((x) => x.id === five[0].id), 5000, "no favourite");
    await page.goBack();
    await page.waitForSelector("#player-sheet", { state: "hidden" });
    assert.equal(await page.evaluate(() => location.hash), `#/album/${albumId("Cinq")}`);
    await openSheet();
    await page.tap("#player-sheet [aria-label=Paroles]");
    await page.waitForSelector("#player-sheet", { state: "hidden" });
    await page.waitForSelector("#panel:not([hidden])");
    assert.equal(await page.textContent("#panel-title"), "Paroles");
    await page.context().close();
  });

  await c.run("a phone's bottom navigation leaves Réglages to the menu; a tablet's rows are finger-sized", async () => {
    const phone = await pairedPage(browser, app.base, token, PHONE);
    const routes = await phone.$$eval("#bottom-nav a", (els) => els.map((a) => a.dataset.route));
    assert.ok(routes.length >= 4 && !routes.includes("settings"), routes.join());
    await phone.tap("#menu-button");
    await phone.waitForSelector(".sidebar.open a[data-route=settings]", { state: "visible" });
    await phone.context().close();
    const tablet = await pairedPage(browser, app.base, token, { viewport: { width: 1024, height: 1366 }, hasTouch: true, isMobile: true }, `#/album/${albumId("Cinq")}`);
    await tablet.waitForSelector(".track-row[data-track-id]");
    const heights = await tablet.$$eval(".track-row[data-track-id]", (els) => els.map((e) => e.getBoundingClientRect().height));
    assert.ok(heights.every((px) => px >= 44), JSON.stringify(heights));
    await tablet.context().close();
  });

  await c.run("no critical or serious accessibility finding at any size, picker open or not", async () => {
    const found = [];
    // Each view with what only it shows: the old view stays until the router runs.
    const views = [["albums", ".card"], [`album/${albumId("Cinq")}`, ".hero h1:has-text('Cinq')"],
      ["tracks", ".view-head h1:has-text('Titres')"], ["search?q=Brume", ".view-head h1:has-text('Brume')"],
      ["playlists", ".view-head h1:has-text('Playlists')"], ["favorites", "h1:has-text('Favoris')"]];
    for (const [name, options, pc] of [["1280", PC, true], ["1024", { viewport: { width: 1024, height: 768 } }, true], ["phone", PHONE, false], ["tablet", TABLET, false]]) {
      const page = pc ? await pcPage(browser, app.base, token, options, {}, "#/albums") : await pairedPage(browser, app.base, token, options);
      await speakers(page, { zones: [{ uid: "RINCON_TEST", name: ROOM, members: [ROOM] }], devices: [{ uid: "dlna:uuid:1", kind: "dlna", name: "Salon (gmediarender)", model: "gmediarender" }] });
      for (const [view, only] of views) {
        await page.goto(`${app.base}/ui/index.html#/${view}`);
        await page.waitForSelector(only);
        await settle(page);
        for (const v of await axeStill(page)) found.push(`${name} ${view}: ${v}`);
      }
      // The picker, from the bar or from the full player's sheet where the bar has no room.
      await page.goto(`${app.base}/ui/index.html#/album/${albumId("Cinq")}`);
      await page.waitForSelector(".hero h1:has-text('Cinq')");
      await page.waitForSelector(".track-row[data-track-id]");
      const sheet = !(await page.isVisible("#bar-speakers .output-button"));
      if (sheet) {
        await page.click(".actions .button.primary");
        await page.tap(".player .now .titles");
        await page.waitForSelector("#player-sheet", { state: "visible" });
      }
      const picker = sheet ? "#sheet-speakers" : "#bar-speakers";
      await page.click(`${picker} .output-button`);
      await page.waitForSelector(`${picker} .output-entry:has-text('${ROOM}')`);
      for (const v of await axeStill(page)) found.push(`${name} picker: ${v}`);
      await page.keyboard.press("Escape");
      if (sheet) {
        await page.keyboard.press("Escape");
        await page.waitForSelector("#player-sheet", { state: "hidden" });
      }
      // What only some states show: the selection bar, the grid's filter sheet.
      if (pc) {
        await page.locator(".track-row[data-track-id]").nth(0).click();
        await page.locator(".track-row[data-track-id]").nth(1).click({ modifiers: ["Shift"] });
        await page.waitForSelector(".selection-bar:not([hidden])");
        for (const v of await axeStill(page)) found.push(`${name} selection: ${v}`);
      } else {
        await page.goto(`${app.base}/ui/index.html#/albums`);
        await page.waitForSelector(".card");
        if (await page.isVisible(".filter-button")) {
          await page.tap(".filter-button");
          await page.waitForSelector(".filters.open");
          for (const v of await axeStill(page)) found.push(`${name} filters: ${v}`);
        }
      }
      await page.context().close();
    }
    const sideways = await pairedPage(browser, app.base, token, SIDEWAYS);
    await sideways.waitForSelector(".card");
    for (const v of await axeStill(sideways)) found.push(`sideways albums: ${v}`);
    await sideways.context().close();
    assert.deepEqual(found, []);
  });
} catch (err) {
  c.failures.push(String(err.stack || err));
} finally {
  await browser.close();
  await app.stop();
}
console.log(JSON.stringify({ passed: c.passed, failures: c.failures }));
