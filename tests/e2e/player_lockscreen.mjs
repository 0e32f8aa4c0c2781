// The phone's lock screen and headset buttons: what plays is shown through Media
// Session, and its actions drive the player as the buttons mean them.
import { audioTime, PHONE, playAlbum, run, seekDone, until } from "./player_lib.mjs";

// Keeps the handlers the page registers so that the test can press them.
const keepHandlers = () => {
  window.__actions = {};
  const ms = navigator.mediaSession;
  const register = ms.setActionHandler.bind(ms);
  ms.setActionHandler = (name, fn) => { window.__actions[name] = fn; register(name, fn); };
};

await run(async ({ open, test }) => {
  const phone = await open(PHONE, "#/albums", keepHandlers);
  await playAlbum(phone, "Alpha");
  const press = (name, details = {}) => phone.evaluate(([n, d]) => window.__actions[n]?.({ action: n, ...d }), [name, details]);
  const session = () => phone.evaluate(() => ({
    title: navigator.mediaSession.metadata?.title, art: navigator.mediaSession.metadata?.artwork?.[0]?.src || "",
    state: navigator.mediaSession.playbackState, paused: document.getElementById("audio").paused,
  }));

  await test("the lock screen shows the playing track", async () => {
    const s = await session();
    return [s.title === "Alpha 1" && s.state === "playing", s];
  });

  await test("play and pause mean play and pause, not a toggle", async () => {
    await press("play");
    await phone.waitForTimeout(200);
    const stillPlaying = await session();
    await press("pause");
    // The lock screen's state follows the audio element's pause event.
    await until(phone, () => navigator.mediaSession.playbackState === "paused");
    const paused = await session();
    await press("pause");
    await phone.waitForTimeout(200);
    const stillPaused = await session();
    await press("play");
    await phone.waitForFunction(() => !document.getElementById("audio").paused);
    return [!stillPlaying.paused && paused.paused && paused.state === "paused" && stillPaused.paused,
      { stillPlaying, paused, stillPaused }];
  });

  await test("seeking and skipping from the lock screen", async () => {
    await press("seekto", { seekTime: 12 });
    await seekDone(phone);
    const at = await audioTime(phone);
    await press("seekbackward", { seekOffset: 5 });
    await seekDone(phone);
    const back = await audioTime(phone);
    await press("nexttrack");
    await phone.waitForFunction(() => navigator.mediaSession.metadata?.title === "Alpha 2");
    return [Math.abs(at - 12) < 1.5 && Math.abs(back - 7) < 1.5, { at, back }];
  });
});
