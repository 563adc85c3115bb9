// Decodes off the page's thread, so the page never freezes: posts progress, then the image
// (scaled down when it is larger than a canvas takes) or sctool's refusal. The build joins it,
// the package and the module into the one classic script worker_source.js holds.
import { decode, info, SctError } from "./tessarine-sct/index.js";

// What a browser's canvas takes, on the safe side of the usual limits.
const kMaxSide = 16384;
const kMaxPixels = 16384 * 16384 / 2;

function scaleFor(width, height) {
  return Math.min(1, kMaxSide / width, kMaxSide / height, Math.sqrt(kMaxPixels / (width * height)));
}

// Nearest pixel: a preview of an image no canvas holds whole.
function scaled(data, width, height, scale) {
  const w = Math.max(1, Math.floor(width * scale));
  const h = Math.max(1, Math.floor(height * scale));
  const out = new Uint8ClampedArray(w * h * 4);
  const pixels = new Uint32Array(data.buffer, data.byteOffset, width * height);
  const target = new Uint32Array(out.buffer);
  for (let y = 0; y < h; y++) {
    const row = Math.min(height - 1, Math.floor(y / scale)) * width;
    for (let x = 0; x < w; x++) target[y * w + x] = pixels[row + Math.min(width - 1, Math.floor(x / scale))];
  }
  return { data: out, width: w, height: h };
}

async function open(bytes, name) {
  const header = await info(bytes, { name });
  let lastPost = 0;
  const onProgress = (rows, height) => {
    const now = Date.now();
    if (now - lastPost < 50 && rows !== height) return;
    lastPost = now;
    self.postMessage({ kind: "progress", rows, height });
  };
  let image;
  let refusal = null;
  try {
    image = await decode(bytes, { name, onProgress });
  } catch (error) {
    if (!(error instanceof SctError)) throw error;
    // A file that lacks lines or fits no layout is shown as the codec reads it, with the reason.
    if (error.reason !== "incomplete" && error.reason !== "ambiguous") {
      return { kind: "error", message: error.message, statusName: error.statusName, info: header };
    }
    refusal = error.message;
    image = await decode(bytes, { name, onProgress, partial: true });
  }
  const scale = scaleFor(image.width, image.height);
  const shown = scale < 1 ? scaled(image.data, image.width, image.height, scale) : image;
  return {
    kind: "image", info: header, refusal, warnings: image.warnings, scale,
    width: shown.width, height: shown.height, data: shown.data,
  };
}

self.onmessage = async ({ data: { bytes, name } }) => {
  try {
    const answer = await open(new Uint8Array(bytes), name);
    self.postMessage(answer, answer.data ? [answer.data.buffer] : []);
  } catch (error) {
    self.postMessage({ kind: "error", message: String(error && error.message ? error.message : error) });
  }
};
