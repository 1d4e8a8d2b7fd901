// EntryColumn: one directory's displayed list with only the visible rows
// (plus a margin) rendered, so folders of many thousands scroll smoothly.
import { useEffect, useRef, type MouseEvent as ReactMouseEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { FileQuestionMark, FileText, Folder, Link } from "lucide-react";
import type { RemoteFsEntry } from "../remoteFs/entries";
import type { ColumnState } from "../remoteFs/useListing";
import { T } from "../remoteFs/texts";

export const ROW_HEIGHT = 26;
const OVERSCAN = 8;

export function EntryIcon({ kind }: { kind: RemoteFsEntry["kind"] }) {
  if (kind === "dir") return <Folder size={14} aria-hidden className="rfs-icon-dir" />;
  if (kind === "symlink") return <Link size={14} aria-hidden />;
  if (kind === "file") return <FileText size={14} aria-hidden />;
  return <FileQuestionMark size={14} aria-hidden />;
}

interface Props {
  className: string;
  testId: string;
  state: ColumnState;
  list: RemoteFsEntry[];
  selected: number | undefined;
  multi?: readonly number[];
  emptyText: string;
  onRowClick: (index: number, e: ReactMouseEvent) => void;
  onRowDoubleClick: (index: number) => void;
  onRowContextMenu?: (index: number, e: ReactMouseEvent) => void;
  onBlankContextMenu?: (e: ReactMouseEvent) => void;
}

export function EntryColumn(props: Props) {
  const { state, list, selected, multi = [] } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: list.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
  });

  useEffect(() => {
    if (selected !== undefined && selected < list.length) virtualizer.scrollToIndex(selected, { align: "auto" });
  }, [selected, list.length, virtualizer]);

  const loading = state.status === "loading";
  let body;
  if (state.status === "error") body = <div className="rfs-col-message error-line">{T.errorLine(state.message)}</div>;
  else if (list.length === 0 && !loading) body = <div className="rfs-col-message muted">{props.emptyText}</div>;
  else
    body = (
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => {
          const entry = list[item.index];
          const cls = `rfs-row${item.index === selected ? " selected" : ""}${multi.includes(item.index) ? " multi-selected" : ""}`;
          return (
            <div
              key={item.key}
              className={cls}
              data-index={item.index}
              role="option"
              aria-selected={item.index === selected}
              title={entry.symlink_target ? `→ ${entry.symlink_target}` : entry.name}
              style={{ position: "absolute", top: 0, left: 0, right: 0, height: ROW_HEIGHT, transform: `translateY(${item.start}px)` }}
              onClick={(e) => props.onRowClick(item.index, e)}
              onDoubleClick={() => props.onRowDoubleClick(item.index)}
              onContextMenu={props.onRowContextMenu ? (e) => props.onRowContextMenu!(item.index, e) : undefined}
            >
              <EntryIcon kind={entry.kind} />
              <span className="ellipsis">{entry.name}</span>
            </div>
          );
        })}
      </div>
    );
  return (
    <div className={`rfs-col ${props.className}`} data-testid={props.testId}>
      <div className="rfs-col-scroll" ref={scrollRef} role="listbox" onContextMenu={props.onBlankContextMenu}>
        {body}
      </div>
      {loading && <div className="rfs-loading-overlay">{T.loading}</div>}
    </div>
  );
}
