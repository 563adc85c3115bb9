// A PNG with its title: canvas.toBlob writes none, so an iTXt "Title" chunk (UTF-8) is put
// in after the header chunk. A classic script, as a page opened from file:// runs no module.
var withTitle;
{
const kCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = kCrcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function withTitleChunk(png, title) {
  if (title === "") return png;
  const encoder = new TextEncoder();
  // Keyword, NUL, not compressed, method 0, no language tag, no translated keyword, the text.
  const body = [...encoder.encode("iTXtTitle"), 0, 0, 0, 0, 0, ...encoder.encode(title)];
  const chunk = new Uint8Array(12 + body.length - 4);
  const view = new DataView(chunk.buffer);
  view.setUint32(0, body.length - 4);
  chunk.set(body, 4);
  view.setUint32(chunk.length - 4, crc32(body));
  // Signature (8 bytes) and IHDR (25 bytes) first.
  const at = 8 + 25;
  const out = new Uint8Array(png.length + chunk.length);
  out.set(png.subarray(0, at), 0);
  out.set(chunk, at);
  out.set(png.subarray(at), at + chunk.length);
  return out;
}
withTitle = withTitleChunk;
}
