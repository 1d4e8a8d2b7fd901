// The transfer panel (one row per job, with its progress and a cancel or
// clear button) and the batch toolbar over a multi-selection.
import { Check, CircleX, TriangleExclamationPoint, X } from "lucide-react";
import { Spinner } from "../components/Spinner";
import { isRunning, type TransferTask } from "../remoteFs/useTransfers";
import { T } from "../remoteFs/texts";

function TaskIcon({ state }: { state: TransferTask["state"] }) {
  if (state === "started" || state === "progress") return <Spinner size={14} />;
  if (state === "done") return <Check size={14} aria-hidden className="rfs-ok" />;
  if (state === "error") return <TriangleExclamationPoint size={14} aria-hidden className="rfs-warn" />;
  return <CircleX size={14} aria-hidden />;
}

interface PanelProps {
  tasks: TransferTask[];
  onCancel: (task: TransferTask) => void;
  onRemove: (taskId: number) => void;
}

export function TransferPanel({ tasks, onCancel, onRemove }: PanelProps) {
  return (
    <div className="rfs-task-panel" data-testid="rfs-task-panel">
      {tasks.map((t) => {
        const running = isRunning(t);
        const pct = t.filesTotal > 0 ? Math.min(100, (t.filesDone / t.filesTotal) * 100) : 0;
        return (
          <div key={t.taskId} className={`rfs-task-row ${t.state}`} data-task-id={t.taskId} data-state={t.state}>
            <TaskIcon state={t.state} />
            <span className="rfs-task-label">{t.label}</span>
            {t.filesTotal > 0 && (
              <span className="rfs-task-count mono" title={t.currentPath ?? undefined}>
                {t.filesDone}/{t.filesTotal}
              </span>
            )}
            <span className="rfs-task-bar">
              <span className="rfs-task-fill" style={{ width: `${pct}%` }} />
            </span>
            {t.message && <span className="rfs-task-message error-line ellipsis" title={t.message}>{t.message}</span>}
            <button
              type="button"
              className="icon-btn"
              title={running ? T.cancel : T.clear}
              aria-label={running ? T.cancel : T.clear}
              onClick={() => (running ? onCancel(t) : onRemove(t.taskId))}
            >
              <X size={14} aria-hidden />
            </button>
          </div>
        );
      })}
    </div>
  );
}

interface BatchProps {
  count: number;
  busy: boolean;
  onDelete: () => void;
  onClear: () => void;
}

export function BatchToolbar({ count, busy, onDelete, onClear }: BatchProps) {
  return (
    <div className="rfs-batch-toolbar" role="toolbar" aria-label="批量操作">
      <span>{T.selectedCount(count)}</span>
      <button type="button" className="btn btn-danger btn-small" disabled={busy} onClick={onDelete}>
        {T.batchDelete}
      </button>
      <button type="button" className="btn btn-secondary btn-small" onClick={onClear}>
        {T.clearSelection}
      </button>
    </div>
  );
}
