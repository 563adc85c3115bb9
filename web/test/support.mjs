// What the package's tests share: the package as built, the native sctool it is held to, and
// netpbm's files, which sctool writes and these tests read.
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: the native sctool and the web build folder; scripts/web_test.sh sets them`);
  return path.resolve(value);
}

// The native sctool and the web build folder (with package/ and the packed tarball).
export const sctool = required("SCTOOL");
export const webBuild = required("SCT_WEB_BUILD");
export const sct = await import(path.join(webBuild, "package", "index.js"));

export const samples = ["grey", "rgb", "cmyk", "rgb-odd-padded", "cmyk-odd-padded"];
export const samplePath = (name) => path.join(source, "samples", `${name}.sct`);

export function workDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `sct-web-${name}-`));
}

// sctool's exit status, stdout and stderr.
export function runSctool(...args) {
  const run = spawnSync(sctool, args, { encoding: "buffer" });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr.toString("utf8") };
}

// The message sctool prints for `file`: its first "sctool: FILE: " line, without that prefix.
export function sctoolMessage(stderr, file) {
  const prefix = `sctool: ${file}: `;
  const line = stderr.split("\n").find((l) => l.startsWith(prefix));
  return line === undefined ? undefined : line.slice(prefix.length);
}

// The module has no colour management: its CMYK previews are the uncalibrated formula's, which
// sctool gives with --cmyk-profile none.
export function sctoolInfo(file) {
  const out = execFileSync(sctool, ["info", "--json", "--cmyk-profile", "none", file], { encoding: "utf8" });
  return JSON.parse(out);
}

// A binary PGM or PPM: its size, channels and samples.
export function readPnm(bytes) {
  let at = 0;
  const fields = [];
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(bytes[at]))) at++;
    if (bytes[at] === 0x23) {
      while (bytes[at] !== 0x0a) at++;
      continue;
    }
    let field = "";
    while (!/\s/.test(String.fromCharCode(bytes[at]))) field += String.fromCharCode(bytes[at++]);
    fields.push(field);
  }
  at++;  // the one whitespace byte before the samples
  const [magic, width, height, max] = fields;
  if ((magic !== "P5" && magic !== "P6") || max !== "255") throw new Error(`not an 8-bit PGM or PPM: ${fields}`);
  const channels = magic === "P5" ? 1 : 3;
  const w = Number(width), h = Number(height);
  return { width: w, height: h, channels, data: bytes.subarray(at, at + w * h * channels) };
}

// sctool decode's output for `file` as netpbm samples; `options` are decode's own.
export function sctoolDecode(file, { grey = false, options = [] } = {}) {
  const dir = workDir("decode");
  const out = path.join(dir, grey ? "out.pgm" : "out.ppm");
  const run = runSctool("decode", "--cmyk-profile", "none", ...options, file, out);
  if (run.status !== 0) throw new Error(`sctool decode ${file} failed: ${run.stderr}`);
  const pnm = readPnm(fs.readFileSync(out));
  fs.rmSync(dir, { recursive: true });
  return pnm;
}

// RGBA rows without their alpha, and whether every alpha is opaque.
export function rgbOf(rgba) {
  const rgb = new Uint8Array((rgba.length / 4) * 3);
  let opaque = true;
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgb[j] = rgba[i];
    rgb[j + 1] = rgba[i + 1];
    rgb[j + 2] = rgba[i + 2];
    if (rgba[i + 3] !== 255) opaque = false;
  }
  return { rgb, opaque };
}
