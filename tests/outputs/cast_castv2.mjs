// A Chromecast controller nobody here wrote, castv2-client, drives a device at a known
// address: the default media receiver launched, a track loaded, the statuses the device
// pushes, pause, play, seek and the volume. Prints one JSON line per step.
//
// Last, a URL the device cannot open: the load fails and the session ends in error.
//
//   node cast_castv2.mjs HOST PORT URL BAD_URL
import { createRequire } from "node:module";

const require = createRequire(new URL("../e2e/package.json", import.meta.url));
const { Client, DefaultMediaReceiver } = require("castv2-client");

const [host, port, url, badUrl] = process.argv.slice(2);
const say = (step, values = {}) => console.log(JSON.stringify({ step, ...values }));
const fail = (err) => {
  say("error", { message: String(err && err.message ? err.message : err) });
  process.exit(1);
};
setTimeout(() => fail("timed out"), 40000).unref();

const pushed = [];
const waiters = [];
const heard = (state, reason) =>
  new Promise((resolve) => {
    const last = () => pushed[pushed.length - 1];
    const check = () =>
      pushed.length && last().playerState === state && (!reason || last().idleReason === reason);
    if (check()) return resolve(true);
    waiters.push({ check, resolve });
    setTimeout(() => resolve(false), 10000);
  });
const call = (fn) => new Promise((resolve, reject) => fn((err, v) => (err ? reject(err) : resolve(v))));

// The library reads its protobuf schema asynchronously and throws on a message sent before.
const proto = require("castv2/lib/proto.js");
for (let i = 0; i < 200; i++) {
  try {
    proto.CastMessage.serialize({});
    break;
  } catch {
    await new Promise((r) => setTimeout(r, 20));
  }
}

const client = new Client();
client.on("error", fail);
client.connect({ host, port: Number(port), rejectUnauthorized: false }, async () => {
  try {
    const volume = await call((cb) => client.getVolume(cb));
    say("connected", { volume: volume.level });
    const player = await call((cb) => client.launch(DefaultMediaReceiver, cb));
    player.on("status", (status) => {
      pushed.push(status);
      for (const w of waiters.splice(0)) if (w.check()) w.resolve(true); else waiters.push(w);
    });
    const media = {
      contentId: url,
      contentType: "audio/flac",
      streamType: "BUFFERED",
      metadata: { type: 0, metadataType: 3, title: "Titre" },
    };
    const loaded = await call((cb) => player.load(media, { autoplay: true }, cb));
    say("loaded", {
      session: loaded.mediaSessionId,
      state: loaded.playerState,
      contentType: loaded.media && loaded.media.contentType,
      streamType: loaded.media && loaded.media.streamType,
      duration: loaded.media && loaded.media.duration,
    });
    say("playing", { heard: await heard("PLAYING") });
    await call((cb) => player.pause(cb));
    say("paused", { heard: await heard("PAUSED") });
    await call((cb) => player.seek(1.5, cb));
    const now = await call((cb) => player.getStatus(cb));
    say("sought", { time: now.currentTime, state: now.playerState });
    await call((cb) => player.play(cb));
    say("resumed", { heard: await heard("PLAYING") });
    const set = await call((cb) => client.setVolume({ level: 0.25 }, cb));
    say("volume", { level: set.level });
    const ended = await heard("IDLE", "FINISHED");
    say("finished", {
      heard: ended,
      reason: pushed.length ? pushed[pushed.length - 1].idleReason : null,
      states: pushed.map((s) => s.playerState),
    });
    const failed = await call((cb) => player.load({ ...media, contentId: badUrl }, { autoplay: true }, cb))
      .then(() => "loaded", (err) => String(err.message || err));
    const error = await heard("IDLE", "ERROR");
    say("bad url", {
      load: failed,
      heard: error,
      reason: pushed.length ? pushed[pushed.length - 1].idleReason : null,
    });
    client.close();
    process.exit(0);
  } catch (err) {
    fail(err);
  }
});
