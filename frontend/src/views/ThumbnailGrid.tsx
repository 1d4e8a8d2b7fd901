// The grid view of the current directory: small pictures of image files
// from their first 32 KiB. A new listing aborts the previous reads.
import { useEffect, useState, type MouseEvent as ReactMouseEvent } from "react";
import { File as FileIcon, FileText, Folder } from "lucide-react";
import { errorText, invoke } from "../bridge";
import type { RemoteConfig } from "../state/types";
import { Spinner } from "../components/Spinner";
import { newCancelToken, type CancelToken } from "../remoteFs/cancel";
import { isCancelError, type RemoteFsEntry, type RemoteFsHead } from "../remoteFs/entries";
import { joinRemotePath } from "../remoteFs/paths";
import { GRID_IMAGE_MAX_BYTES, isGridImage, thumbnailMime } from "../remoteFs/preview";
import type { ColumnState } from "../remoteFs/useListing";
import { T } from "../remoteFs/texts";

type Cell = "pending" | "error" | string;

interface Props {
  cfg: RemoteConfig;
  path: string;
  state: ColumnState;
  list: RemoteFsEntry[];
  selected: number | undefined;
  multi: readonly number[];
  onSelect: (index: number, e: ReactMouseEvent) => void;
  onActivate: (index: number) => void;
}

export function ThumbnailGrid({ cfg, path, state, list, selected, multi, onSelect, onActivate }: Props) {
  const [cells, setCells] = useState<Record<string, Cell>>({});
  const cfgKey = JSON.stringify(cfg);

  useEffect(() => {
    setCells({});
    const pending = new Set<CancelToken>();
    let live = true;
    for (const entry of list) {
      if (entry.kind !== "file" || !isGridImage(entry.name)) continue;
      const token = newCancelToken();
      pending.add(token);
      setCells((prev) => ({ ...prev, [entry.name]: "pending" }));
      const read = async () => {
        const head = await invoke<RemoteFsHead>("remote_fs_read_head", {
          cfg, path: joinRemotePath(path, entry.name), maxBytes: GRID_IMAGE_MAX_BYTES, mtime: entry.mtime, cancelTokenId: token.id,
        });
        return `data:${thumbnailMime(entry.name)};base64,${head.bytes_b64}`;
      };
      read()
        .finally(() => pending.delete(token))
        .then(
          (url) => live && setCells((prev) => ({ ...prev, [entry.name]: url })),
          (reason) => live && !isCancelError(errorText(reason)) && setCells((prev) => ({ ...prev, [entry.name]: "error" })),
        );
    }
    return () => {
      live = false;
      // Only reads still pending are worth a cancel.
      for (const t of pending) t.abort();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cfgKey, path, list]);

  if (state.status === "error") return <div className="rfs-thumb-grid rfs-col-message error-line">{T.errorLine(state.message)}</div>;
  if (list.length === 0) return <div className="rfs-thumb-grid rfs-col-message muted">{state.status === "loading" ? T.loading : T.emptyDir}</div>;
  return (
    <div className="rfs-thumb-grid" data-testid="rfs-thumb-grid">
      {list.map((entry, i) => {
        const cell = cells[entry.name];
        let picture;
        if (entry.kind === "dir") picture = <Folder size={40} aria-hidden className="rfs-icon-dir" />;
        else if (entry.kind === "symlink") picture = <FileText size={40} aria-hidden />;
        else if (entry.kind === "file" && isGridImage(entry.name)) {
          if (cell === undefined || cell === "pending") picture = <Spinner size={20} />;
          else if (cell === "error") picture = <FileIcon size={40} aria-hidden />;
          else picture = <img src={cell} alt="" />;
        } else picture = <FileIcon size={40} aria-hidden />;
        return (
          <div
            key={entry.name}
            className={`rfs-thumb-cell${i === selected ? " selected" : ""}${multi.includes(i) ? " multi-selected" : ""}`}
            title={entry.name}
            onClick={(e) => onSelect(i, e)}
            onDoubleClick={() => onActivate(i)}
          >
            <div className="rfs-thumb-picture">{picture}</div>
            <div className="rfs-thumb-name ellipsis">{entry.name}</div>
          </div>
        );
      })}
    </div>
  );
}
