// The preview column: a thumbnail, text or hex dump of the selected file,
// reading at most 4 MiB. A newer selection aborts the older read.
import { useEffect, useState } from "react";
import { errorText, invoke } from "../bridge";
import type { RemoteConfig } from "../state/types";
import { newCancelToken } from "../remoteFs/cancel";
import { isCancelError, type RemoteFsEntry, type RemoteFsHead } from "../remoteFs/entries";
import { joinRemotePath, remoteBaseName } from "../remoteFs/paths";
import {
  PREVIEW_MAX_BYTES, PREVIEW_SIZE_LIMIT, PREVIEW_THUMB_MAX_DIM, classifyPreview, formatSize, previewsByThumbnail, type PreviewState,
} from "../remoteFs/preview";
import { T } from "../remoteFs/texts";
import { HexDump } from "./HexDump";

interface Props {
  cfg: RemoteConfig;
  dir: string;
  entry: RemoteFsEntry;
}

export function FilePreview({ cfg, dir, entry }: Props) {
  const fullPath = joinRemotePath(dir, entry.name);
  const [loaded, setLoaded] = useState<{ path: string; state: PreviewState }>({ path: fullPath, state: { kind: "idle" } });
  // What was read belongs to the file it was read for: between a new
  // selection and the start of its read, the previous file's text or dump
  // must not show under the new file's name.
  const state: PreviewState = loaded.path === fullPath ? loaded.state : { kind: "loading" };
  const cfgKey = JSON.stringify(cfg);

  useEffect(() => {
    const setState = (next: PreviewState) => setLoaded({ path: fullPath, state: next });
    if (entry.kind !== "file") {
      setState({ kind: "idle" });
      return;
    }
    const token = newCancelToken();
    let live = true;
    setState({ kind: "loading" });
    const load = async (): Promise<PreviewState> => {
      if (previewsByThumbnail(entry.name)) {
        const head = await invoke<RemoteFsHead>("remote_fs_image_thumbnail", { cfg, path: fullPath, maxDim: PREVIEW_THUMB_MAX_DIM, mtime: entry.mtime, cancelTokenId: token.id });
        return { kind: "image", url: `data:image/jpeg;base64,${head.bytes_b64}`, mime: "image/jpeg", truncated: false, totalSize: entry.size };
      }
      if (entry.size > PREVIEW_SIZE_LIMIT) return { kind: "too_large", size: entry.size };
      const head = await invoke<RemoteFsHead>("remote_fs_read_head", { cfg, path: fullPath, maxBytes: PREVIEW_MAX_BYTES, mtime: entry.mtime, cancelTokenId: token.id });
      if (!live) return { kind: "loading" };
      const mime = await invoke<string>("remote_fs_filetype", { bytesB64: head.bytes_b64, name: entry.name });
      return classifyPreview(head, mime, entry.name);
    };
    load().then(
      (next) => live && setState(next),
      (reason) => {
        const text = errorText(reason);
        if (live && !isCancelError(text)) setState({ kind: "error", message: text });
      },
    );
    return () => {
      live = false;
      token.abort();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fullPath, entry.kind, entry.size, entry.mtime, entry.name, cfgKey]);

  const shown = state.kind === "image" || state.kind === "text" || state.kind === "hex" ? state : null;
  let body;
  if (entry.kind === "dir") body = <div className="muted">{T.dirPreview}</div>;
  else if (entry.kind === "symlink") body = <div className="muted">{T.linkPreview(entry.symlink_target)}</div>;
  else if (entry.kind !== "file") body = <div className="muted">{T.otherPreview(entry.kind, fullPath)}</div>;
  else if (state.kind === "idle" || state.kind === "loading") body = <div className="muted">{T.loading}</div>;
  else if (state.kind === "too_large") body = <div className="muted">{T.tooLarge(formatSize(state.size), formatSize(PREVIEW_SIZE_LIMIT))}</div>;
  else if (state.kind === "error") body = <div className="error-line">{T.errorLine(state.message)}</div>;
  else if (state.kind === "image") body = <img className="rfs-preview-image" src={state.url} alt={entry.name} />;
  else if (state.kind === "text") body = <pre className="rfs-preview-text mono">{state.text}</pre>;
  else body = <HexDump rows={state.rows} />;

  return (
    <div className="rfs-preview" data-testid="rfs-preview">
      <div className="rfs-preview-header">
        <div className="rfs-preview-title ellipsis">{remoteBaseName(fullPath)}</div>
        <div className="rfs-preview-meta muted">
          <span>{formatSize(entry.size)}</span>
          {shown && <span> {`· ${shown.mime}`}</span>}
          {shown?.truncated && <span> {T.truncated}</span>}
        </div>
        <div className="rfs-preview-path mono muted ellipsis" title={fullPath}>{fullPath}</div>
      </div>
      <div className="rfs-preview-body">{body}</div>
    </div>
  );
}
