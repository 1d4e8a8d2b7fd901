// The team space's modals: the skill and tool editors and the sync conflict
// dialog. Each closes on a click outside it (editors not while saving).
import { useState, type ReactNode } from "react";
import { AlertTriangle, X } from "lucide-react";
import type { TeamSpaceSkill, TeamSpaceTool } from "../teamSpace/local";
import type { ConflictInfo } from "../teamSpace/personalSync";

export const NEW_TOOL_MANIFEST = { name: "", description: "", command_template: "", params: [], dangerous: false, auto_enter: false };

export function Modal({ title, wide, onClose, children }: { title: ReactNode; wide?: boolean; onClose: () => void; children: ReactNode }) {
  return (
    <div className="ts-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={`ts-modal${wide ? " wide" : ""}`} role="dialog" aria-modal="true">
        <div className="ts-modal-head">
          <h2>{title}</h2>
          <button type="button" className="icon-btn" aria-label="关闭" title="关闭" onClick={onClose}>
            <X size={16} aria-hidden />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

const errorMessage = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

interface EditorProps<T, V> {
  initial?: T;
  onClose: () => void;
  onSubmit: (id: string, value: V) => Promise<void>;
}

function ItemEditor(props: {
  editing: boolean;
  title: string;
  wide?: boolean;
  idInitial: string;
  idPlaceholder: string;
  fieldLabel: string;
  textInitial: string;
  textPlaceholder?: string;
  prepare: (text: string) => { value: unknown } | { error: string };
  onClose: () => void;
  onSubmit: (id: string, value: never) => Promise<void>;
}) {
  const [id, setId] = useState(props.idInitial);
  const [text, setText] = useState(props.textInitial);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const close = () => !saving && props.onClose();
  const save = async () => {
    setError("");
    const prepared = props.prepare(text);
    if ("error" in prepared) {
      setError(prepared.error);
      return;
    }
    setSaving(true);
    try {
      await props.onSubmit(id.trim(), prepared.value as never);
      props.onClose();
    } catch (reason) {
      setError(errorMessage(reason));
      setSaving(false);
    }
  };
  return (
    <Modal title={props.title} wide={props.wide} onClose={close}>
      <label className="ts-field">
        <span>id</span>
        <input value={id} disabled={props.editing} placeholder={props.idPlaceholder} spellCheck={false} onChange={(e) => setId(e.target.value)} />
      </label>
      <label className="ts-field">
        <span>{props.fieldLabel}</span>
        <textarea className="mono" rows={14} value={text} placeholder={props.textPlaceholder} spellCheck={false} onChange={(e) => setText(e.target.value)} />
      </label>
      {error && <div className="ts-error" role="alert">⚠ {error}</div>}
      <div className="ts-modal-actions">
        <button type="button" className="btn btn-secondary" disabled={saving} onClick={props.onClose}>
          取消
        </button>
        <button type="button" className="btn btn-primary" disabled={saving || !id.trim()} onClick={() => void save()}>
          {saving ? "保存中…" : props.editing ? "保存" : "创建"}
        </button>
      </div>
    </Modal>
  );
}

export function SkillEditor({ initial, onClose, onSubmit }: EditorProps<TeamSpaceSkill, string>) {
  return (
    <ItemEditor
      editing={Boolean(initial)}
      title={initial ? "编辑技能" : "新建技能"}
      idInitial={initial?.id ?? ""}
      idPlaceholder="my-skill (a-z 0-9 _ -)"
      fieldLabel="SKILL.md 内容"
      textInitial={initial?.body ?? ""}
      textPlaceholder={"---\nname: ...\ndescription: ...\n---\n\n## ..."}
      prepare={(text) => ({ value: text })}
      onClose={onClose}
      onSubmit={onSubmit as (id: string, value: never) => Promise<void>}
    />
  );
}

export function ToolEditor({ initial, onClose, onSubmit }: EditorProps<TeamSpaceTool, unknown>) {
  return (
    <ItemEditor
      editing={Boolean(initial)}
      title={initial ? "编辑工具" : "新建工具"}
      wide
      idInitial={initial?.id ?? ""}
      idPlaceholder="rg-helper (a-z 0-9 _ -)"
      fieldLabel="工具清单 (JSON)"
      textInitial={JSON.stringify(initial ? initial.manifest : NEW_TOOL_MANIFEST, null, 2)}
      prepare={(text) => {
        try {
          return { value: JSON.parse(text) };
        } catch (reason) {
          return { error: `manifest 不是合法 JSON: ${errorMessage(reason)}` };
        }
      }}
      onClose={onClose}
      onSubmit={onSubmit as (id: string, value: never) => Promise<void>}
    />
  );
}

export function ConflictDialog(props: {
  kind: string;
  itemId: string;
  server: ConflictInfo;
  onClose: () => void;
  onForcePush: () => void;
  onAcceptServer: () => void;
}) {
  const { server } = props;
  const deleted = Boolean(server.server_deleted_at);
  return (
    <Modal
      title={
        <>
          <AlertTriangle size={16} aria-hidden className="ts-warn-icon" /> 同步冲突
        </>
      }
      onClose={props.onClose}
    >
      <p className="ts-text">
        另一台设备改过 {props.kind === "skill" ? "技能" : "工具"} <span className="mono">{props.itemId}</span>，本机版本与服务器不一致。
      </p>
      <table className="ts-conflict-table">
        <tbody>
          <tr><th>服务器 rev</th><td>{server.server_rev}</td></tr>
          <tr><th>服务器 sha256</th><td className="mono">{`${String(server.server_sha256 ?? "").slice(0, 24)}…`}</td></tr>
          <tr><th>更新时间</th><td>{server.server_updated_at}</td></tr>
          {deleted && <tr><th>状态</th><td>服务器上已被删除（{server.server_deleted_at}）</td></tr>}
        </tbody>
      </table>
      <p className="ts-text muted">
        {deleted
          ? "选「保留本地版本」会复活该条目并强制推送；选「接受服务器（删除本地）」会在本机删除。"
          : "选「保留本地版本」会强制覆盖云端；选「接受服务器（覆盖本地）」会拉取云端版本替换本机。"}
      </p>
      <div className="ts-modal-actions">
        <button type="button" className="btn btn-secondary" onClick={props.onAcceptServer}>
          {deleted ? "接受服务器（删除本地）" : "接受服务器（覆盖本地）"}
        </button>
        <button type="button" className="btn btn-primary" onClick={props.onForcePush}>
          保留本地版本（强制推送）
        </button>
      </div>
    </Modal>
  );
}
