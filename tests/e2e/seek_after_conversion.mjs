// Plays one URL in Chromium's own <audio> element, waits until a flag file appears (the
// C++ test makes it once the conversion behind the URL has ended), then seeks and lets
// it play on. Prints one JSON line: whether it was playing before the flag, where it
// got to after the seek, and any media error.
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";

const [url, flag, target] = process.argv.slice(2);
const seekTo = Number(target);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required", "--mute-audio"],
});
try {
  const page = await browser.newPage();
  const started = await page.evaluate(async (src) => {
    const audio = new Audio();
    audio.muted = true;
    window.player = audio;
    const playing = new Promise((resolve) => audio.addEventListener("playing", resolve, { once: true }));
    audio.src = src;
    try {
      await audio.play();
    } catch (e) {
      return String(e);
    }
    await Promise.race([playing, new Promise((r) => setTimeout(r, 10000))]);
    return audio.currentTime > 0 || !audio.paused ? "playing" : "not playing";
  }, url);
  const beforeFlag = !existsSync(flag);
  for (let i = 0; i < 1200 && !existsSync(flag); ++i) await sleep(100);
  const result = await page.evaluate(async (to) => {
    const audio = window.player;
    audio.currentTime = to;
    await new Promise((r) => setTimeout(r, 2500));
    return {
      error: audio.error ? `media error ${audio.error.code}: ${audio.error.message}` : null,
      time: audio.currentTime,
      paused: audio.paused,
      duration: Number.isFinite(audio.duration) ? audio.duration : null,
    };
  }, seekTo);
  console.log(JSON.stringify({ started, playing_during_conversion: beforeFlag, ...result }));
} finally {
  await browser.close();
}
