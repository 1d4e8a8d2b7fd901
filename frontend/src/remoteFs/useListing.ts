// The two listed columns of the browser (parent and current) and their
// in-flight requests. Each column has at most one listing in flight: a new
// one aborts the old one, and the superseded reply is never shown.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../bridge";
import type { RemoteConfig } from "../state/types";
import { hostKeyOf } from "./paths";
import { newCancelToken, type CancelToken } from "./cancel";
import { isCancelError, type RemoteFsEntry } from "./entries";

// Every state but idle names the path and host ("user@host:port") it was
// made for, so a list is never shown under another path or host.
export type ColumnState =
  | { status: "idle" }
  | { status: "loading"; path: string; host: string }
  | { status: "ready"; path: string; host: string; entries: RemoteFsEntry[] }
  | { status: "error"; path: string; host: string; message: string };

export type ColumnName = "parent" | "current";

export const idle: ColumnState = { status: "idle" };

// The column as it stands for this path and host. Right after a navigation
// or a change of profile the state still belongs to the old folder until
// the new listing starts: it counts as loading, so nothing reads or
// previews the old names under the new path.
export function columnFor(state: ColumnState, path: string, host: string): ColumnState {
  if (state.status === "idle" || (state.path === path && state.host === host)) return state;
  return { status: "loading", path, host };
}

export function useListing(cfg: RemoteConfig | null) {
  const [columns, setColumns] = useState<Record<ColumnName, ColumnState>>({ parent: idle, current: idle });
  const inFlight = useRef<Record<ColumnName, CancelToken | null>>({ parent: null, current: null });
  const cfgRef = useRef(cfg);
  cfgRef.current = cfg;
  // False once the browser is gone: a job that ends later lists nothing.
  const mounted = useRef(true);

  const setColumn = useCallback((column: ColumnName, state: ColumnState) => {
    setColumns((prev) => ({ ...prev, [column]: state }));
  }, []);

  const list = useCallback(
    async (column: ColumnName, path: string, invalidate: boolean) => {
      const config = cfgRef.current;
      if (!config || !mounted.current) return;
      inFlight.current[column]?.abort();
      const token = newCancelToken();
      inFlight.current[column] = token;
      const host = hostKeyOf(config);
      setColumn(column, { status: "loading", path, host });
      try {
        if (invalidate) await invoke("remote_fs_invalidate_cache", { cfg: config, path });
        // A newer listing (which aborted this token before it was used) or
        // the browser's unmount overtook the invalidation: nothing to list.
        if (inFlight.current[column] !== token) return;
        const entries = await invoke<RemoteFsEntry[]>("remote_fs_list_v2", { cfg: config, path, cancelTokenId: token.id });
        // A reply that arrives after a newer listing started is stale.
        if (inFlight.current[column] === token) setColumn(column, { status: "ready", path, host, entries: entries ?? [] });
      } catch (reason) {
        const text = errorText(reason);
        if (!isCancelError(text) && inFlight.current[column] === token) setColumn(column, { status: "error", path, host, message: text });
      } finally {
        if (inFlight.current[column] === token) inFlight.current[column] = null;
      }
    },
    [setColumn],
  );

  // The column shows nothing; a request still in flight is not aborted, but
  // its reply no longer lands in the column.
  const toIdle = useCallback(
    (column: ColumnName) => {
      inFlight.current[column] = null;
      setColumn(column, idle);
    },
    [setColumn],
  );

  // Leaving the view aborts what is still loading; a listing still waiting
  // for its invalidation then sees that its token is no longer current.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      for (const column of ["parent", "current"] as const) {
        inFlight.current[column]?.abort();
        inFlight.current[column] = null;
      }
    };
  }, []);

  return { columns, list, idle: toIdle };
}
