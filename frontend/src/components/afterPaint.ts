// Runs a menu item's action once the closed menu has been painted away: an
// action that asks through window.confirm blocks the page, and the menu
// would otherwise stay drawn behind the question.
export function afterPaint(action: () => void): void {
  requestAnimationFrame(() => setTimeout(action, 0));
}
