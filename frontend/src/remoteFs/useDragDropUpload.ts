// Upload by dropping desktop files onto the browser. The window's
// drag-and-drop events carry positions in physical pixels; a drop counts
// only inside the browser's own rectangle.
import { useEffect, useRef, useState, type RefObject } from "react";
import { listen, type UnlistenFn } from "../bridge";
import { T } from "./texts";

interface DragDropPayload {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position?: { x: number; y: number };
}

export const DRAG_DROP_EVENT = "orvane://drag-drop";

interface Options {
  enabled: boolean;
  cfgKey: string;
  rootRef: RefObject<HTMLElement | null>;
  onDrop: (paths: string[]) => void;
}

export function useDragDropUpload({ enabled, cfgKey, rootRef, onDrop }: Options): boolean {
  const [hover, setHover] = useState(false);
  const onDropRef = useRef(onDrop);
  onDropRef.current = onDrop;

  useEffect(() => {
    if (!enabled) return;
    let unlisten: UnlistenFn | null = null;
    let live = true;
    const handle = (p: DragDropPayload) => {
      if (p.type === "leave") {
        setHover(false);
        return;
      }
      if (!p.position) return;
      const ratio = window.devicePixelRatio || 1;
      const x = p.position.x / ratio;
      const y = p.position.y / ratio;
      const rect = rootRef.current?.getBoundingClientRect();
      if (!rect || x < rect.left || x > rect.right || y < rect.top || y > rect.bottom) {
        setHover(false);
        return;
      }
      if (p.type === "drop") {
        setHover(false);
        const paths = p.paths ?? [];
        if (paths.length > 0) onDropRef.current(paths);
      } else setHover(true);
    };
    listen<DragDropPayload>(DRAG_DROP_EVENT, (e) => handle(e.payload)).then(
      (fn) => {
        if (live) unlisten = fn;
        else fn();
      },
      (reason) => console.warn(T.warn.dragDrop, reason),
    );
    return () => {
      live = false;
      unlisten?.();
      setHover(false);
    };
  }, [enabled, cfgKey, rootRef]);

  return hover;
}
