// The viewer page in headless Chromium, served from 127.0.0.1 and opened from file://: files
// given to its file input as a person would, the canvas read back against sctool decode, the
// header panel against sctool info, refusals in sctool's words, a large file decoded while the
// page goes on answering, every request the page's own, keyboard use and contrast.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, test } from "node:test";

import { runSctool, samplePath, sctoolDecode, sctoolInfo, sctoolMessage, webBuild, workDir } from "../test/support.mjs";
import { launch, serve } from "./chromium.mjs";

const viewer = path.join(webBuild, "viewer");
const dir = workDir("browser");
let chromium, server, page;
const requests = [];
const errors = [];

// Counts the worker's answers (after the page has handled each) and keeps what the progress
// bar showed at each step and when, without changing the page.
function instrument() {
  window.sctAnswers = 0;
  window.sctBar = [];
  window.sctTicks = [];
  setInterval(() => window.sctTicks.push(performance.now()), 10);
  const Native = window.Worker;
  window.Worker = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", ({ data }) => setTimeout(() => {
        if (data.kind !== "progress") {
          window.sctAnswers++;
          window.sctAnsweredAt = performance.now();
          return;
        }
        const bar = document.getElementById("progress");
        window.sctBar.push({ value: bar.value, max: bar.max, hidden: bar.hidden, at: performance.now() });
      }));
    }
  };
}

async function openPage(url) {
  const p = await chromium.browser.newPage();
  p.on("request", (request) => requests.push(request.url()));
  p.on("pageerror", (error) => errors.push(error.message));
  // Workers' requests go through their own sessions.
  p.on("workercreated", (worker) => {
    worker.client.on("Network.requestWillBeSent", ({ request }) => requests.push(request.url));
    worker.client.send("Network.enable").catch(() => {});
  });
  await p.evaluateOnNewDocument(instrument);
  await p.goto(url, { waitUntil: "load" });
  return p;
}

// Gives `file` to the file input and waits until the page has shown the worker's answer.
async function load(file, on = page) {
  const answered = await on.evaluate(() => window.sctAnswers);
  bar(on);
  await (await on.$("#file")).uploadFile(file);
  await on.waitForFunction((n) => window.sctAnswers > n, { timeout: 60000 }, answered);
}
const bar = (on) => on.evaluate(() => { window.sctBar = []; });

// The canvas as RGB rows, with whether every pixel is opaque.
async function canvasRgb(on = page, rows = null) {
  const encoded = await on.evaluate((rows) => {
    const canvas = document.getElementById("canvas");
    const context = canvas.getContext("2d");
    const chunks = [];
    for (const y of rows ?? [...Array(canvas.height).keys()]) {
      const data = context.getImageData(0, y, canvas.width, 1).data;
      let text = "";
      for (let i = 0; i < data.length; i++) text += String.fromCharCode(data[i]);
      chunks.push(btoa(text));
    }
    return { width: canvas.width, height: canvas.height, chunks };
  }, rows);
  const rgba = Buffer.concat(encoded.chunks.map((c) => Buffer.from(c, "base64")));
  const rgb = Buffer.alloc((rgba.length / 4) * 3);
  let opaque = true;
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgba.copy(rgb, j, i, i + 3);
    opaque &&= rgba[i + 3] === 255;
  }
  return { width: encoded.width, height: encoded.height, rgb, opaque };
}

// sctool decode's pixels as RGB, grey spread to three channels as a canvas holds it.
function sctoolRgb(file) {
  const pnm = sctoolDecode(file, { grey: sctoolInfo(file).colorModel === "grey" });
  if (pnm.channels === 3) return { ...pnm, rgb: Buffer.from(pnm.data) };
  const rgb = Buffer.alloc(pnm.data.length * 3);
  pnm.data.forEach((v, i) => rgb.fill(v, 3 * i, 3 * i + 3));
  return { ...pnm, rgb };
}

const panel = (on = page) => on.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent;
  return {
    shown: !document.getElementById("header").hidden, error: document.getElementById("error").hidden ? null : text("error"),
    file: text("h-file"), size: text("h-size"), model: text("h-model"), resolution: text("h-resolution"),
    physical: text("h-physical"), title: text("h-title"), state: text("h-state"), preview: text("h-shown"),
  };
});

before(async () => {
  chromium = await launch();
  server = await serve(viewer);
  page = await openPage(`${server.origin}/`);
});

after(async () => {
  await chromium?.close();
  await server?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

describe("viewer in Chromium", () => {
  test("each sample is drawn as sctool decodes it, its header panel as sctool info reads it", async () => {
    for (const name of ["grey", "rgb", "cmyk"]) {
      const file = samplePath(name);
      await load(file);
      const info = sctoolInfo(file);
      const shown = await canvasRgb();
      const expected = sctoolRgb(file);
      assert.deepEqual([shown.width, shown.height], [expected.width, expected.height], name);
      assert.ok(shown.opaque, name);
      assert.ok(shown.rgb.equals(expected.rgb), `${name}: the canvas differs from sctool decode`);
      assert.equal(await page.$eval("#progress", (bar) => bar.checkVisibility()), false, `${name}: the bar stays`);
      assert.deepEqual(await panel(), {
        shown: true, error: null, file: `${name}.sct`, size: `${info.width} × ${info.height} pixels`,
        model: info.colorModel, resolution: `${info.xDpi} × ${info.yDpi} dpi`,
        physical: `${info.physicalWidth} × ${info.physicalHeight} ${info.units}`, title: info.title,
        state: "complete",
        preview: name === "cmyk" ? "every pixel; CMYK as the uncalibrated preview (this build has no colour profile)" : "every pixel",
      }, name);
      if (name === "rgb") {
        // The build's artefact: the RGB sample with its header panel.
        await page.screenshot({ path: path.join(webBuild, "viewer-rgb.png"), fullPage: true });
      }
    }
  });

  test("a damaged file shows sctool's message and no image; one that lacks lines is shown with it", async () => {
    const rgb = fs.readFileSync(samplePath("rgb"));
    const cases = [
      ["cut inside its header", rgb.subarray(0, 1000), false],
      ["not an image", Buffer.from("not an image at all\n"), false],
      ["empty", Buffer.alloc(0), false],
      ["lacks its last lines", rgb.subarray(0, rgb.length - 700), true],
    ];
    for (const [what, bytes, drawn] of cases) {
      // A good file first, so that a refusal must also take its image and panel away.
      await load(samplePath("grey"));
      const file = path.join(dir, "damaged.sct");
      fs.writeFileSync(file, bytes);
      const message = sctoolMessage(runSctool("decode", file, path.join(dir, "out.ppm")).stderr, file);
      assert.ok(message, what);
      await load(file);
      const shown = await panel();
      const canvas = await canvasRgb();
      if (drawn) {
        assert.equal(shown.error, null, what);
        // The image shown is what --partial writes, and its words are what --partial warns.
        const warned = sctoolMessage(runSctool("decode", "--partial", file, path.join(dir, "out.ppm")).stderr, file);
        assert.equal(shown.state, `incomplete: ${warned.replace(/^warning: /, "")}`, what);
        const partial = sctoolDecode(file, { options: ["--partial"] });
        assert.ok(canvas.rgb.equals(Buffer.from(partial.data)), what);
      } else {
        assert.equal(shown.error, message, what);
        assert.equal(shown.shown, false, what);
        assert.equal(await page.$eval("#view", (view) => view.checkVisibility()), false, `${what}: an empty image box`);
        assert.deepEqual([canvas.width, canvas.height], [0, 0], what);
      }
    }
  });

  test("a 6000 x 4000 file: the bar moves while the worker decodes, and the page goes on answering", async () => {
    const width = 6000, height = 4000;
    const ppm = path.join(dir, "large.ppm");
    const header = Buffer.from(`P6\n${width} ${height}\n255\n`);
    const pixels = Buffer.alloc(width * height * 3);
    for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 7 + (i >> 12)) & 0xff;
    fs.writeFileSync(ppm, Buffer.concat([header, pixels]));
    const file = path.join(dir, "large.sct");
    assert.equal(runSctool("encode", ppm, file).status, 0);
    fs.rmSync(ppm);

    await load(samplePath("rgb"));
    await load(file);
    const { states, ticks, done } = await page.evaluate(() => ({ states: window.sctBar, ticks: window.sctTicks, done: window.sctAnsweredAt }));
    const moving = states.filter((s) => !s.hidden && s.value > 0 && s.value < s.max);
    assert.ok(moving.length > 0, "the bar was never seen part-way");
    assert.equal(moving[0].max, height);
    // The page's own timer kept running from the bar's first step to the image: the decode is
    // not on the page's thread.
    const during = ticks.filter((t) => t > moving[0].at && t < done);
    assert.ok(during.length > 0, "no timer ran on the page while the file was decoded");
    assert.equal((await panel()).size, `${width} × ${height} pixels`);
    const rows = [0, 1999, height - 1];
    const shown = await canvasRgb(page, rows);
    const expected = Buffer.concat(rows.map((y) => pixels.subarray(y * width * 3, (y + 1) * width * 3)));
    assert.ok(shown.rgb.equals(expected), "the large image's rows differ from the file's");
  });

  test("the controls work from the keyboard", async () => {
    await load(samplePath("rgb"));
    // Tab order: the file input first, then the header panel's buttons, then the image.
    await page.focus("body");
    await page.evaluate(() => document.activeElement.blur());
    const order = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(order, ["file", "fit", "actual", "save", "view"]);
    // Each focused control is outlined where it is seen.
    for (const id of ["file", "fit", "actual", "save", "view"]) {
      await page.focus(`#${id}`);
      // A key pressed, so that the browser takes this focus as the keyboard's.
      await page.keyboard.press("Shift");
      const outlined = await page.evaluate((id) => {
        const focused = document.getElementById(id);
        const seen = id === "file" ? focused.closest("label") ?? focused : focused;
        const style = getComputedStyle(seen);
        return style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
      }, id);
      assert.ok(outlined, `#${id} shows no focus outline`);
    }
    // The picker opens from the keyboard.
    await page.focus("#file");
    const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: 10000 }), page.keyboard.press("Space")]);
    const answered = await page.evaluate(() => window.sctAnswers);
    await chooser.accept([samplePath("grey")]);
    await page.waitForFunction((n) => window.sctAnswers > n, {}, answered);
    assert.equal((await panel()).file, "grey.sct");
    // 1:1 and back, by Enter on the focused buttons.
    const zoom = () => page.evaluate(() => [document.getElementById("view").className,
      document.getElementById("fit").getAttribute("aria-pressed"), document.getElementById("actual").getAttribute("aria-pressed")]);
    await page.focus("#actual");
    await page.keyboard.press("Enter");
    assert.deepEqual(await zoom(), ["", "false", "true"]);
    await page.focus("#fit");
    await page.keyboard.press("Enter");
    assert.deepEqual(await zoom(), ["fit", "true", "false"]);
  });

  test("Save as PNG downloads the pixels shown, with the title, named after it", async () => {
    const file = samplePath("rgb");
    await load(file);
    const downloads = fs.mkdtempSync(path.join(dir, "downloads-"));
    const session = await page.createCDPSession();
    await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
    await page.click("#save");
    const title = sctoolInfo(file).title;
    const saved = path.join(downloads, `${title}.png`);
    for (let i = 0; i < 200 && !fs.existsSync(saved); i++) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.deepEqual(fs.readdirSync(downloads), [`${title}.png`]);
    const read = execFileSync("/usr/bin/python3", ["-c", `
import sys
from PIL import Image
image = Image.open(sys.argv[1])
image.load()
print(image.info.get("Title", ""))
sys.stdout.flush()
sys.stdout.buffer.write(image.convert("RGB").tobytes())
`, saved]);
    const newline = read.indexOf(0x0a);
    assert.equal(read.subarray(0, newline).toString("utf8"), title);
    assert.ok(read.subarray(newline + 1).equals(sctoolRgb(file).rgb));
  });

  test("the same file picked again is read again, as it is now", async () => {
    const file = path.join(dir, "again.sct");
    for (const name of ["grey", "rgb"]) {
      fs.copyFileSync(samplePath(name), file);
      await load(file);
      assert.equal((await panel()).model, sctoolInfo(file).colorModel, name);
    }
  });

  test("a file dropped anywhere on the page is opened", async () => {
    await load(samplePath("grey"));
    const file = samplePath("rgb");
    const answered = await page.evaluate(() => window.sctAnswers);
    await page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], "dropped.sct"));
      const target = document.getElementById("drop");
      for (const type of ["dragover", "drop"]) {
        target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    }, fs.readFileSync(file).toString("base64"));
    await page.waitForFunction((n) => window.sctAnswers > n, {}, answered);
    assert.equal((await panel()).file, "dropped.sct");
    assert.ok((await canvasRgb()).rgb.equals(sctoolRgb(file).rgb));
    assert.equal(await page.evaluate(() => document.body.classList.contains("dropping")), false);
  });

  test("every text on the page reads at a contrast of 4.5:1 or more, light and dark", async () => {
    await load(samplePath("rgb"));
    const broken = path.join(dir, "short.sct");
    fs.writeFileSync(broken, Buffer.from("not an image"));
    for (const scheme of ["light", "dark"]) {
      await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
      for (const state of ["image", "error"]) {
        if (state === "error") await load(broken);
        else await load(samplePath("rgb"));
        // A pressed and an unpressed button are both in the panel.
        const { low, checked } = await page.evaluate(() => {
          const rgb = (text) => {
            const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
            return { r, g, b, a };
          };
          const luminance = ({ r, g, b }) => [r, g, b].map((v) => {
            v /= 255;
            return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
          }).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
          const background = (element) => {
            for (let e = element; e; e = e.parentElement) {
              const colour = rgb(getComputedStyle(e).backgroundColor);
              if (colour.a > 0) return colour;
            }
            return { r: 255, g: 255, b: 255, a: 1 };
          };
          const low = [];
          const checked = [];
          for (const element of document.body.querySelectorAll("*")) {
            const own = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
            if (!own || !element.checkVisibility()) continue;
            const [a, b] = [luminance(rgb(getComputedStyle(element).color)), luminance(background(element))];
            const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
            checked.push(element.id || element.className || element.tagName);
            if (ratio < 4.5) low.push(`${element.tagName}#${element.id} "${element.textContent.trim().slice(0, 30)}": ${ratio.toFixed(2)}`);
          }
          return { low, checked };
        });
        assert.deepEqual(low, [], `${scheme}, ${state}`);
        for (const id of ["privacy", "drop", state === "error" ? "error" : "h-title", ...(state === "image" ? ["fit", "actual"] : [])]) {
          assert.ok(checked.includes(id), `${scheme}, ${state}: ${id} was not looked at`);
        }
      }
    }
    await page.emulateMediaFeatures([]);
  });

  test("the page says that the file goes nowhere, and asks for nothing but its own files", async () => {
    const note = await page.$eval(".privacy", (p) => p.textContent);
    assert.match(note, /nothing .*sent/i);
    assert.match(note, /its own files/i);
    assert.ok(requests.length > 0);
    assert.deepEqual(errors, [], "errors the page threw");
    const own = (url) => url.startsWith(`${server.origin}/`) || url.startsWith("data:") || url.startsWith("blob:");
    assert.deepEqual(requests.filter((url) => !own(url)), []);
    for (const name of ["/index.html", "/viewer.js", "/viewer.css", "/worker_source.js", "/png_title.js"]) {
      assert.ok(server.requests.includes(name === "/index.html" ? "/" : name), `${name} was not asked for`);
    }
  });

  test("opened from file://, the page draws a file as it does served", async () => {
    const local = await openPage(pathToFileURL(path.join(viewer, "index.html")).href);
    try {
      const file = samplePath("rgb");
      await load(file, local);
      const shown = await canvasRgb(local);
      assert.ok(shown.rgb.equals(sctoolRgb(file).rgb));
      assert.equal((await panel(local)).title, sctoolInfo(file).title);
    } finally {
      await local.close();
    }
    const foreign = requests.filter((url) => !url.startsWith("file://") && !url.startsWith(`${server.origin}/`) &&
      !url.startsWith("data:") && !url.startsWith("blob:"));
    assert.deepEqual(foreign, []);
  });
});
