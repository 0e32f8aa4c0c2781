// Plays each URL given on the command line in Chromium's own <audio> element and prints,
// as one JSON line per URL, whether playback started, how far it got and the duration
// the browser learnt. Used by the C++ tests to check what the media server serves.
import { chromium } from "playwright-core";

const urls = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required", "--mute-audio"],
});
try {
  const page = await browser.newPage();
  for (const url of urls) {
    const result = await page.evaluate(async (src) => {
      const audio = new Audio();
      audio.muted = true;
      const started = performance.now();
      let firstPlaying = null;
      audio.addEventListener("playing", () => { if (firstPlaying === null) firstPlaying = performance.now() - started; });
      audio.src = src;
      let error = null;
      try {
        await audio.play();
      } catch (e) {
        error = String(e);
      }
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const out = {
        url: src,
        error: error || (audio.error ? `media error ${audio.error.code}` : null),
        played: audio.currentTime,
        duration: Number.isFinite(audio.duration) ? audio.duration : null,
        first_playing_ms: firstPlaying,
      };
      audio.pause();
      audio.removeAttribute("src");
      audio.load();
      return out;
    }, url);
    console.log(JSON.stringify(result));
  }
} finally {
  await browser.close();
}
