// What the tests and the benchmark in Chromium share: Debian's browser driven by puppeteer-core
// (installed under the build folder, never a browser of its own), and a static server on
// 127.0.0.1, the only address the browser is let reach.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const deps = process.env.SCT_BROWSER_DEPS;
if (!deps) throw new Error("SCT_BROWSER_DEPS is not set: the folder puppeteer-core is installed in; scripts/browser_test.sh sets it");
const puppeteer = createRequire(path.join(path.resolve(deps), "package.json"))("puppeteer-core");

export const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

const kTypes = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css",
  ".png": "image/png" };

// Serves `routes` (URL path to file) and the files under `root`; every request is logged.
export async function serve(root, routes = {}) {
  const requests = [];
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    requests.push(url.pathname);
    const name = decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname);
    const file = routes[name] ?? path.join(root, path.normalize(name));
    if ((routes[name] === undefined && !file.startsWith(root + path.sep)) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": kTypes[path.extname(file)] ?? "application/octet-stream", "cache-control": "no-store" });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Headless Chromium on a fresh profile, with nothing of its own going out: no updates, sync,
// QUIC or background fetches, and every host but 127.0.0.1 resolved to nothing.
export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "sct-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`,
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"];
  // Chromium's sandbox refuses to start as root; anyone else keeps it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({
    executablePath: chromiumPath, headless: true, pipe: true, args,
    ignoreDefaultArgs: ["--user-data-dir"], defaultViewport: { width: 1200, height: 900 },
  });
  const close = async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}
