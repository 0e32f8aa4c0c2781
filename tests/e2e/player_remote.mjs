// The player bar while a speaker plays: whether the player counts as playing for each
// state a speaker reports, which is what a move to another place carries over, the
// bar's main button, and its volume slider. Prints one JSON report.
//   node player_remote.mjs WEB_DIR
import { serveModulePage } from "./support/module_page.mjs";
import { launch } from "./support/program.mjs";

const web = process.argv[2];
const PAGE = `<!doctype html><html lang="fr"><body>
<audio id="audio"></audio><div class="player" id="bar"></div><div id="toasts"></div>
<script>window.elvoria = { call: async () => ({}) };</script>
<script type="module">
  import { Player, renderBar } from "./player.js";
  const player = new Player(document.getElementById("audio"));
  renderBar(document.getElementById("bar"), player, {});
  player.queue = [{ id: 1, title: "Un", duration: 100 }];
  player.index = 0;
  player.setRemote({ play: () => true, command: () => true });
  window.look = (state, volume = 40) => {
    player.remoteUpdate({ state, position: 3, duration: 100, volume, ended: false, index: 0 });
    return { playing: player.playing, label: document.querySelector("#bar .main-button").getAttribute("aria-label"),
             volume: Number(document.querySelector("#bar input.wide").value) };
  };
  window.setVolume = (v) => player.setVolume(v);
  window.ready = true;
</script></body></html>`;

const report = { states: {}, errors: [] };
const served = await serveModulePage(web, PAGE);
const browser = await launch();
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => report.errors.push(`page: ${e.message}`));
  await page.goto(`${served.base}/test.html`);
  await page.waitForFunction(() => window.ready);
  for (const state of ["playing", "loading", "paused", "stopped"])
    report.states[state] = await page.evaluate((s) => window.look(s), state);
  // The slider after a known volume, then after states without one, before and after
  // the listener sets it here.
  report.volumes = await page.evaluate(() => {
    const seen = [window.look("playing", 40).volume, window.look("playing", null).volume];
    window.setVolume(0.3);
    seen.push(window.look("playing", null).volume);
    return seen;
  });
} catch (e) {
  report.errors.push(String(e));
} finally {
  await browser.close();
  served.close();
}
console.log(JSON.stringify(report));
