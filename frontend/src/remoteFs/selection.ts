// Selection rules of the browser's current column and the placement of its
// context menu. Pure: the view keeps the state, these compute the next one.

export interface SelectionState {
  selected: number | undefined;
  multi: number[];
  anchor: number | undefined;
}

export interface ClickFlags {
  shift: boolean;
  meta: boolean;
}

export function clickSelection(prev: SelectionState, index: number, flags: ClickFlags): SelectionState {
  if (flags.meta) {
    const multi = prev.multi.includes(index) ? prev.multi.filter((i) => i !== index) : [...prev.multi, index];
    return { selected: index, multi, anchor: index };
  }
  if (flags.shift) {
    const start = prev.anchor ?? prev.selected ?? index;
    const lo = Math.min(start, index);
    const hi = Math.max(start, index);
    const multi: number[] = [];
    for (let i = lo; i <= hi; i++) multi.push(i);
    return { selected: index, multi, anchor: prev.anchor };
  }
  return { selected: index, multi: [], anchor: index };
}

const MENU_WIDTH = 220;
const MENU_ROW = 28;
const MENU_PAD = 8;
const MENU_MARGIN = 6;

export function menuPlacement(x: number, y: number, items: number, winW: number, winH: number): { left: number; top: number } {
  const w = MENU_WIDTH + MENU_MARGIN;
  const left = x + w > winW ? winW - w : x;
  const h = MENU_ROW * items + MENU_PAD;
  const top = y + h + MENU_MARGIN > winH ? winH - h - MENU_MARGIN : y;
  return { left, top };
}
