// The browser's own context menu; closes on an item, a press outside it or
// Escape; the keyboard moves through it as through the app's menus.
import { useEffect, useRef, type ReactNode } from "react";
import { menuPlacement } from "../remoteFs/selection";
import { moveMenuFocus, useMenuFocus } from "../components/ContextMenu";
import { afterPaint } from "../components/afterPaint";

export interface BrowserMenuItem {
  label: string;
  icon: ReactNode;
  danger?: boolean;
  action: () => void;
}

export interface BrowserMenuState {
  x: number;
  y: number;
  items: BrowserMenuItem[];
}

export function BrowserContextMenu({ menu, onClose }: { menu: BrowserMenuState; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useMenuFocus(ref, menu);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [onClose]);
  const { left, top } = menuPlacement(menu.x, menu.y, menu.items.length, window.innerWidth, window.innerHeight);
  return (
    <div
      className="rfs-context-menu"
      role="menu"
      ref={ref}
      style={{ left, top }}
      onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); }}
      // Keys typed in the menu are the menu's: the browser's own keys
      // (Enter to open, Delete, the arrows) must not act behind it.
      onKeyDown={(e) => {
        e.stopPropagation();
        if (ref.current && moveMenuFocus(ref.current, e.key)) e.preventDefault();
      }}
    >
      {menu.items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          className={`rfs-menu-item${item.danger ? " danger" : ""}`}
          onClick={() => {
            onClose();
            afterPaint(item.action);
          }}
        >
          {item.icon}
          <span>{item.label}</span>
        </button>
      ))}
    </div>
  );
}
