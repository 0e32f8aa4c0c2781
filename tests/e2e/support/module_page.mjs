// One of the page's modules on a test page of its own, served with the web folder, for
// tests that replace the program's bridge with a recorder.
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

export async function serveModulePage(web, html) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/test.html") {
      res.writeHead(200, { "Content-Type": "text/html" });
      return res.end(html);
    }
    const file = path.join(web, path.normalize(url.pathname).replace(/^\/+/, ""));
    if (!file.startsWith(web)) { res.writeHead(403); return res.end(); }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": file.endsWith(".js") ? "text/javascript" : "text/plain" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}
