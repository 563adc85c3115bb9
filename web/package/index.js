// The codec in WebAssembly, for browsers, workers and Node.js. Every rule of the format, and
// every refusal and its words, are the module's: this file only moves bytes and options.
import createSctModule from "./sct_module.js";

let instance;
function codec() {
  instance ??= createSctModule();
  return instance;
}

export class SctError extends Error {
  constructor(answer) {
    super(answer.message);
    this.name = "SctError";
    // The codec's status when it gave one; null for a refusal made before any codec call.
    this.status = answer.status ?? null;
    this.statusName = answer.statusName ?? null;
    // What sort of refusal: "bad-format", "bad-header", "empty", "ambiguous", "incomplete",
    // "load-failed" or "encode-failed".
    this.reason = answer.reason;
  }
}

function asBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new TypeError("expected a Uint8Array, an ArrayBuffer or a typed array of the file's bytes");
}

function answer(m, pointer) {
  return JSON.parse(m.UTF8ToString(pointer));
}

// Runs `use` with `bytes` copied into the module's heap, and `text` as a C string.
function withHeap(m, bytes, text, use) {
  const length = bytes.length;
  // Pointers are unsigned: a heap past 2 GB gives addresses a signed int cannot hold.
  const at = m._malloc(Math.max(length, 1)) >>> 0;
  const textLength = m.lengthBytesUTF8(text) + 1;
  const textAt = m._malloc(textLength) >>> 0;
  if (at === 0 || textAt === 0) {
    m._free(at);
    m._free(textAt);
    throw new RangeError("not enough memory for the file");
  }
  try {
    m.HEAPU8.set(bytes, at);
    m.stringToUTF8(text, textAt, textLength);
    return use(at, length, textAt);
  } finally {
    m._free(at);
    m._free(textAt);
  }
}

export async function info(bytes, { name = "-" } = {}) {
  const m = await codec();
  const input = asBytes(bytes);
  return withHeap(m, input, name, (at, length, nameAt) => answer(m, m._sct_web_info(at, length, nameAt)));
}

const kModes = { rgba: 0, native: 1 };
const kLayouts = { unpadded: 0, padded: 1 };

export async function decode(bytes, { mode = "rgba", partial = false, layout, name = "-", onProgress } = {}) {
  if (!(mode in kModes)) throw new TypeError(`mode is "rgba" or "native", not ${JSON.stringify(mode)}`);
  if (layout !== undefined && !(layout in kLayouts))
    throw new TypeError(`layout is "unpadded" or "padded", not ${JSON.stringify(layout)}`);
  const m = await codec();
  const input = asBytes(bytes);
  return withHeap(m, input, name, (at, length, nameAt) => {
    const header = answer(m, m._sct_web_info(at, length, nameAt));
    let data = null;
    let failure = null;
    // Each row is copied out as it comes, so the heap holds the file and one row, never the
    // image. Nothing may be thrown through the module: a failure stops the load instead.
    m.sctTakeRow = (row, rowAt, rowLength) => {
      rowAt >>>= 0;
      try {
        if (data === null) {
          const size = rowLength * header.height;
          data = mode === "rgba" ? new Uint8ClampedArray(size) : new Uint8Array(size);
        }
        data.set(m.HEAPU8.subarray(rowAt, rowAt + rowLength), row * rowLength);
        if (onProgress !== undefined) onProgress(row + 1, header.height);
        return true;
      } catch (error) {
        failure = error;
        return false;
      }
    };
    let result;
    try {
      result = answer(m, m._sct_web_decode(at, length, kModes[mode], partial ? 1 : 0, layout === undefined ? -1 : kLayouts[layout]));
    } finally {
      delete m.sctTakeRow;
    }
    if (failure !== null) throw failure;
    if (!result.ok) throw new SctError(result);
    return {
      width: header.width,
      height: header.height,
      colorModel: header.colorModel,
      channels: result.channels,
      data,
      info: header,
      warnings: result.warnings,
    };
  });
}

const kSeparations = { grey: 1, rgb: 3, cmyk: 4 };

export async function encode({ width, height, data, colorModel = "rgb", title = "", dpi = 0 }) {
  if (!(colorModel in kSeparations))
    throw new TypeError(`colorModel is "grey", "rgb" or "cmyk", not ${JSON.stringify(colorModel)}`);
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0)
    throw new TypeError("width and height are whole numbers, 0 or more");
  const separations = kSeparations[colorModel];
  const samples = asBytes(data);
  if (samples.length !== width * height * separations)
    throw new TypeError(`data holds ${samples.length} bytes, not ${width} x ${height} x ${separations}`);
  const [xDpi, yDpi] = Array.isArray(dpi) ? dpi : [dpi, dpi];
  const titleBytes = new TextEncoder().encode(title);
  const m = await codec();
  const titleAt = m._malloc(Math.max(titleBytes.length, 1)) >>> 0;
  try {
    m.HEAPU8.set(titleBytes, titleAt);
    return withHeap(m, samples, "", (at) => {
      const result = answer(m, m._sct_web_encode(at, width, height, separations, titleAt, titleBytes.length, xDpi, yDpi));
      if (!result.ok) throw new SctError(result);
      const file = m.HEAPU8.slice(result.pointer, result.pointer + result.length);
      m._sct_web_release();
      return file;
    });
  } finally {
    m._free(titleAt);
  }
}
