/** What `sctool info --json` reports of a file: the same keys. */
export interface SctInfo {
  file: string;
  status: number;
  statusName: string;
  width?: number;
  height?: number;
  bitsPerPixel?: number;
  xResolution?: number;
  yResolution?: number;
  format?: number;
  separations?: number;
  colorModel?: "grey" | "rgb" | "cmyk";
  title?: string;
  units?: "mm" | "inch";
  physicalWidth?: number | null;
  physicalHeight?: number | null;
  padBytes?: boolean;
  dataBytes?: number;
  complete?: boolean;
  linesPresent?: number;
  layout?: string;
  strayBytes?: number;
  xDpi?: number | null;
  yDpi?: number | null;
  /** Why the file was not listed, or how much of its header there is. */
  message?: string;
  /** What an audit refuses of a header that passed the probe. */
  problem?: string;
  [key: string]: unknown;
}

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

export interface DecodeOptions {
  /** "rgba": 4 bytes a pixel, ready for ImageData; "native": grey, RGB, or CMYK ink amounts. */
  mode?: "rgba" | "native";
  /** Decode a file that lacks lines, with zeros for them (a warning says so). */
  partial?: boolean;
  /** The reading of a data area that fits neither layout. */
  layout?: "unpadded" | "padded";
  /** The name `info.file` shows; "-" by default. */
  name?: string;
  /**
   * Called after each row the codec delivers, with the rows done and the image's height. It runs
   * inside the decode, between rows: whatever it throws stops the decode and is thrown again.
   */
  onProgress?: (rows: number, height: number) => void;
}

export interface Decoded<Data extends Uint8Array | Uint8ClampedArray = Uint8Array | Uint8ClampedArray> {
  width: number;
  height: number;
  colorModel: "grey" | "rgb" | "cmyk";
  /** Bytes a pixel in `data`: 4 for rgba, else 1, 3 or 4. */
  channels: number;
  /** Rows from the top, without gaps. */
  data: Data;
  info: SctInfo;
  /** What sctool would warn of: stray bytes left out, lines filled with zeros. */
  warnings: string[];
}

export interface EncodeOptions {
  width: number;
  height: number;
  /** Rows from the top: grey levels, red-green-blue, or cyan-magenta-yellow-black ink amounts (0 is no ink). */
  data: Bytes;
  colorModel?: "grey" | "rgb" | "cmyk";
  /** Encoded as UTF-8; at most 80 bytes. */
  title?: string;
  /** Pixels per inch, one for both axes or [x, y]; 0 gives the codec's fixed physical size. */
  dpi?: number | [number, number];
}

/** A refusal, with the message sctool prints for it. */
export class SctError extends Error {
  /** The codec's status, or null for a refusal made before any codec call. */
  readonly status: number | null;
  readonly statusName: string | null;
  readonly reason: string;
}

export function info(bytes: Bytes, options?: { name?: string }): Promise<SctInfo>;
export function decode(bytes: Bytes, options: DecodeOptions & { mode: "native" }): Promise<Decoded<Uint8Array>>;
export function decode(bytes: Bytes, options?: DecodeOptions): Promise<Decoded<Uint8ClampedArray>>;
export function encode(options: EncodeOptions): Promise<Uint8Array>;
