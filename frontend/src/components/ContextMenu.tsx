// The app-wide context menu: a backdrop and a menu of items; closes on a
// press outside, blur, resize, scroll and Escape. The arrow keys, Home and
// End move between its items, and closing gives the focus back to where it
// was when the menu opened.
import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";
import type { ContextMenuItem } from "../state/types";
import { afterPaint } from "./afterPaint";

// What opening a menu needs of the event that asked for it.
export type MenuAnchorEvent = Pick<MouseEvent, "clientX" | "clientY" | "preventDefault" | "stopPropagation">;

// The menu key or Shift+F10 on a focused element: an anchor at its lower
// left corner, as a right click there would give; null for other keys.
export function menuKeyAnchor(event: ReactKeyboardEvent<HTMLElement>): MenuAnchorEvent | null {
  if (event.key !== "ContextMenu" && !(event.shiftKey && event.key === "F10")) return null;
  const rect = event.currentTarget.getBoundingClientRect();
  return {
    clientX: rect.left,
    clientY: rect.bottom,
    preventDefault: () => event.preventDefault(),
    stopPropagation: () => event.stopPropagation(),
  };
}

// A key handler that opens a menu on the menu key or Shift+F10.
export const onMenuKey = (open: (anchor: MenuAnchorEvent) => void) => (event: ReactKeyboardEvent<HTMLElement>) => {
  const anchor = menuKeyAnchor(event);
  if (anchor) open(anchor);
};

// Arrow keys, Home and End move the focus between the menu's enabled items;
// true when the key was one of them.
export function moveMenuFocus(menu: HTMLElement, key: string): boolean {
  const items = [...menu.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement as HTMLButtonElement);
  let next: number;
  if (key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % items.length;
  else if (key === "ArrowUp") next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
  else if (key === "Home") next = 0;
  else if (key === "End") next = items.length - 1;
  else return false;
  items[next].focus({ preventScroll: true });
  return true;
}

export interface OpenContextMenu {
  x: number;
  y: number;
  title: string;
  items: ContextMenuItem[];
}

// The keyboard starts on the first item that can be chosen while `menu` is
// open, and goes back where it was when the menu closes.
export function useMenuFocus(ref: RefObject<HTMLElement | null>, menu: unknown): void {
  useEffect(() => {
    if (!menu) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    ref.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus({ preventScroll: true });
    return () => {
      if (previous?.isConnected) previous.focus({ preventScroll: true });
    };
  }, [ref, menu]);
}

export function ContextMenu({ menu, onClose }: { menu: OpenContextMenu | null; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useMenuFocus(ref, menu);
  useEffect(() => {
    if (!menu) return;
    const close = () => onClose();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("blur", close);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", close, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("blur", close);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [menu, onClose]);
  if (!menu) return null;
  return (
    <div
      className="context-backdrop"
      // A right press closes the menu through its contextmenu event, which
      // the backdrop has to be still there to catch: a right click beside an
      // open menu only closes it, and the frame's own menu does not open.
      onMouseDown={(e) => {
        if (e.button !== 2) onClose();
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        onClose();
      }}
    >
      <div
        ref={ref}
        className="context-menu"
        role="menu"
        aria-label={menu.title || "菜单"}
        style={{ left: menu.x, top: menu.y }}
        onMouseDown={(e) => e.stopPropagation()}
        onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); }}
        onKeyDown={(e) => {
          if (ref.current && moveMenuFocus(ref.current, e.key)) e.preventDefault();
        }}
      >
        {menu.title && <div className="context-title">{menu.title}</div>}
        {menu.items.map((item, i) => (
          <button
            key={`${i}-${item.label}`}
            type="button"
            role="menuitem"
            className={`context-item${item.danger ? " danger" : ""}`}
            disabled={item.disabled}
            onClick={() => {
              onClose();
              afterPaint(item.action);
            }}
          >
            <span className="context-icon">{item.icon}</span>
            <span>{item.label}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
