// What the preview column shows for a file head: image, text or hex dump.
// Pure functions over the bytes already read.
import type { RemoteFsHead } from "./entries";

export const PREVIEW_SIZE_LIMIT = 4_194_304;
export const PREVIEW_MAX_BYTES = 4_194_304;
export const TEXT_PREVIEW_CHARS = 262_144;
export const HEX_PREVIEW_BYTES = 4_096;
export const PREVIEW_THUMB_MAX_DIM = 2_048;
export const GRID_IMAGE_MAX_BYTES = 32_768;
const SNIFF_WINDOW = 1_024;
const SNIFF_THRESHOLD = 0.9;

const THUMBNAIL_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "tif", "tiff", "heic", "heif", "avif", "raw", "cr2", "nef", "arw", "dng", "orf", "rw2"];
const GRID_IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"];
const TEXT_EXTENSIONS = ["md", "toml", "yaml", "yml", "conf", "cfg", "ini", "sh", "py", "rs", "ts", "tsx", "js", "jsx", "go", "java", "c", "h", "hpp", "cpp", "css", "scss", "sql", "env"];

function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? null : name.slice(dot + 1).toLowerCase();
}

function hasExtension(name: string, list: readonly string[]): boolean {
  const ext = extensionOf(name);
  return ext !== null && list.includes(ext);
}

export const previewsByThumbnail = (name: string) => hasExtension(name, THUMBNAIL_EXTENSIONS);
export const isGridImage = (name: string) => hasExtension(name, GRID_IMAGE_EXTENSIONS);
export const isTextByExtension = (name: string) => hasExtension(name, TEXT_EXTENSIONS);

export function thumbnailMime(name: string): string {
  const ext = extensionOf(name) ?? "";
  if (ext === "jpg" || ext === "jpeg") return "image/jpeg";
  if (ext === "svg") return "image/svg+xml";
  return "image/" + ext;
}

const UNITS = ["KB", "MB", "GB", "TB"];

export function formatSize(n: number): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "—";
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : value.toFixed(0)} ${UNITS[unit]}`;
}

export function base64ToBytes(b64: string): Uint8Array {
  const raw = atob(b64);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

export function looksLikeText(mime: string, name: string, bytes: Uint8Array): boolean {
  if (mime.startsWith("text/") || mime === "application/json" || mime === "application/xml" || mime === "application/javascript") return true;
  if (isTextByExtension(name)) return true;
  const window = bytes.subarray(0, SNIFF_WINDOW);
  if (window.length === 0) return false;
  let printable = 0;
  for (const b of window) {
    if (b === 0) return false;
    if (b === 9 || b === 10 || b === 13 || (b >= 32 && b <= 126) || b >= 128) printable++;
  }
  return printable / window.length > SNIFF_THRESHOLD;
}

export interface HexRow {
  offset: number;
  hex: string;
  ascii: string;
}

export function hexRows(bytes: Uint8Array): HexRow[] {
  const rows: HexRow[] = [];
  for (let offset = 0; offset < bytes.length; offset += 16) {
    const chunk = bytes.subarray(offset, offset + 16);
    const hex = Array.from(chunk, (b) => b.toString(16).padStart(2, "0")).join(" ").padEnd(48, " ");
    const ascii = Array.from(chunk, (b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : ".")).join("");
    rows.push({ offset, hex, ascii });
  }
  return rows;
}

export function formatHexRow(row: HexRow): string {
  return `${row.offset.toString(16).padStart(8, "0")}  ${row.hex}  ${row.ascii}`;
}

export type PreviewState =
  | { kind: "idle" }
  | { kind: "loading" }
  | { kind: "too_large"; size: number }
  | { kind: "error"; message: string }
  | { kind: "image"; url: string; mime: string; truncated: boolean; totalSize: number }
  | { kind: "text"; text: string; mime: string; truncated: boolean; totalSize: number }
  | { kind: "hex"; rows: HexRow[]; mime: string; truncated: boolean; totalSize: number };

// The first `limit` characters (code points, so a pair is never split).
function firstChars(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let count = 0;
  let end = 0;
  while (end < text.length && count < limit) {
    const code = text.codePointAt(end)!;
    end += code > 0xffff ? 2 : 1;
    count++;
  }
  return text.slice(0, end);
}

export function classifyPreview(head: RemoteFsHead, mime: string, name: string): PreviewState {
  if (mime.startsWith("image/")) {
    return { kind: "image", url: `data:${mime};base64,${head.bytes_b64}`, mime, truncated: head.truncated, totalSize: head.total_size };
  }
  const bytes = base64ToBytes(head.bytes_b64);
  if (looksLikeText(mime, name, bytes)) {
    const decoded = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
    const text = firstChars(decoded, TEXT_PREVIEW_CHARS);
    const cut = text.length < decoded.length;
    return { kind: "text", text, mime: mime.startsWith("text/") ? mime : "text/plain", truncated: head.truncated || cut, totalSize: head.total_size };
  }
  return {
    kind: "hex",
    rows: hexRows(bytes.subarray(0, HEX_PREVIEW_BYTES)),
    mime,
    truncated: head.truncated || bytes.length > HEX_PREVIEW_BYTES,
    totalSize: head.total_size,
  };
}
