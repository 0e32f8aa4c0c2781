// The real program's page as a paired phone uses it, with gmediarender on the network:
// plays an album here, moves it to the renderer through the speaker picker, lets the
// renderer finish the first track so that the page chains the second, then moves back.
// Asks the renderer itself (SOAP) what it was told. Prints one JSON object.
//   node program_page.mjs BASE_URL CODE RENDERER_CONTROL_BASE DEVICE_NAME
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "e2e", "package.json"));
const { chromium } = require("playwright-core");
const [base, code, control, deviceName] = process.argv.slice(2);
const report = { paired: false, chosen: "", uris: [], after_release: "", headings: [], errors: [] };

async function ask(action, element) {
  const type = "urn:schemas-upnp-org:service:AVTransport:1";
  const body = `<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:${action} xmlns:u="${type}"><InstanceID>0</InstanceID></u:${action}></s:Body></s:Envelope>`;
  const r = await fetch(`${control}/upnp/control/rendertransport1`, {
    method: "POST", body, headers: { "Content-Type": 'text/xml; charset="utf-8"', SOAPACTION: `"${type}#${action}"` },
  });
  const text = await r.text();
  const m = text.match(new RegExp(`<${element}>([^<]*)</${element}>`));
  return m ? m[1].replace(/&amp;/g, "&") : "";
}
const until = async (probe, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await probe();
    if (v) return v;
    await new Promise((ok) => setTimeout(ok, 200));
  }
  return null;
};

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--autoplay-policy=no-user-gesture-required", "--mute-audio", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => report.errors.push(`page: ${e.message}`));
  report.rpc = [];
  page.on("response", async (res) => {
    const m = res.url().match(/\/remote\/rpc\/(output\w*)/);
    if (m) report.rpc.push(`${m[1]} ${res.request().postData()} -> ${await res.text().catch(() => "?")}`);
  });
  await page.goto(`${base}/`);
  await page.waitForSelector(".pairing input", { timeout: 20000 });
  await page.fill(".pairing input[inputmode=numeric]", code);
  await page.fill(".pairing input:not([inputmode])", "Téléphone de test");
  await page.click(".pairing button");
  await page.waitForSelector(".card .title", { timeout: 30000 });
  report.paired = true;
  await page.locator(".card", { has: page.locator(".title", { hasText: "Salle" }) }).first().click();
  await page.waitForSelector(".track-row[data-track-id]", { timeout: 20000 });
  await page.click(".actions .button.primary");
  await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.3, null, { timeout: 30000 });

  // Paused here first, so that the first track is still the current one when the search
  // for speakers ends; it moves to the renderer paused, and the bar resumes it there.
  await page.click(".player .main-button");
  await page.waitForFunction(() => document.getElementById("audio").paused);
  report.now = await page.textContent(".player .now .name");
  await page.click(".output-button");
  await page.waitForSelector(`.output-entry >> text=${deviceName}`, { timeout: 30000 });
  report.headings = await page.locator(".output-heading").allTextContents();
  await page.click(`.output-entry >> text=${deviceName}`);
  report.chosen = await until(async () => {
    const name = await page.textContent(".output-name");
    return name === deviceName ? name : null;
  }, 20000) || "";
  const first = await until(() => ask("GetMediaInfo", "CurrentURI"), 20000);
  report.uris.push(first || "");
  report.moved_paused = await until(async () => {
    const s = await ask("GetTransportInfo", "CurrentTransportState");
    return s === "PAUSED_PLAYBACK" ? s : null;
  }, 10000) || "";
  // Paused on the renderer, the bar offers to play.
  await page.waitForFunction(() => document.querySelector(".player .main-button")?.getAttribute("aria-label") === "Lecture");
  await page.click(".player .main-button");
  // The first track is 4 s long: once the renderer ends it, the page plays the next one.
  const second = await until(async () => {
    const uri = await ask("GetMediaInfo", "CurrentURI");
    return uri && uri !== first ? uri : null;
  }, 30000);
  report.uris.push(second || "");
  report.local_paused = await page.evaluate(() => document.getElementById("audio").paused);

  // Back to the phone: the renderer is stopped.
  await page.click(".output-button");
  await page.click(".output-entry >> nth=0");
  report.after_release = await until(async () => {
    const s = await ask("GetTransportInfo", "CurrentTransportState");
    return s === "STOPPED" ? s : null;
  }, 15000) || await ask("GetTransportInfo", "CurrentTransportState");
} catch (e) {
  report.errors.push(String(e));
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
