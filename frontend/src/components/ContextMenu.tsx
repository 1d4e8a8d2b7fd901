// The app-wide context menu: a backdrop and a menu of items; closes on a
// press outside, blur, resize, scroll and Escape.
import { useEffect, useRef } from "react";
import type { ContextMenuItem } from "../state/types";

export interface OpenContextMenu {
  x: number;
  y: number;
  title: string;
  items: ContextMenuItem[];
}

export function ContextMenu({ menu, onClose }: { menu: OpenContextMenu | null; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  // The keyboard starts on the first item that can be chosen.
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus({ preventScroll: true });
  }, [menu]);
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
              item.action();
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
