// The library views as new users meet them, on a phone and on a PC-sized screen:
// album pages, hearts, keyboard, search, filters, motion, accessibility, failures.
//   node page_library.mjs PROGRAM WORK_DIR MUSIC_DIR
// Prints {"passed": [...], "failures": [...]}.
import assert from "node:assert/strict";
import { rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { axe, checks, launch, newView, openView, pairToken, pairedPage, PC, PHONE, rpc, startProgram, waitFor } from "./support/program.mjs";

const [program, work, music] = process.argv.slice(2);
const c = checks();
// The few retro files would count as strays among this much ordinary music. The folder
// is not followed: a file deleted below must stay indexed for the missing-file check.
const app = await startProgram({ program, work, config: { music_folders: [music], legacy_loops: 3, hide_legacy_in_music_folders: false, watch_folders: false } });
const browser = await launch();
try {
  const token = await pairToken(app.base, app.code);
  // The headless start indexes by itself; wait for every album.
  await waitFor(async () => { const s = (await rpc(app.base, token, "status")).scan || {}; return s.finished_at && !s.scanning; }, 90000, "the scan");
  const albums = await rpc(app.base, token, "albums", "title", null, "all");
  const albumId = (title) => albums.find((a) => a.title === title)?.id;
  const page = await pairedPage(browser, app.base, token, PC);
  c.before = async () => {
    await page.evaluate(() => {
      document.querySelectorAll(".dialog-backdrop").forEach((el) => el.remove());
      document.getElementById("menu").hidden = true;
      localStorage.setItem("elvoria.scope", "all");
    });
    await page.goto(`${app.base}/ui/index.html#/albums`);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("app").dataset.state === "ready");
  };
  const audioSrc = () => page.evaluate(() => document.getElementById("audio").getAttribute("src") || "");
  const openAlbum = async (title) => {
    await openView(page, app.base, `album/${albumId(title)}`);
    await page.waitForSelector(".track-row[data-track-id]");
  };

  await c.run("album pages show track numbers and disc headings", async () => {
    await openAlbum("Deux disques");
    const numbers = await page.$$eval(".track-row[data-track-id] .n", (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(numbers, ["1", "2", "1", "2"]);
    assert.deepEqual(await page.$$eval(".disc-head", (els) => els.map((e) => e.textContent.trim())), ["Disque 1", "Disque 2"]);
  });

  await c.run("a heart is drawn and named after its state", async () => {
    await openAlbum("Deux disques");
    const heart = page.locator(".track-row[data-track-id] .heart").first();
    const look = () => heart.evaluate((b) => ({ filled: b.querySelector("svg").classList.contains("filled"), label: b.getAttribute("aria-label") }));
    assert.deepEqual(await look(), { filled: false, label: "Ajouter aux favoris" });
    await heart.click();
    await waitFor(async () => (await look()).filled, 5000, "a filled heart");
    assert.deepEqual(await look(), { filled: true, label: "Retirer des favoris" });
    await heart.click();
    await waitFor(async () => !(await look()).filled, 5000, "an outline heart");
    assert.equal((await look()).label, "Ajouter aux favoris");
  });

  await c.run("Enter on a row's buttons does not play the row", async () => {
    await openAlbum("Deux disques");
    await page.locator(".track-row[data-track-id] .heart").first().focus();
    await page.keyboard.press("Enter");
    await page.waitForTimeout(600);
    assert.equal(await audioSrc(), "");
    await page.locator(".track-row[data-track-id] [aria-label='Plus']").first().focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector("#menu:not([hidden])");
    assert.equal(await audioSrc(), "");
    await page.keyboard.press("Escape");
  });

  await c.run("menus follow the arrow keys and Escape gives the focus back", async () => {
    await openAlbum("Deux disques");
    const more = page.locator(".track-row[data-track-id] [aria-label='Plus']").first();
    await more.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector("#menu:not([hidden])");
    const focused = () => page.evaluate(() => document.activeElement?.textContent.trim());
    const items = await page.$$eval("#menu button", (els) => els.map((e) => e.textContent.trim()));
    assert.equal(await focused(), items[0]);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), items[1]);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), items[items.length - 1]);
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#menu").isHidden());
    assert.ok(await more.evaluate((b) => b === document.activeElement), "focus back on the menu button");
  });

  await c.run("the track menu opens the information sheet of the track", async () => {
    await openAlbum("Deux disques");
    await page.locator(".track-row[data-track-id] [aria-label='Plus']").first().click();
    await page.locator("#menu button", { hasText: "Informations" }).click();
    const sheet = page.locator(".info-sheet");
    await sheet.waitFor();
    await page.waitForFunction(() => document.querySelector(".info-sheet .info-rows"), null, { timeout: 10000 });
    assert.ok((await sheet.innerText()).length > 20);
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
  });

  await c.run("dialogs keep the focus inside and give it back", async () => {
    await openView(page, app.base, "playlists");
    const create = page.locator(".view-head .button.primary");
    await create.click();
    await page.waitForSelector(".dialog input");
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      assert.ok(await page.evaluate(() => Boolean(document.activeElement?.closest(".dialog"))), `focus left the dialog after ${i + 1} Tab`);
    }
    await page.keyboard.press("Shift+Tab");
    assert.ok(await page.evaluate(() => Boolean(document.activeElement?.closest(".dialog"))));
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".dialog").count(), 0);
    assert.ok(await create.evaluate((b) => b === document.activeElement), "focus back on the button");
    // Enter creates, and does not go on to the button that gets the focus back.
    await create.click();
    await page.fill(".dialog input", "Au clavier");
    await page.keyboard.press("Enter");
    await page.waitForURL(/#\/playlist\/\d+/, { timeout: 10000 });
    await page.waitForTimeout(300);
    assert.equal(await page.locator(".dialog").count(), 0);
  });

  await c.run("an opened page takes the focus", async () => {
    await openView(page, app.base, "albums");
    await page.waitForSelector(".card");
    await page.locator("#nav a[data-route='artists']").focus();
    await newView(page, () => page.keyboard.press("Enter"), "artists");
    await page.waitForSelector(".view-head h1:has-text('Artistes')");
    await page.locator(".card").first().focus();
    // The focus moves once the artist's page is drawn, after its heading is there.
    await newView(page, () => page.locator(".card a").first().press("Enter"));
    await page.waitForSelector(".hero h1");
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "H1");
  });

  await c.run("search keeps one history entry, clears, and says when results are capped", async () => {
    await page.goto(`${app.base}/ui/index.html#/albums`);
    await page.waitForSelector(".card");
    const before = await page.evaluate(() => history.length);
    for (const text of ["Refr", "Refrain", "Refrain 0"]) {
      await page.fill("#search", text);
      await page.waitForSelector(`.view-head h1:has-text('${text}')`);
    }
    assert.equal(await page.evaluate(() => history.length), before + 1);
    await page.fill("#search", "Refrain");
    await page.waitForSelector(".view-head h1:has-text('« Refrain »')");
    await page.waitForSelector(".more-note");
    // The address changes at once; the results stay until the albums replace them.
    await newView(page, () => page.fill("#search", ""), "albums");
    assert.equal(await page.locator(".view-head h1:has-text('Refrain')").count(), 0);
  });

  await c.run("search ignores case and accents and numbers its rows by track", async () => {
    await page.goto(`${app.base}/ui/index.html#/albums`);
    await page.waitForSelector(".card");
    await page.fill("#search", "CASSE");
    await page.waitForSelector(".track-row[data-track-id] .name:has-text('Cassé')");
    await page.fill("#search", "deux");
    await page.waitForSelector(".view-head h1:has-text('« deux »')");
    await waitFor(async () => (await page.locator(".track-row[data-track-id]").count()) === 4, 5000, "the four tracks of Deux disques");
    const rows = await page.$$eval(".track-row[data-track-id]", (els) => els.map((el) => [el.querySelector(".name")?.firstChild?.textContent, el.querySelector(".n")?.dataset.number ?? el.querySelector(".n")?.textContent]));
    assert.deepEqual(rows, [["Deux A", "2"], ["Deux B", "2"], ["Un A", "1"], ["Un B", "1"]]);
    await page.fill("#search", "");
    await waitFor(() => page.evaluate(() => !location.hash.startsWith("#/search")), 5000, "leaving the results");
  });

  await c.run("a genre chosen in one scope does not filter another", async () => {
    await page.goto(`${app.base}/ui/index.html#/albums`);
    await page.waitForSelector(".card");
    const jazz = await page.$eval("select[aria-label=Genre]", (s) => [...s.options].find((o) => o.text.startsWith("Jazz"))?.value);
    await page.selectOption("select[aria-label=Genre]", jazz);
    await waitFor(async () => (await page.locator(".card").count()) === 1, 10000, "the Jazz album alone");
    await page.click("#scopes button:has-text('Rétro')");
    // The Jazz card stays on screen until the retro albums replace it.
    await waitFor(async () => (await page.locator(".card").count()) >= 2, 10000, "the retro albums, unfiltered");
    assert.ok(!(await page.evaluate(() => location.hash)).includes("genre"));
  });


  await c.run("beside a retro track the lyrics panel shows its details", async () => {
    const sid = (await rpc(app.base, token, "tracks", "retro")).find((x) => x.kind === "sid");
    await page.goto(`${app.base}/ui/index.html#/album/${sid.album_id}`);
    await page.waitForSelector(`.track-row[data-track-id="${sid.id}"]`);
    await page.dblclick(`.track-row[data-track-id="${sid.id}"]`);
    await page.click(".player [aria-label='Paroles']");
    await page.waitForSelector("#panel-body .info-section .info-rows tr", { timeout: 10000 });
    assert.equal(await page.locator("#panel-body .lyrics").count(), 0);
    await page.click("#panel-close");
  });

  await c.run("retro cards name their format and lengths follow the loops", async () => {
    await openView(page, app.base, "albums");
    // Every scope's view has retro cards: wait for the retro one.
    await newView(page, () => page.click("#scopes button:has-text('Rétro')"), "albums");
    await waitFor(async () => (await page.$$eval(".card .cover .badge", (els) => els.map((e) => e.textContent))).includes("SID"), 10000, "a SID badge");
    const badges = await page.$$eval(".card .cover .badge", (els) => els.map((e) => e.textContent));
    assert.ok(!badges.includes("RETRO"), badges.join());
    const sid = (await rpc(app.base, token, "tracks", "retro")).find((x) => x.kind === "sid");
    await openView(page, app.base, `album/${sid.album_id}`);
    await page.waitForSelector(".track-row[data-track-id]");
    const shown = await page.textContent(`.track-row[data-track-id="${sid.id}"] .d`);
    const looped = Math.floor(sid.duration * 3);
    assert.equal(shown.trim(), `${Math.floor(looped / 60)}:${String(looped % 60).padStart(2, "0")}`);
  });

  await c.run("the track list has an album column and sorts", async () => {
    // The album page left before has track rows too, but no album column.
    await openView(page, app.base, "tracks");
    await page.waitForSelector(".track-row.head [role=columnheader]:has-text('Album')");
    await page.waitForSelector(".track-row[data-track-id]");
    assert.ok(await page.locator(".track-row.head [role=columnheader]:has-text('Album')").count() === 1);
    await page.click(".track-row.head button:has-text('Titre')");
    const titles = await page.$$eval(".track-row[data-track-id] .t .name", (els) => els.map((e) => e.firstChild.textContent));
    const sorted = [...titles].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: "base", numeric: true }));
    assert.deepEqual(titles.slice(0, 10), sorted.slice(0, 10));
    await page.click(".track-row.head button:has-text('Titre')");
    const reversed = await page.$$eval(".track-row[data-track-id] .t .name", (els) => els.map((e) => e.firstChild.textContent));
    assert.equal(reversed[0], sorted[sorted.length - 1]);
  });

  await c.run("a retro track waiting for its conversion says so and counts", async () => {
    const sid = (await rpc(app.base, token, "tracks", "retro")).find((x) => x.kind === "sid");
    const p = await pairedPage(browser, app.base, token, PC, `#/album/${sid.album_id}`);
    // The first byte of a long conversion comes late: hold the answer back.
    await p.route(/\/track\//, async (route) => { await new Promise((r) => setTimeout(r, 3500)); await route.continue(); });
    await p.waitForSelector(".track-row[data-track-id]");
    await p.click(".actions .button.primary");
    await p.waitForSelector(`.track-row[data-track-id="${sid.id}"] .converting`, { timeout: 3000 });
    await p.waitForFunction((id) => /Conversion… [1-9]\d* s/.test(document.querySelector(`.track-row[data-track-id="${id}"] .converting`)?.textContent || ""), sid.id, { timeout: 3000 });
    await p.waitForFunction(() => document.getElementById("audio").currentTime > 0.3, null, { timeout: 60000 });
    assert.equal(await p.locator(".converting").count(), 0);
    await p.context().close();
  });

  await c.run("folder files select on one click and play on two, like track rows", async () => {
    const root = (await rpc(app.base, token, "browse", null)).dirs[0].path;
    await openView(page, app.base, `folders?path=${encodeURIComponent(`${root}/Road Trip`)}`);
    await page.waitForSelector(".list-item:has-text('01.mp3')");
    await page.evaluate(() => { const a = document.getElementById("audio"); a.pause(); a.removeAttribute("src"); a.load(); });
    await page.click(".list-item:has-text('01.mp3') .info");
    await page.waitForTimeout(500);
    assert.equal(await audioSrc(), "");
    await page.dblclick(".list-item:has-text('01.mp3') .info");
    await waitFor(async () => (await audioSrc()) !== "", 5000, "playing the file");
    await page.evaluate(() => document.getElementById("audio").pause());
  });

  await c.run("albums named after like-named folders say where they lie", async () => {
    await page.waitForSelector(".card[data-album-id]");
    const where = await page.$$eval(".card", (cards) => cards.filter((c) => c.querySelector(".title").textContent === "C64")
      .map((c) => { const box = c.getBoundingClientRect(), line = c.querySelector(".where");
        return line ? [line.textContent, line.getBoundingClientRect().bottom <= box.bottom + 0.5] : null; }));
    assert.ok(where.length >= 2, JSON.stringify(where));
    assert.ok(where.some((w) => w?.[0] === "Hubbard/C64") && where.some((w) => w?.[0] === "Galway/C64"), JSON.stringify(where));
    assert.ok(where.every((w) => w?.[1]), JSON.stringify(where));
    assert.equal(await page.locator(".card:has(.title:text-is('Fragile')) .where").count(), 0);
  });

  await c.run("tooltips hold back a label shown in full and go with a press", async () => {
    await page.waitForSelector(".card[data-album-id]");
    const title = page.locator(".card .title", { hasText: "Fragile" }).first();
    await title.hover();
    assert.equal(await title.getAttribute("title"), null, "a title read in full needs no tooltip");
    const queue = page.locator(".player [aria-label=\"File d'attente\"]");
    await queue.hover();
    assert.equal(await queue.getAttribute("title"), "File d'attente", "an icon keeps its name");
    await queue.click();
    await page.waitForSelector("#panel:not([hidden])");
    assert.equal(await queue.getAttribute("title"), null, "pressed, its tooltip goes");
    await page.mouse.move(5, 5);
    await waitFor(async () => (await queue.getAttribute("title")) === "File d'attente", 5000, "the tooltip back once the pointer left");
  });

  await c.run("cards have a menu", async () => {
    await page.goto(`${app.base}/ui/index.html#/albums`);
    await page.waitForSelector(".card");
    await page.locator(".card").first().hover();
    await page.locator(".card [aria-label='Plus']").first().click();
    const items = await page.$$eval("#menu button", (els) => els.map((e) => e.textContent.trim()));
    for (const wanted of ["Lire ensuite", "Ajouter à la file", "Ajouter à une playlist"]) assert.ok(items.includes(wanted), items.join());
    await page.keyboard.press("Escape");
  });

  await c.run("unknown albums and playlists have a not-found page", async () => {
    for (const [route, text] of [["album/987654", "Album introuvable"], ["playlist/987654", "Playlist introuvable"]]) {
      // The one page's not-found heading stays until the other's is drawn.
      await openView(page, app.base, route);
      await page.waitForSelector(".empty h2");
      assert.equal((await page.textContent(".empty h2")).trim(), text);
      assert.equal(await page.locator(".empty button").count(), 1, route);
    }
  });

  await c.run("playlist pages name one playlist and give its length; history gives the time", async () => {
    const tracks = (await rpc(app.base, token, "album", albumId("Deux disques"))).tracks;
    const { id } = await rpc(app.base, token, "create_playlist", "Longue", tracks.map((x) => x.id));
    await rpc(app.base, token, "played", tracks[0].id);
    await openView(page, app.base, `playlist/${id}`);
    await page.waitForSelector(".hero .kind");
    assert.equal((await page.textContent(".hero .kind")).trim().toLowerCase(), "playlist");
    assert.match(await page.textContent(".hero .meta"), /\d+ min/);
    await rpc(app.base, token, "played", tracks[1].id);
    await openView(page, app.base, "history");
    await page.waitForSelector(".track-row[data-track-id] .when");
    assert.match(await page.textContent(".track-row[data-track-id] .when"), /\d{4}/);
    // Every line of a row stays inside it, at both sizes.
    for (const size of [PC.viewport, PHONE.viewport]) {
      await page.setViewportSize(size);
      const spills = await page.$$eval(".track-row[data-track-id]", (rows) => rows.flatMap((row) => {
        const box = row.getBoundingClientRect();
        return [...row.querySelectorAll(".t *")].map((el) => el.getBoundingClientRect())
          .filter((r) => r.height && (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5)).map((r) => `${r.top}-${r.bottom} in ${box.top}-${box.bottom}`);
      }));
      assert.ok((await page.locator(".track-row[data-track-id]").count()) >= 2);
      assert.deepEqual(spills, [], `${size.width} px`);
    }
    await page.setViewportSize(PC.viewport);
  });

  await c.run("no critical or serious accessibility finding", async () => {
    const found = [];
    for (const options of [PC, PHONE]) {
      const p = await pairedPage(browser, app.base, token, options);
      for (const route of ["albums", `album/${albumId("Deux disques")}`, "tracks", "artists", "folders", "playlists", "settings", "search?q=Refrain"]) {
        // Each view in turn, not the one before it still on screen.
        await openView(p, app.base, route);
        await p.waitForSelector(".view > *");
        await p.waitForTimeout(300);
        for (const v of await axe(p)) found.push(`${options.viewport.width} ${route} ${v}`);
      }
      await p.context().close();
    }
    assert.deepEqual(found, []);
  });

  await c.run("reduced motion holds the playing bars still", async () => {
    const p = await pairedPage(browser, app.base, token, { ...PC, reducedMotion: "reduce" }, `#/album/${albumId("Deux disques")}`);
    await p.waitForSelector(".track-row[data-track-id]");
    await p.click(".actions .button.primary");
    await p.waitForSelector(".track-row.playing .bars i");
    await p.waitForFunction(() => document.getElementById("audio").currentTime > 0.3);
    const animation = await p.$$eval(".track-row.playing .bars i", (els) => els.map((e) => getComputedStyle(e).animationName));
    assert.deepEqual(animation, ["none", "none", "none"]);
    await p.context().close();
  });

  await c.run("a missing file gives one message and the next track plays", async () => {
    rmSync(join(music, "Fragile", "01.flac"));
    await openAlbum("Fragile");
    await page.click(".actions .button.primary");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.5, null, { timeout: 20000 });
    assert.equal((await page.textContent(".player .now .name")).trim(), "Solide");
    const toasts = await page.$$eval(".toast.error .text", (els) => els.map((e) => e.textContent));
    assert.equal(toasts.length, 1, toasts.join(" | "));
    // It says why, in the page's language.
    assert.equal(toasts[0], "Lecture impossible : Cassé (fichier introuvable)");
  });

  await c.run("a damaged file is called damaged", async () => {
    const file = join(music, "Rayures", "01.mp3");
    writeFileSync(file, Buffer.alloc(statSync(file).size, 0x5a));
    await openAlbum("Rayures");
    await page.click(".actions .button.primary");
    await page.waitForSelector(".toast.error .text", { timeout: 20000 });
    assert.equal(await page.textContent(".toast.error .text"), "Lecture impossible : Sillon (fichier endommagé)");
  });

  await c.run("a stopped program shows an offline state, and a restart resumes the queue", async () => {
    await openAlbum("Deux disques");
    await page.click(".actions .button.primary");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.5, null, { timeout: 20000 });
    await page.evaluate(() => document.getElementById("audio").pause());
    await app.stop();
    await page.evaluate(() => { location.hash = "#/artists"; });
    await page.waitForSelector(".offline", { timeout: 10000 });
    assert.equal(await page.locator("h1:has-text('Failed to fetch'), h2:has-text('Failed to fetch')").count(), 0);
    await app.start();
    await page.waitForSelector(".view-head h1:has-text('Artistes')", { timeout: 20000 });
    await page.click(".player [aria-label='Suivant']");
    await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.5, null, { timeout: 20000 });
    assert.equal((await page.textContent(".player .now .name")).trim(), "Deux A");
  });
  page.errors.forEach((e) => c.failures.push(e));
} catch (err) {
  c.failures.push(String(err.stack || err));
} finally {
  await browser.close();
  await app.stop();
}
console.log(JSON.stringify({ passed: c.passed, failures: c.failures }));
