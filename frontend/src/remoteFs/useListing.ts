// The two listed columns of the browser (parent and current) and their
// in-flight requests. Each column has at most one listing in flight: a new
// one aborts the old one, and the superseded reply is never shown.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../bridge";
import type { RemoteConfig } from "../state/types";
import { newCancelToken, type CancelToken } from "./cancel";
import { isCancelError, type RemoteFsEntry } from "./entries";

export type ColumnState =
  | { status: "idle" }
  | { status: "loading" }
  | { status: "ready"; entries: RemoteFsEntry[] }
  | { status: "error"; message: string };

export type ColumnName = "parent" | "current";

const idle: ColumnState = { status: "idle" };

export function useListing(cfg: RemoteConfig | null) {
  const [columns, setColumns] = useState<Record<ColumnName, ColumnState>>({ parent: idle, current: idle });
  const inFlight = useRef<Record<ColumnName, CancelToken | null>>({ parent: null, current: null });
  const cfgRef = useRef(cfg);
  cfgRef.current = cfg;

  const setColumn = useCallback((column: ColumnName, state: ColumnState) => {
    setColumns((prev) => ({ ...prev, [column]: state }));
  }, []);

  const list = useCallback(
    async (column: ColumnName, path: string, invalidate: boolean) => {
      const config = cfgRef.current;
      if (!config) return;
      inFlight.current[column]?.abort();
      const token = newCancelToken();
      inFlight.current[column] = token;
      setColumn(column, { status: "loading" });
      try {
        if (invalidate) await invoke("remote_fs_invalidate_cache", { cfg: config, path });
        const entries = await invoke<RemoteFsEntry[]>("remote_fs_list_v2", { cfg: config, path, cancelTokenId: token.id });
        // A reply that arrives after a newer listing started is stale.
        if (inFlight.current[column] === token) setColumn(column, { status: "ready", entries: entries ?? [] });
      } catch (reason) {
        const text = errorText(reason);
        if (!isCancelError(text) && inFlight.current[column] === token) setColumn(column, { status: "error", message: text });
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

  // Leaving the view aborts what is still loading.
  useEffect(
    () => () => {
      inFlight.current.parent?.abort();
      inFlight.current.current?.abort();
    },
    [],
  );

  return { columns, list, idle: toIdle };
}
