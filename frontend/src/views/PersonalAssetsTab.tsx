// The team space's "我的本地" tab: local skills, tools and trash; every change
// is pushed to the account's personal assets, conflicts open a dialog.
import { useEffect, useState } from "react";
import { AlertTriangle, Pencil, Plus, RotateCcw, Trash2, X } from "lucide-react";
import { teamSpaceLocal, type TeamSpaceSkill, type TeamSpaceTool, type TrashEntry } from "../teamSpace/local";
import {
  forcePushPersonalAsset,
  pullPersonalAssets,
  pushPersonalAsset,
  pushPersonalDelete,
  type ConflictInfo,
  type PushOutcome,
} from "../teamSpace/personalSync";
import { ConflictDialog, SkillEditor, ToolEditor } from "./TeamSpaceDialogs";

type Editor =
  | { kind: "new-skill" }
  | { kind: "edit-skill"; record: TeamSpaceSkill }
  | { kind: "new-tool" }
  | { kind: "edit-tool"; record: TeamSpaceTool }
  | null;

interface Conflict { kind: string; itemId: string; server: ConflictInfo }

const errorText = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

export function skillSummary(body: string): string {
  const line = String(body ?? "").split("\n").find((l) => l.trim() !== "");
  return (line ?? "(空)").slice(0, 80);
}

function toolSummary(manifest: unknown): string {
  const m = (manifest && typeof manifest === "object" ? manifest : {}) as Record<string, unknown>;
  const text = m.description || m.command_template;
  return typeof text === "string" ? text : "";
}

export function PersonalAssetsTab() {
  const [skills, setSkills] = useState<TeamSpaceSkill[]>([]);
  const [tools, setTools] = useState<TeamSpaceTool[]>([]);
  const [trash, setTrash] = useState<TrashEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState("");
  const [editor, setEditor] = useState<Editor>(null);
  const [conflict, setConflict] = useState<Conflict | null>(null);
  const [warning, setWarning] = useState("");
  const [restoring, setRestoring] = useState<string | null>(null);

  async function load(): Promise<void> {
    setLoading(true);
    setLoadError("");
    try {
      const [listing, trashList] = await Promise.all([teamSpaceLocal.listLocal(), teamSpaceLocal.listTrash()]);
      setSkills(listing?.skills ?? []);
      setTools(listing?.tools ?? []);
      setTrash(trashList ?? []);
    } catch (reason) {
      setLoadError(errorText(reason));
    } finally {
      setLoading(false);
    }
  }

  useEffect(() => {
    void load();
  }, []);

  function report(kind: string, itemId: string, outcome: PushOutcome): void {
    if (outcome.kind === "ok") setWarning("");
    else if (outcome.kind === "no-auth") setWarning("未登录团队账户：本机已保存，但未推送到云端");
    else if (outcome.kind === "conflict") setConflict({ kind, itemId, server: outcome.server });
    else setWarning(`推送失败：${outcome.message.slice(0, 80)}`);
  }

  // The local change is saved by now: a push that cannot even read the item
  // back is a failed push, shown in the warning line, never the save's error.
  async function pushAndReload(kind: string, id: string, manifest?: Record<string, unknown>): Promise<void> {
    let outcome: PushOutcome;
    try {
      outcome = await pushPersonalAsset(kind, id, manifest);
    } catch (reason) {
      outcome = { kind: "error", message: errorText(reason) };
    }
    report(kind, id, outcome);
    await load();
  }

  const submitSkill = (record?: TeamSpaceSkill) => async (id: string, body: string) => {
    const target = record ? record.id : id;
    await teamSpaceLocal.putSkill({ id: target, body, expected_mtime: record ? record.mtime : 0 });
    await pushAndReload("skill", target);
  };
  const submitTool = (record?: TeamSpaceTool) => async (id: string, manifest: unknown) => {
    const target = record ? record.id : id;
    await teamSpaceLocal.putTool({ id: target, manifest, expected_mtime: record ? record.mtime : 0 });
    await pushAndReload("tool", target, manifest as Record<string, unknown>);
  };

  async function remove(kind: "skill" | "tool", id: string): Promise<void> {
    if (!window.confirm(`${kind === "skill" ? "删除技能 " : "删除工具 "}${id}？（进入回收站，可还原）`)) return;
    try {
      await teamSpaceLocal.deleteLocal(kind, id);
    } catch (reason) {
      window.alert(errorText(reason));
      return;
    }
    report(kind, id, await pushPersonalDelete(kind, id));
    await load();
  }

  async function restore(entry: TrashEntry): Promise<void> {
    setRestoring(entry.trash_id);
    try {
      let restoredId = entry.original_id;
      try {
        await teamSpaceLocal.restoreTrash({ kind: entry.kind, trash_id: entry.trash_id });
      } catch (reason) {
        const text = errorText(reason);
        if (!text.includes("已存在")) {
          window.alert(text);
          return;
        }
        const answer = window.prompt("已存在同名条目，请输入新的 id 还原：", "");
        if (!answer || !answer.trim()) return;
        restoredId = answer.trim();
        try {
          await teamSpaceLocal.restoreTrash({ kind: entry.kind, trash_id: entry.trash_id, restore_as_id: restoredId });
        } catch (again) {
          window.alert(errorText(again));
          return;
        }
      }
      await pushAndReload(entry.kind, restoredId);
    } finally {
      setRestoring(null);
    }
  }

  async function forcePush(): Promise<void> {
    if (!conflict) return;
    let outcome: PushOutcome;
    try {
      outcome = await forcePushPersonalAsset(conflict.kind, conflict.itemId, conflict.server.server_rev);
    } catch {
      // No local item to upload (a conflict on a deletion): the dialog stays.
      return;
    }
    setConflict(null);
    if (outcome.kind === "no-auth") setWarning("未登录团队账户：本机已保存，但未推送到云端");
    else if (outcome.kind === "error") setWarning(`推送失败：${outcome.message.slice(0, 80)}`);
    await load();
  }

  async function acceptServer(): Promise<void> {
    await pullPersonalAssets();
    setConflict(null);
    await load();
  }

  const column = (title: string, count: number, onAdd: (() => void) | null, body: React.ReactNode) => (
    <section className="ts-column" data-column={title}>
      <div className="ts-column-head">
        <strong>{title}</strong>
        <span className="ts-badge">{count}</span>
        {onAdd && (
          <button type="button" className="icon-btn" title="新建" aria-label={`新建${title}`} onClick={onAdd}>
            <Plus size={16} aria-hidden />
          </button>
        )}
      </div>
      <div className="ts-column-body">{body}</div>
    </section>
  );

  const rowButtons = (onEdit: () => void, onDelete: () => void) => (
    <div className="ts-row-actions">
      <button type="button" className="icon-btn" title="编辑" aria-label="编辑" onClick={onEdit}>
        <Pencil size={14} aria-hidden />
      </button>
      <button type="button" className="icon-btn danger" title="删除" aria-label="删除" onClick={onDelete}>
        <Trash2 size={14} aria-hidden />
      </button>
    </div>
  );

  return (
    <div className="ts-personal">
      {warning && (
        <div className="ts-warning" role="status">
          <AlertTriangle size={14} aria-hidden />
          <span>{warning}</span>
          <button type="button" className="icon-btn" title="关闭" aria-label="关闭" onClick={() => setWarning("")}>
            <X size={14} aria-hidden />
          </button>
        </div>
      )}
      <div className="ts-columns">
        {column(
          "技能",
          skills.length,
          () => setEditor({ kind: "new-skill" }),
          loading ? <div className="muted">加载中…</div>
          : loadError ? <div className="ts-error">⚠ {loadError}</div>
          : skills.length === 0 ? <div className="muted">还没有技能。点右上「+」开始。</div>
          : skills.map((s) => (
              <div key={s.id} className="ts-row" data-testid="skill-row">
                <div className="ts-row-text">
                  <span className="mono ellipsis">{s.id}</span>
                  <span className="muted ellipsis">{skillSummary(s.body)}</span>
                </div>
                {rowButtons(() => setEditor({ kind: "edit-skill", record: s }), () => void remove("skill", s.id))}
              </div>
            )),
        )}
        {column(
          "工具",
          tools.length,
          () => setEditor({ kind: "new-tool" }),
          loading ? <div className="muted">加载中…</div>
          : tools.length === 0 ? <div className="muted">还没有工具。点右上「+」开始。</div>
          : tools.map((t) => (
              <div key={t.id} className="ts-row" data-testid="tool-row">
                <div className="ts-row-text">
                  <span className="mono ellipsis">
                    {t.id}
                    {(t.manifest as { dangerous?: unknown } | null)?.dangerous === true && <span className="ts-chip danger">危险</span>}
                  </span>
                  <span className="muted ellipsis">{toolSummary(t.manifest)}</span>
                </div>
                {rowButtons(() => setEditor({ kind: "edit-tool", record: t }), () => void remove("tool", t.id))}
              </div>
            )),
        )}
        {column(
          "回收站",
          trash.length,
          null,
          trash.length === 0 ? <div className="muted">空。删除的条目会出现在这里。</div>
          : trash.map((e) => (
              <div key={e.trash_id} className="ts-row" data-testid="trash-row">
                <div className="ts-row-text">
                  <span className="ellipsis">
                    <span className="ts-chip lead">{e.kind === "skill" ? "技能" : "工具"}</span>
                    <span className="mono">{e.original_id}</span>
                  </span>
                  <span className="muted ellipsis">{e.deleted_at}</span>
                </div>
                <div className="ts-row-actions">
                  <button type="button" className="icon-btn" title="还原" aria-label="还原" disabled={restoring === e.trash_id} onClick={() => void restore(e)}>
                    <RotateCcw size={14} aria-hidden />
                  </button>
                </div>
              </div>
            )),
        )}
      </div>
      {editor?.kind === "new-skill" && <SkillEditor onClose={() => setEditor(null)} onSubmit={submitSkill()} />}
      {editor?.kind === "edit-skill" && <SkillEditor initial={editor.record} onClose={() => setEditor(null)} onSubmit={submitSkill(editor.record)} />}
      {editor?.kind === "new-tool" && <ToolEditor onClose={() => setEditor(null)} onSubmit={submitTool()} />}
      {editor?.kind === "edit-tool" && <ToolEditor initial={editor.record} onClose={() => setEditor(null)} onSubmit={submitTool(editor.record)} />}
      {conflict && (
        <ConflictDialog
          kind={conflict.kind}
          itemId={conflict.itemId}
          server={conflict.server}
          onClose={() => setConflict(null)}
          onForcePush={() => void forcePush()}
          onAcceptServer={() => void acceptServer()}
        />
      )}
    </div>
  );
}
