// Where a context menu opens: kept inside the window.
export const MENU_WIDTH = 220;
const kTitleHeight = 28;
const kItemHeight = 31;
const kPadding = 8;
const kMargin = 8;

export function menuPosition(
  pointer: { x: number; y: number },
  viewport: { width: number; height: number },
  hasTitle: boolean,
  itemCount: number,
): { x: number; y: number } {
  const height = (hasTitle ? kTitleHeight : 0) + kItemHeight * itemCount + kPadding;
  return {
    x: Math.min(pointer.x, viewport.width - MENU_WIDTH - kMargin),
    y: Math.min(pointer.y, viewport.height - height - kMargin),
  };
}
