// The viewer's parts that run without a page: its worker, driven as the page drives it, and the
// title it writes into a saved PNG, read back by Pillow.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import vm from "node:vm";

import { rgbOf, runSctool, samplePath, sct, sctoolMessage, source, webBuild, workDir } from "./support.mjs";

const viewer = path.join(webBuild, "viewer");
// The worker as the page starts it: the text worker_source.js holds, run as a classic script in
// a realm of its own whose global is its `self`.
const answers = [];
const page = {};
vm.runInNewContext(fs.readFileSync(path.join(viewer, "worker_source.js"), "utf8"), page);
const self = vm.createContext({
  postMessage: (answer) => answers.push(answer), WebAssembly, TextEncoder, TextDecoder, atob, console,
});
self.self = self;
vm.runInContext(page.SCT_WORKER_SOURCE, self);
vm.runInThisContext(fs.readFileSync(path.join(viewer, "png_title.js"), "utf8"));
const withTitle = globalThis.withTitle;
const bytesOf = (array) => Buffer.from(array.buffer, array.byteOffset, array.byteLength);

// The worker's last answer for `bytes`, and the progress it posted before it.
async function open(bytes, name) {
  answers.length = 0;
  await self.onmessage({ data: { bytes: new Uint8Array(bytes).buffer, name } });  // a copy: a Buffer's slice is a view
  return { answer: answers.at(-1), progress: answers.filter((a) => a.kind === "progress") };
}

describe("viewer worker", () => {
  test("an image comes with its header, every pixel, and progress up to its last row", async () => {
    const bytes = fs.readFileSync(samplePath("rgb"));
    const { answer, progress } = await open(bytes, "rgb.sct");
    assert.equal(answer.kind, "image");
    assert.equal(answer.info.file, "rgb.sct");
    assert.equal(answer.scale, 1);
    assert.ok(bytesOf(answer.data).equals(bytesOf((await sct.decode(bytes)).data)));
    assert.deepEqual({ ...progress.at(-1) }, { kind: "progress", rows: answer.height, height: answer.height });
  });

  test("a damaged file gives sctool's message; one that lacks lines is shown with it", async () => {
    const rgb = fs.readFileSync(samplePath("rgb"));
    const dir = workDir("viewer");
    for (const [bytes, shown] of [[rgb.subarray(0, 1000), false], [Buffer.from("not an image"), false], [rgb.subarray(0, rgb.length - 700), true]]) {
      const file = path.join(dir, "damaged.sct");
      fs.writeFileSync(file, bytes);
      const message = sctoolMessage(runSctool("decode", file, path.join(dir, "out.ppm")).stderr, file);
      const { answer } = await open(bytes, "damaged.sct");
      if (shown) {
        assert.equal(answer.kind, "image");
        assert.equal(answer.refusal, message);
        assert.ok(bytesOf(answer.data).equals(bytesOf((await sct.decode(bytes, { partial: true })).data)));
      } else {
        assert.equal(answer.kind, "error");
        assert.equal(answer.message, message);
      }
    }
    fs.rmSync(dir, { recursive: true });
  });

  test("an image wider than a canvas takes is scaled down, not failed", async () => {
    const width = 20000, height = 3;
    const data = Uint8Array.from({ length: width * height }, (_, i) => (i % width) >> 7);
    const bytes = await sct.encode({ width, height, data, colorModel: "grey" });
    const { answer } = await open(bytes, "wide.sct");
    assert.equal(answer.kind, "image");
    assert.equal(answer.width, 16384);
    assert.ok(answer.scale < 1);
    // Nearest pixels: the last column shown is one of the last the file has.
    const { rgb } = rgbOf(answer.data);
    assert.equal(rgb[3 * (answer.width - 1)], (width - 2) >> 7);
  });
});

describe("saved PNG", () => {
  test("keeps the title, and its pixels, as Pillow reads it", () => {
    // A PNG without a title, as canvas.toBlob writes one.
    const dir = workDir("png");
    const png = path.join(source, "samples", "sample.png");
    const titled = path.join(dir, "titled.png");
    const title = "Scan № 7 — grüne Wiese";
    fs.writeFileSync(titled, withTitle(new Uint8Array(fs.readFileSync(png)), title));
    const read = execFileSync("/usr/bin/python3", ["-c", `
import sys
from PIL import Image
a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])
b.load()
print(b.info.get("Title", ""))
print(a.tobytes() == b.tobytes())
`, png, titled], { encoding: "utf8" });
    assert.deepEqual(read.trim().split("\n"), [title, "True"]);
    fs.rmSync(dir, { recursive: true });
  });
});
