// The package against the native sctool: the same listing, the same pixels, the same refusals.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import {
  rgbOf, runSctool, samplePath, samples, sct, sctoolDecode, sctoolInfo, sctoolMessage, workDir,
} from "./support.mjs";

const read = (name) => new Uint8Array(fs.readFileSync(samplePath(name)));

describe("samples", () => {
  for (const name of samples) {
    const file = samplePath(name);
    const grey = name === "grey";

    test(`${name}: info has sctool info's keys and values`, async () => {
      assert.deepEqual(await sct.info(read(name), { name: file }), sctoolInfo(file));
    });

    test(`${name}: rgba is sctool decode's pixels, opaque`, async () => {
      const decoded = await sct.decode(read(name));
      const expected = sctoolDecode(file);
      assert.equal(decoded.width, expected.width);
      assert.equal(decoded.height, expected.height);
      assert.ok(decoded.data instanceof Uint8ClampedArray);
      const { rgb, opaque } = rgbOf(decoded.data);
      assert.ok(opaque);
      assert.deepEqual(rgb, new Uint8Array(expected.data));
      assert.equal(decoded.colorModel, decoded.info.colorModel);
    });

    if (!name.startsWith("cmyk")) {
      test(`${name}: native is sctool decode's samples`, async () => {
        const decoded = await sct.decode(read(name), { mode: "native" });
        const expected = sctoolDecode(file, { grey });
        assert.equal(decoded.channels, expected.channels);
        assert.deepEqual(decoded.data, new Uint8Array(expected.data));
      });
    }

    test(`${name}: native samples encoded again decode as the sample does`, async () => {
      const decoded = await sct.decode(read(name), { mode: "native" });
      const bytes = await sct.encode({
        width: decoded.width, height: decoded.height, data: decoded.data,
        colorModel: decoded.colorModel, title: decoded.info.title, dpi: [decoded.info.xDpi, decoded.info.yDpi],
      });
      const again = await sct.decode(bytes, { mode: "native" });
      assert.deepEqual(again.data, decoded.data);
      assert.equal(again.info.title, decoded.info.title);
      // What sctool makes of the package's file is what it makes of the sample.
      const dir = workDir("encode");
      const out = path.join(dir, "again.sct");
      fs.writeFileSync(out, bytes);
      assert.deepEqual(sctoolDecode(out).data, sctoolDecode(file).data);
      assert.equal(sctoolInfo(out).colorModel, decoded.colorModel);
      fs.rmSync(dir, { recursive: true });
    });
  }
});

// Damaged files, made from the samples; each is decoded by both, as it is and in each reading
// sctool's options choose.
const rgb = read("rgb");
const padded = read("rgb-odd-padded");
const damaged = [
  ["not an image", new TextEncoder().encode("this is a text file, not an image\n".repeat(80))],
  ["empty", new Uint8Array(0)],
  ["header cut short", rgb.slice(0, 1000)],
  ["signature changed", (() => { const b = rgb.slice(); b[80] = 0x58; b[81] = 0x59; return b; })()],
  ["data area cut", rgb.slice(0, rgb.length - 500)],
  ["one byte short", rgb.slice(0, rgb.length - 1)],
  ["padded, stray bytes after it", Uint8Array.from([...padded, ...new Uint8Array(77)])],
  ["padded, cut", padded.slice(0, padded.length - 40)],
];

describe("damaged files are refused, or read, as sctool does", () => {
  const dir = workDir("damaged");
  for (const [what, bytes] of damaged) {
    const file = path.join(dir, `${what.replaceAll(/[ ,]+/g, "-")}.sct`);
    fs.writeFileSync(file, bytes);
    const readings = [
      ["", {}, []],
      [", partial", { partial: true }, ["--partial"]],
      [", as padded", { layout: "padded" }, ["--layout", "padded"]],
      [", as unpadded", { layout: "unpadded" }, ["--layout", "unpadded"]],
    ];
    for (const [how, asked, options] of readings) {
      test(`${what}${how}`, async () => {
        const out = path.join(dir, `${path.basename(file)}${how.replaceAll(/[ ,]+/g, "-")}.ppm`);
        const run = runSctool("decode", ...options, file, out);
        if (run.status === 0) {
          const decoded = await sct.decode(bytes, asked);
          assert.deepEqual(rgbOf(decoded.data).rgb, new Uint8Array(sctoolDecode(file, { options }).data));
          return;
        }
        const message = sctoolMessage(run.stderr, file);
        assert.ok(message, run.stderr);
        await assert.rejects(sct.decode(bytes, asked), (error) => {
          assert.ok(error instanceof sct.SctError);
          assert.equal(error.message, message);
          if (error.status !== null) assert.match(error.statusName, /^RESULT_/);
          return true;
        });
      });
    }
    test(`${what}: info`, async () => {
      const listed = runSctool("info", "--json", file);
      assert.deepEqual(await sct.info(bytes, { name: file }), JSON.parse(listed.stdout.toString()));
    });
  }
});

describe("encode", () => {
  test("a grey image with a title and a resolution, as sctool info lists it", async () => {
    const data = Uint8Array.from({ length: 7 * 3 }, (_, i) => i * 12);
    const bytes = await sct.encode({ width: 7, height: 3, data, colorModel: "grey", title: "seven by three", dpi: 300 });
    const dir = workDir("grey");
    const file = path.join(dir, "grey.sct");
    fs.writeFileSync(file, bytes);
    const listed = sctoolInfo(file);
    assert.equal(listed.title, "seven by three");
    assert.equal(listed.xDpi, 300);
    assert.equal(listed.complete, true);
    assert.deepEqual(new Uint8Array(sctoolDecode(file, { grey: true }).data), data);
    fs.rmSync(dir, { recursive: true });
  });

  test("what the writer refuses is an SctError with the codec's status", async () => {
    await assert.rejects(
      sct.encode({ width: 1, height: 1, data: new Uint8Array(3), title: "x".repeat(81) }),
      (error) => error instanceof sct.SctError && error.statusName === "RESULT_INVALID_PARAMETER");
  });

  test("data of the wrong length is refused before the codec", async () => {
    await assert.rejects(sct.encode({ width: 2, height: 2, data: new Uint8Array(11) }), TypeError);
  });
});

describe("options", () => {
  test("onProgress sees every row once, in order; what it throws stops the decode", async () => {
    const seen = [];
    const decoded = await sct.decode(rgb, { onProgress: (rows, height) => seen.push([rows, height]) });
    assert.deepEqual(seen, Array.from({ length: decoded.height }, (_, i) => [i + 1, decoded.height]));
    const stop = new Error("stopped by the page");
    await assert.rejects(sct.decode(rgb, { onProgress: (rows) => { if (rows === 3) throw stop; } }), stop);
    // The module is left fit for the next decode.
    assert.deepEqual((await sct.decode(rgb)).data, decoded.data);
  });


  test("an unknown mode or layout is a TypeError", async () => {
    await assert.rejects(sct.decode(rgb, { mode: "cmyk" }), TypeError);
    await assert.rejects(sct.decode(rgb, { layout: "both" }), TypeError);
  });
});
