// Delete, download and upload jobs of the browser. Each job gets its own
// task id, cancel token and progress channel; the task row's state comes
// from the progress records the native job sends, and from the call's own
// failure when the job ended without reporting an end.
import { useCallback, useRef, useState } from "react";
import { createChannel, dialogOpen, errorText, invoke } from "../bridge";
import type { RemoteConfig } from "../state/types";
import { newCancelToken, newTaskId } from "./cancel";
import type { RemoteFsProgress } from "./entries";
import { T } from "./texts";

export type TaskKind = "delete" | "download" | "upload";

export interface TransferTask {
  taskId: number;
  cancelTokenId: number;
  kind: TaskKind;
  label: string;
  state: RemoteFsProgress["state"];
  filesDone: number;
  filesTotal: number;
  currentPath: string | null;
  message: string | null;
  updatedAt: number;
}

export const isRunning = (t: TransferTask) => t.state === "started" || t.state === "progress";

interface Hooks {
  cfg: RemoteConfig | null;
  currentPath: string;
  // Lists the path current when the job ends, without the cache.
  relistCurrent: () => void;
  clearMultiSelection: () => void;
}

export function useTransfers(hooks: Hooks) {
  const [tasks, setTasks] = useState<TransferTask[]>([]);
  const hooksRef = useRef(hooks);
  hooksRef.current = hooks;

  const run = useCallback(
    async (kind: TaskKind, n: number, command: string, args: Record<string, unknown>, warning: string): Promise<boolean> => {
      const cfg = hooksRef.current.cfg;
      if (!cfg) return false;
      const taskId = newTaskId();
      const token = newCancelToken();
      setTasks((prev) => [
        ...prev,
        { taskId, cancelTokenId: token.id, kind, label: T.taskLabel[kind](n), state: "started", filesDone: 0, filesTotal: 0, currentPath: null, message: null, updatedAt: Date.now() },
      ]);
      const onEvent = createChannel<RemoteFsProgress>((p) => {
        setTasks((prev) =>
          prev.map((t) =>
            t.taskId === p.task_id
              ? { ...t, state: p.state, filesDone: p.files_done, filesTotal: p.files_total, currentPath: p.current_path ?? null, message: p.message ?? null, updatedAt: Date.now() }
              : t,
          ),
        );
      });
      try {
        await invoke(command, { cfg, taskId, ...args, cancelTokenId: token.id, onEvent });
        return true;
      } catch (reason) {
        console.warn(warning, reason);
        // A call can fail without a closing record (a delete refused before
        // its first record, a job task that died): the row would stay
        // running for good, its cancel reaching nothing and the batch delete
        // held off. It ends failed with the call's error instead; a row that
        // a record already ended keeps that record's state and text.
        const message = errorText(reason);
        setTasks((prev) => prev.map((t) => (t.taskId === taskId && isRunning(t) ? { ...t, state: "error", message, updatedAt: Date.now() } : t)));
        return false;
      }
    },
    [],
  );

  const deletePaths = useCallback(
    async (paths: string[]) => {
      if (!hooksRef.current.cfg || paths.length === 0) return;
      if (!window.confirm(T.confirmDelete(paths.length))) return;
      if (await run("delete", paths.length, "remote_fs_delete", { paths }, T.warn.delete)) {
        hooksRef.current.relistCurrent();
        hooksRef.current.clearMultiSelection();
      }
    },
    [run],
  );

  const downloadPaths = useCallback(
    async (paths: string[]) => {
      if (!hooksRef.current.cfg || paths.length === 0) return;
      let dir: string | string[] | null;
      try {
        dir = await dialogOpen({ directory: true, multiple: false, title: T.downloadDialogTitle });
      } catch (reason) {
        console.warn(T.warn.dialog, reason);
        return;
      }
      const localDir = Array.isArray(dir) ? dir[0] : dir;
      if (!localDir) return;
      await run("download", paths.length, "remote_fs_download", { paths, localDir }, T.warn.download);
    },
    [run],
  );

  const uploadPaths = useCallback(
    async (localPaths: string[], remoteDir: string = hooksRef.current.currentPath) => {
      if (!hooksRef.current.cfg || localPaths.length === 0) return;
      if (await run("upload", localPaths.length, "remote_fs_upload", { localPaths, remoteDir }, T.warn.upload)) {
        hooksRef.current.relistCurrent();
      }
    },
    [run],
  );

  // A failing dialog is not caught here: it reaches the page's reporting
  // of unhandled rejections.
  const uploadChosen = useCallback(async () => {
    const chosen = await dialogOpen({ multiple: true, directory: false, title: T.uploadDialogTitle });
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length > 0) await uploadPaths(paths);
  }, [uploadPaths]);

  const cancelTask = useCallback((task: TransferTask) => {
    void invoke("remote_fs_cancel", { cancelTokenId: task.cancelTokenId });
  }, []);

  const removeTask = useCallback((taskId: number) => setTasks((prev) => prev.filter((t) => t.taskId !== taskId)), []);

  return { tasks, deletePaths, downloadPaths, uploadPaths, uploadChosen, cancelTask, removeTask };
}
