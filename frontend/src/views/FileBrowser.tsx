// RemoteFileBrowser: the active SSH profile's remote files in three columns
// (parent, current, preview) with a path bar, bookmarks, a list or grid view,
// selection, a context menu, keys, and delete / download / upload jobs.
// Its state lives while it is mounted and survives a change of profile.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import { BookmarkPlus, Copy, Download, LayoutGrid, List, RefreshCw, Trash2, Upload } from "lucide-react";
import type { RemoteConfig } from "../state/types";
import { displayedEntries, isNavigable, type RemoteFsEntry } from "../remoteFs/entries";
import { hostKeyOf, joinRemotePath, parentRemotePath } from "../remoteFs/paths";
import { clickSelection } from "../remoteFs/selection";
import { T } from "../remoteFs/texts";
import { useBookmarks } from "../remoteFs/useBookmarks";
import { useDragDropUpload } from "../remoteFs/useDragDropUpload";
import { columnFor, idle as idleColumn, useListing } from "../remoteFs/useListing";
import { isRunning, useTransfers } from "../remoteFs/useTransfers";
import { EntryColumn } from "./FileBrowserColumn";
import { FileBrowserBookmarks } from "./FileBrowserBookmarks";
import { BrowserContextMenu, type BrowserMenuItem, type BrowserMenuState } from "./FileBrowserMenu";
import { FileBrowserPathBar } from "./FileBrowserPathBar";
import { BatchToolbar, TransferPanel } from "./FileBrowserTasks";
import { FilePreview } from "./FilePreview";
import { ThumbnailGrid } from "./ThumbnailGrid";
import "./fileBrowser.css";

interface Props {
  cfg: RemoteConfig | null;
  enabled: boolean;
  mobile?: boolean;
}

const ICON = 14;
const noEntries: RemoteFsEntry[] = [];

export function RemoteFileBrowser({ cfg, enabled, mobile = false }: Props) {
  const [path, setPath] = useState("~");
  const [selectedByPath, setSelectedByPath] = useState<Record<string, number>>({});
  const [showHidden, setShowHidden] = useState(false);
  const [viewMode, setViewMode] = useState<"list" | "grid">("list");
  const [multi, setMulti] = useState<number[]>([]);
  const [anchor, setAnchor] = useState<number | undefined>(undefined);
  const [menu, setMenu] = useState<BrowserMenuState | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const listing = useListing(cfg);
  const { list, idle } = listing;
  // The bookmark bar is shown only by the enabled desktop browser.
  const bookmarks = useBookmarks(cfg, enabled && !mobile);
  const parent = parentRemotePath(path);
  const cfgKey = cfg ? JSON.stringify(cfg) : "";
  const host = cfg ? hostKeyOf(cfg) : "";
  // Each column only with a list made for the path and host shown now.
  const columns = {
    current: columnFor(listing.columns.current, path, host),
    parent: parent === null ? idleColumn : columnFor(listing.columns.parent, parent, host),
  };
  const pathRef = useRef(path);
  pathRef.current = path;

  useEffect(() => {
    if (!enabled || !cfg) {
      idle("current");
      idle("parent");
      return;
    }
    void list("current", path, false);
    if (parent === null) idle("parent");
    else void list("parent", parent, false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled, cfgKey, path, parent]);

  const currentReady = columns.current.status === "ready" ? columns.current.entries : null;
  const parentReady = columns.parent.status === "ready" ? columns.parent.entries : null;
  const current = useMemo(() => (currentReady ? displayedEntries(currentReady, showHidden) : noEntries), [currentReady, showHidden]);
  const parentList = useMemo(() => (parentReady ? displayedEntries(parentReady, showHidden) : noEntries), [parentReady, showHidden]);
  const selected = selectedByPath[path];
  const selectedEntry = selected !== undefined ? current[selected] : undefined;
  const currentLoading = columns.current.status === "loading";

  const navigate = useCallback((to: string) => {
    setPath(to);
    setMulti([]);
    setAnchor(undefined);
  }, []);
  const setSelected = useCallback((p: string, index: number) => setSelectedByPath((prev) => ({ ...prev, [p]: index })), []);

  const relistCurrent = useCallback(() => void list("current", pathRef.current, true), [list]);
  const refresh = useCallback(() => {
    void list("current", pathRef.current, true);
    const up = parentRemotePath(pathRef.current);
    if (up !== null) void list("parent", up, true);
  }, [list]);
  const clearMultiSelection = useCallback(() => {
    setMulti([]);
  }, []);
  const jobs = useTransfers({ cfg, currentPath: path, relistCurrent, clearMultiSelection });
  const dragHover = useDragDropUpload({ enabled: enabled && cfg !== null, cfgKey, rootRef, onDrop: (paths) => void jobs.uploadPaths(paths, pathRef.current) });

  const multiPaths = multi.filter((i) => current[i] !== undefined).map((i) => joinRemotePath(path, current[i].name));

  const activate = (index: number) => {
    const entry = current[index];
    if (!isNavigable(entry)) return;
    setSelected(path, index);
    navigate(joinRemotePath(path, entry.name));
  };

  const select = (index: number, e: { shiftKey: boolean; metaKey: boolean; ctrlKey: boolean }) => {
    const next = clickSelection({ selected, multi, anchor }, index, { shift: e.shiftKey, meta: e.metaKey || e.ctrlKey });
    setSelected(path, index);
    setMulti(next.multi);
    setAnchor(next.anchor);
  };

  const openMenu = (e: ReactMouseEvent, items: BrowserMenuItem[]) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, items });
  };
  const refreshItem: BrowserMenuItem = { label: T.refreshDir, icon: <RefreshCw size={ICON} aria-hidden />, action: refresh };

  const onRowMenu = (index: number, e: ReactMouseEvent) => {
    const entry = current[index];
    if (!entry) return;
    setSelected(path, index);
    const full = joinRemotePath(path, entry.name);
    const n = multiPaths.length;
    const targets = n > 0 ? multiPaths : [full];
    const items: BrowserMenuItem[] = [{ label: T.copyPath, icon: <Copy size={ICON} aria-hidden />, action: () => void navigator.clipboard.writeText(full) }];
    if (isNavigable(entry)) items.push({ label: T.bookmarkEntry, icon: <BookmarkPlus size={ICON} aria-hidden />, action: () => bookmarks.add(full) });
    if (entry.kind === "file") items.push({ label: T.download(n), icon: <Download size={ICON} aria-hidden />, action: () => void jobs.downloadPaths(targets) });
    items.push({ label: T.del(n), icon: <Trash2 size={ICON} aria-hidden />, danger: true, action: () => void jobs.deletePaths(targets) });
    items.push(refreshItem);
    openMenu(e, items);
  };

  const onBlankMenu = (e: ReactMouseEvent) =>
    openMenu(e, [
      { label: T.copyCurrent, icon: <Copy size={ICON} aria-hidden />, action: () => void navigator.clipboard.writeText(pathRef.current) },
      { label: T.bookmarkCurrent, icon: <BookmarkPlus size={ICON} aria-hidden />, action: () => bookmarks.add(pathRef.current) },
      { label: T.uploadFiles, icon: <Upload size={ICON} aria-hidden />, action: () => void jobs.uploadChosen() },
      refreshItem,
    ]);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (!enabled || current.length === 0) return;
    const target = e.target as HTMLElement;
    if (target.closest("input, textarea, select, [contenteditable='true']")) return;
    const s = selected ?? 0;
    const last = current.length - 1;
    const key = e.key;
    if ((e.ctrlKey || e.metaKey) && (key === "a" || key === "A")) {
      setMulti(current.map((_, i) => i));
    } else if (key === "Delete") {
      void jobs.deletePaths(multiPaths.length > 0 ? multiPaths : selectedEntry ? [joinRemotePath(path, selectedEntry.name)] : []);
    } else if (key === "ArrowDown" || key === "j") {
      setSelected(path, Math.min(s + 1, last));
    } else if (key === "ArrowUp" || key === "k") {
      setSelected(path, Math.max(s - 1, 0));
    } else if (key === "ArrowRight" || key === "l" || key === "Enter") {
      activate(s);
    } else if (key === "ArrowLeft" || key === "h" || key === "Backspace") {
      if (parent === null) return;
      navigate(parent);
    } else if (key === "Home") {
      setSelected(path, 0);
    } else if (key === "End") {
      setSelected(path, last);
    } else return;
    e.preventDefault();
  };

  if (!enabled) {
    return (
      <div className="rfs-root rfs-disabled" data-testid="rfs-root">
        <div className="muted">{T.disabled}</div>
      </div>
    );
  }

  const onParentClick = (index: number) => {
    const entry = parentList[index];
    if (parent === null || !entry) return;
    setSelected(parent, index);
    if (isNavigable(entry)) navigate(joinRemotePath(parent, entry.name));
  };

  return (
    <div
      className={`rfs-root${mobile ? " rfs-mobile" : ""}${dragHover ? " drag-hover" : ""}`}
      data-testid="rfs-root"
      tabIndex={0}
      ref={rootRef}
      onKeyDown={onKeyDown}
    >
      <div className="rfs-toolbar">
        <FileBrowserPathBar path={path} parent={parent} loading={currentLoading} onNavigate={navigate} onRefresh={refresh} />
        <label className="rfs-toggle">
          <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} />
          {T.showHidden}
        </label>
        <div className="rfs-view-toggle" role="group" aria-label={T.viewGroup}>
          <button type="button" className={`icon-btn${viewMode === "list" ? " on" : ""}`} title={T.listView} aria-label={T.listView} aria-pressed={viewMode === "list"} onClick={() => setViewMode("list")}>
            <List size={16} aria-hidden />
          </button>
          <button type="button" className={`icon-btn${viewMode === "grid" ? " on" : ""}`} title={T.gridView} aria-label={T.gridView} aria-pressed={viewMode === "grid"} onClick={() => setViewMode("grid")}>
            <LayoutGrid size={16} aria-hidden />
          </button>
        </div>
      </div>
      {cfg && !mobile && (
        <FileBrowserBookmarks path={path} bookmarks={bookmarks.bookmarks} error={bookmarks.error} onNavigate={navigate} onAdd={bookmarks.add} onRemove={bookmarks.remove} />
      )}
      {multi.length > 0 && (
        <BatchToolbar count={multi.length} busy={jobs.tasks.some(isRunning)} onDelete={() => void jobs.deletePaths(multiPaths)} onClear={() => setMulti([])} />
      )}
      <div className="rfs-columns">
        {!mobile && (
          <EntryColumn
            className="rfs-col-parent"
            testId="rfs-col-parent"
            state={columns.parent}
            list={parentList}
            selected={parent === null ? undefined : selectedByPath[parent]}
            emptyText={parent === null ? T.atRoot : T.emptyParent}
            onRowClick={onParentClick}
            onRowDoubleClick={onParentClick}
          />
        )}
        {viewMode === "list" ? (
          <EntryColumn
            className="rfs-col-current"
            testId="rfs-col-current"
            state={columns.current}
            list={current}
            selected={selected}
            multi={multi}
            emptyText={T.emptyDir}
            onRowClick={(i, e) => select(i, e)}
            onRowDoubleClick={activate}
            onRowContextMenu={onRowMenu}
            onBlankContextMenu={onBlankMenu}
          />
        ) : (
          <div className="rfs-col rfs-col-current" data-testid="rfs-col-current">
            {cfg && <ThumbnailGrid cfg={cfg} path={path} state={columns.current} list={current} selected={selected} multi={multi} onSelect={select} onActivate={activate} />}
          </div>
        )}
        {!mobile && (
          <div className="rfs-col rfs-col-preview">
            {cfg && selectedEntry ? <FilePreview cfg={cfg} dir={path} entry={selectedEntry} /> : <div className="rfs-col-message muted">{T.noPreview}</div>}
          </div>
        )}
      </div>
      {jobs.tasks.length > 0 && <TransferPanel tasks={jobs.tasks} onCancel={jobs.cancelTask} onRemove={jobs.removeTask} />}
      {menu && <BrowserContextMenu menu={menu} onClose={() => setMenu(null)} />}
      {dragHover && <div className="rfs-drop-hint">{T.dropHint}</div>}
    </div>
  );
}
