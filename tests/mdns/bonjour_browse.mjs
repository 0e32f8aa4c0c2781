// Browses one DNS-SD type with npm's bonjour-service, a browser nobody here wrote, and
// prints as JSON what it found: name, host, port, IPv4 addresses and TXT.
//
//   node bonjour_browse.mjs TYPE PROTOCOL SECONDS INTERFACE_ADDRESS
import { createRequire } from "node:module";

const require = createRequire(new URL("../e2e/package.json", import.meta.url));
const { Bonjour } = require("bonjour-service");

const [type, protocol, seconds, address] = process.argv.slice(2);
const bonjour = new Bonjour({ interface: address, bind: "0.0.0.0" }, (err) => {
  console.error(String(err));
  process.exit(1);
});
const found = new Map();
bonjour.find({ type, protocol }, (s) => {
  found.set(s.name, {
    name: s.name,
    host: s.host,
    port: s.port,
    addresses: (s.addresses || []).filter((a) => !a.includes(":")),
    txt: Object.entries(s.txt || {}).map(([k, v]) => `${k}=${v}`).sort(),
  });
});
setTimeout(() => {
  console.log(JSON.stringify([...found.values()]));
  bonjour.destroy();
  process.exit(0);
}, Number(seconds) * 1000);
