// Seconds of each of RUNS decodes of FILE to RGBA by the package in headless Chromium, one a
// line, the file already in the page's memory as the viewer has it.
//   SCT_BROWSER_DEPS=DIR SCT_WEB_BUILD=DIR node web/browser/bench.mjs FILE RUNS
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { launch, serve } from "./chromium.mjs";

const [file, runs = "5"] = process.argv.slice(2);
const web = path.resolve(process.env.SCT_WEB_BUILD ?? "build/web");
const page = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "sct-bench-")), "bench.html");
fs.writeFileSync(page, "<!doctype html><title>bench</title>\n");
const server = await serve(web, { "/bench.html": page, "/image.sct": path.resolve(file) });
const chromium = await launch();
try {
  const tab = await chromium.browser.newPage();
  await tab.goto(`${server.origin}/bench.html`);
  const times = await tab.evaluate(async (runs) => {
    const sct = await import("/package/index.js");
    const bytes = new Uint8Array(await (await fetch("/image.sct")).arrayBuffer());
    await sct.info(bytes);  // the module instantiated before the clock starts
    const times = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      const image = await sct.decode(bytes);
      times.push((performance.now() - start) / 1000);
      if (image.data.length !== image.width * image.height * 4) throw new Error("short image");
    }
    return times;
  }, Number(runs));
  for (const t of times) console.log(t.toFixed(6));
} finally {
  await chromium.close();
  await server.close();
  fs.rmSync(path.dirname(page), { recursive: true, force: true });
}
