// Another UPnP control point on the same renderer, as a listener's phone app would be,
// driven through a public client library: it stops the renderer, or loads and plays a URL
// of its own.
//
//   node other_controller.mjs DESCRIPTION_URL stop
//   node other_controller.mjs DESCRIPTION_URL load URL
import http from "node:http";
import { createRequire } from "node:module";

// The library asks for "Connection: close", but Node's agent would still reuse the socket
// the renderer closed, and the second request would find it dead.
http.globalAgent = new http.Agent({ keepAlive: false });

const require = createRequire(new URL("../e2e/package.json", import.meta.url));
const MediaRendererClient = require("upnp-mediarenderer-client");

const [description, action, url] = process.argv.slice(2);
const client = new MediaRendererClient(description);
const done = (err) => {
  if (err) {
    console.error(String(err.message || err));
    process.exit(1);
  }
  console.log("ok");
  process.exit(0);
};
if (action === "stop") client.stop(done);
else if (action === "load") {
  const metadata = { title: "Theirs", type: "audio" };
  // Stopped first, as careful control apps do (rygel answers 701 otherwise).
  client.stop((err) => (err ? done(err) : client.load(url, { autoplay: true, contentType: "audio/mpeg", metadata }, done)));
} else done(new Error(`unknown action ${action}`));
