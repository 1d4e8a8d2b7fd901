// The preview's hex dump. A row (offset, 16 bytes, their characters) is 77
// characters wide: more than the preview column holds at the usual
// monospace size while the other two columns stand beside it. Rather than
// cutting bytes and the character column off at the column's edge, the
// font shrinks until a whole row fits, down to a size that stays legible;
// only a column narrower than that scrolls sideways.
import { useLayoutEffect, useRef } from "react";
import { formatHexRow, type HexRow } from "../remoteFs/preview";

const MIN_FONT_PX = 7;
const STEP_PX = 0.25;

function fitRows(pre: HTMLPreElement) {
  pre.style.fontSize = "";
  let size = parseFloat(getComputedStyle(pre).fontSize);
  // The text's width follows the font size up to the rounding of glyph
  // advances; a first proportional guess, then small steps settle it.
  while (pre.scrollWidth > pre.clientWidth && size > MIN_FONT_PX) {
    const guess = Math.floor((size * pre.clientWidth) / pre.scrollWidth / STEP_PX) * STEP_PX;
    size = Math.max(MIN_FONT_PX, Math.min(size - STEP_PX, guess));
    pre.style.fontSize = `${size}px`;
  }
}

export function HexDump({ rows }: { rows: readonly HexRow[] }) {
  const ref = useRef<HTMLPreElement>(null);
  useLayoutEffect(() => {
    const pre = ref.current;
    const body = pre?.parentElement;
    if (!pre || !body) return;
    fitRows(pre);
    // The body's width follows the window and the columns, never the font.
    const observer = new ResizeObserver(() => fitRows(pre));
    observer.observe(body);
    return () => observer.disconnect();
  }, [rows]);
  return (
    <pre ref={ref} className="rfs-preview-hex mono">
      {rows.map(formatHexRow).join("\n")}
    </pre>
  );
}
