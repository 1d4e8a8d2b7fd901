// Pure helpers of the remote file views: path joining, sorting, selection,
// menu placement, size and hex formatting, and how a file head is shown.
import { before, test } from "node:test";
import assert from "node:assert/strict";
import { bundleModule } from "./support/bundle_ts.mjs";

let paths, entries, selection, preview;
before(async () => {
  [paths, entries, selection, preview] = await Promise.all([
    bundleModule("src/remoteFs/paths.ts"),
    bundleModule("src/remoteFs/entries.ts"),
    bundleModule("src/remoteFs/selection.ts"),
    bundleModule("src/remoteFs/preview.ts"),
  ]);
});

test("joinRemotePath / parentRemotePath / remoteBaseName", () => {
  const cases = [
    // path, child "x" joined, parent, base name
    ["~", "~/x", null, "~"],
    ["~/docs", "~/docs/x", "~", "docs"],
    ["/", "/x", null, "/"],
    ["", "/x", null, "/"],
    ["/var/log/", "/var/log/x", "/var", "log"],
    ["/var/log//", "/var/log//x", "/var", "log"],
    ["/etc", "/etc/x", "/", "etc"],
    ["tmp", "tmp/x", "/", "tmp"],
    ["a/b", "a/b/x", "a", "b"],
    ["~/my dir/ünï", "~/my dir/ünï/x", "~/my dir", "ünï"],
  ];
  for (const [path, joined, parent, base] of cases) {
    assert.equal(paths.joinRemotePath(path, "x"), joined, `join ${path}`);
    assert.equal(paths.parentRemotePath(path), parent, `parent ${path}`);
    assert.equal(paths.remoteBaseName(path), base, `base ${path}`);
  }
  // A hostile name is joined as it is: no normalisation happens in the page.
  assert.equal(paths.joinRemotePath("/srv", "../etc"), "/srv/../etc");
  assert.equal(paths.hostKeyOf({ username: "root", host: "box", port: "2222" }), "root@box:2222");
  assert.equal(paths.hostKeyOf({ username: "u", host: "10.0.0.1", port: 22 }), "u@10.0.0.1:22");
});

const e = (name, kind = "file", size = 10) => ({ name, kind, size, mtime: 0, mode: 0, symlink_target: null });

test("sortEntries: folders and size-0 links first, then locale-aware names; hidden filter", () => {
  const list = [e("B.txt"), e("a.txt"), e("zdir", "dir"), e("link-big", "symlink", 7), e("alink", "symlink", 0), e("Adir", "dir"), e(".git", "dir"), e("file10"), e("file9")];
  assert.deepEqual(entries.displayedEntries(list, false).map((x) => x.name), ["Adir", "alink", "zdir", "a.txt", "B.txt", "file10", "file9", "link-big"]);
  assert.deepEqual(entries.displayedEntries(list, true).map((x) => x.name).slice(0, 4), [".git", "Adir", "alink", "zdir"]);
  // The input list is not reordered.
  assert.equal(list[0].name, "B.txt");
});

test("isCancelError: the native text and any 'cancel' in any case, nothing else", () => {
  const cases = [["操作已取消", true], ["Request CANCELLED", true], ["cancel", true], ["路径不存在: /x", false], ["权限不足: /root", false], ["", false]];
  for (const [text, expected] of cases) assert.equal(entries.isCancelError(text), expected, text);
});

test("clickSelection: plain, shift range, meta toggle", () => {
  const empty = { selected: undefined, multi: [], anchor: undefined };
  let s = selection.clickSelection(empty, 2, { shift: false, meta: false });
  assert.deepEqual(s, { selected: 2, multi: [], anchor: 2 });
  s = selection.clickSelection(s, 5, { shift: true, meta: false });
  assert.deepEqual(s, { selected: 5, multi: [2, 3, 4, 5], anchor: 2 });
  s = selection.clickSelection(s, 3, { shift: false, meta: true });
  assert.deepEqual(s, { selected: 3, multi: [2, 4, 5], anchor: 3 });
  s = selection.clickSelection(s, 0, { shift: false, meta: true });
  assert.deepEqual(s.multi, [2, 4, 5, 0], "meta adds in click order");
  // Shift without an anchor starts at the previously selected row; upwards too.
  assert.deepEqual(selection.clickSelection({ selected: 4, multi: [], anchor: undefined }, 1, { shift: true, meta: false }).multi, [1, 2, 3, 4]);
  assert.deepEqual(selection.clickSelection(empty, 3, { shift: true, meta: false }).multi, [3]);
});

test("menuPlacement keeps the menu inside the window", () => {
  const cases = [
    // x, y, items, w, h -> left, top
    [100, 100, 4, 1280, 860, 100, 100],
    [1200, 100, 4, 1280, 860, 1280 - 226, 100],
    [100, 800, 4, 1280, 860, 100, 860 - (28 * 4 + 8) - 6],
    [1054, 726, 4, 1280, 860, 1054, 726],
  ];
  for (const [x, y, n, w, h, left, top] of cases) assert.deepEqual(selection.menuPlacement(x, y, n, w, h), { left, top }, `${x},${y}`);
});

test("formatSize", () => {
  const cases = [[0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [10 * 1024, "10 KB"], [4194304, "4.0 MB"], [4194305, "4.0 MB"], [1536, "1.5 KB"], [1024 ** 4 * 2048, "2048 TB"], [-1, "—"], [NaN, "—"], [Infinity, "—"]];
  for (const [n, text] of cases) assert.equal(preview.formatSize(n), text, String(n));
});

test("hexRows and formatHexRow", () => {
  const rows = preview.hexRows(new Uint8Array([0, 65, 255]));
  assert.equal(rows.length, 1);
  assert.equal(preview.formatHexRow(rows[0]), "00000000  00 41 ff" + " ".repeat(40) + "  .A.");
  const many = preview.hexRows(new Uint8Array(33).map((_, i) => 0x20 + i));
  assert.deepEqual(many.map((r) => r.offset), [0, 16, 32]);
  assert.equal(many[0].hex.length, 48);
  assert.equal(many[1].ascii, "0123456789:;<=>?");
  assert.equal(preview.formatHexRow(many[2]).slice(0, 12), "00000020  40");
});

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const head = (bytes, truncated = false) => ({ bytes_b64: b64(bytes), truncated, total_size: bytes.length });

test("name patterns and thumbnailMime", () => {
  assert.equal(preview.previewsByThumbnail("photo.JPG"), true);
  assert.equal(preview.previewsByThumbnail("raw.cr2"), true);
  assert.equal(preview.previewsByThumbnail("png"), false);
  assert.equal(preview.isGridImage("x.tiff"), false);
  assert.equal(preview.isGridImage("x.Svg"), true);
  assert.equal(preview.thumbnailMime("a.JPEG"), "image/jpeg");
  assert.equal(preview.thumbnailMime("a.svg"), "image/svg+xml");
  assert.equal(preview.thumbnailMime("a.webp"), "image/webp");
});

test("classifyPreview: image, text, hex", () => {
  const img = preview.classifyPreview({ bytes_b64: "iVBO", truncated: true, total_size: 99 }, "image/png", "noext");
  assert.deepEqual(img, { kind: "image", url: "data:image/png;base64,iVBO", mime: "image/png", truncated: true, totalSize: 99 });

  const zh = "中文字符".repeat(25000); // 100,000 characters, 300,000 bytes
  const t1 = preview.classifyPreview(head(Buffer.from(zh)), "text/plain", "a.txt");
  assert.equal(t1.kind, "text");
  assert.equal(t1.text.length, 100000);
  assert.equal(t1.truncated, false);

  const ascii = "x".repeat(300000);
  const t2 = preview.classifyPreview(head(Buffer.from(ascii)), "application/octet-stream", "big.log");
  assert.equal(t2.kind, "text");
  assert.equal(t2.mime, "text/plain");
  assert.equal(t2.text.length, 262144);
  assert.equal(t2.truncated, true);

  // An emoji straddling the cut stays whole: characters, not UTF-16 units.
  const emoji = preview.classifyPreview(head(Buffer.from("😀".repeat(262145))), "text/plain", "e.txt");
  assert.equal(Array.from(emoji.text).length, 262144);

  // Text by extension even with a zero byte; invalid UTF-8 is replaced.
  const ext = preview.classifyPreview(head([0x61, 0, 0xff]), "application/octet-stream", "x.py");
  assert.equal(ext.kind, "text");
  assert.equal(ext.text, "a\u0000\ufffd");

  const hex = preview.classifyPreview(head([0, 65, 255]), "application/octet-stream", "blob");
  assert.equal(hex.kind, "hex");
  assert.equal(hex.rows.length, 1);
  assert.equal(hex.truncated, false);

  const oneZero = new Uint8Array(2000).fill(65);
  oneZero[500] = 0;
  assert.equal(preview.classifyPreview(head(oneZero), "application/octet-stream", "blob").kind, "hex");
  // A zero byte beyond the sniff window does not matter.
  const lateZero = new Uint8Array(2000).fill(65);
  lateZero[1500] = 0;
  assert.equal(preview.classifyPreview(head(lateZero), "application/octet-stream", "blob").kind, "text");

  const big = preview.classifyPreview(head(new Uint8Array(5000)), "application/octet-stream", "zeros");
  assert.equal(big.rows.length, 256);
  assert.equal(big.truncated, true);
});

test("looksLikeText: MIME, extension and the printable ratio", () => {
  const printable = (n, bad) => new Uint8Array(n).map((_, i) => (i < bad ? 1 : 65));
  const cases = [
    ["application/json", "x", new Uint8Array([0]), true],
    ["application/xml", "x", new Uint8Array([0]), true],
    ["application/octet-stream", "Makefile.env", new Uint8Array([0]), true],
    ["application/octet-stream", "x", new Uint8Array(0), false],
    ["application/octet-stream", "x", printable(100, 9), true], // 91% printable
    ["application/octet-stream", "x", printable(100, 10), false], // exactly 90%: not more than 0.9
    ["application/octet-stream", "x", new Uint8Array([0xe4, 0xb8, 0xad, 9, 10, 13]), true],
  ];
  for (const [mime, name, bytes, expected] of cases) assert.equal(preview.looksLikeText(mime, name, bytes), expected, `${mime} ${name} ${bytes.length}`);
});
