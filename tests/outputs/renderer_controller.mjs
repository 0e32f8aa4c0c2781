// A control point nobody here wrote, upnp-mediarenderer-client, taking a renderer through
// what phone apps do: subscribe to its events, load and play a URL, pause, seek, set the
// volume, read position, duration and protocols, stop. One JSON line of what it saw.
//
//   node renderer_controller.mjs DESCRIPTION_URL MEDIA_URL
import http from "node:http";
import { createRequire } from "node:module";

// The library asks for "Connection: close"; Node's agent would reuse the closed socket.
http.globalAgent = new http.Agent({ keepAlive: false });

const require = createRequire(new URL("../e2e/package.json", import.meta.url));
const MediaRendererClient = require("upnp-mediarenderer-client");

const [description, media] = process.argv.slice(2);
const client = new MediaRendererClient(description);
const fail = (what) => {
  console.error(String(what && what.message ? what.message : what));
  process.exit(1);
};
client.on("error", fail);

const states = [];
const seen = {};
const waiters = {};
const wait = (name) =>
  new Promise((resolve, reject) => {
    if (seen[name]) return resolve();
    const timer = setTimeout(() => reject(new Error("no " + name + " event")), 10000);
    waiters[name] = () => {
      clearTimeout(timer);
      resolve();
    };
  });
const heard = (name) => {
  seen[name] = true;
  if (waiters[name]) waiters[name]();
};
client.on("status", (e) => {
  if (e.TransportState) states.push(e.TransportState);
  heard("status");
});
for (const name of ["playing", "paused", "stopped"]) client.on(name, () => heard(name));
const call = (method, ...args) =>
  new Promise((resolve, reject) =>
    client[method](...args, (err, result) => (err ? reject(err) : resolve(result))),
  );

try {
  // The first event is the whole state: once it came, every change is heard.
  await wait("status");
  seen.playing = false;
  await call("load", media, { autoplay: true, contentType: "audio/mpeg", metadata: { title: "Première", type: "audio" } });
  await wait("playing");
  seen.paused = false;
  await call("pause");
  await wait("paused");
  await call("seek", 42);
  const position = await call("getPosition");
  await call("setVolume", 37);
  const volume = await call("getVolume");
  const duration = await call("getDuration");
  const protocols = await call("getSupportedProtocols");
  seen.playing = false;
  await call("play");
  await wait("playing");
  seen.stopped = false;
  await call("stop");
  await wait("stopped");
  console.log(JSON.stringify({ position, volume, duration, sinks: protocols.map((p) => p.contentFormat), states }));
  process.exit(0);
} catch (err) {
  fail(err);
}
