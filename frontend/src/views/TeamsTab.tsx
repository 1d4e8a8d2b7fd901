// The team space's "我的团队" tab: the user's teams on the left, the selected
// team's pane (catalog, members, invites for the owner) on the right, and
// the dialogs that create a team or join one with an invite code.
import { useEffect, useState, type ReactNode } from "react";
import { Box, LogIn, Plus, Ticket, Users } from "lucide-react";
import { StatusLine } from "../components/StatusLine";
import { errorMessage, teamsApi, type Team } from "../teamSpace/teams";
import { TeamCatalogPanel, TeamInvitesPanel, TeamMembersPanel } from "./TeamPanels";
import { Modal } from "./TeamSpaceDialogs";

type SubTab = "catalog" | "members" | "invites";

function TextDialog(props: {
  title: string;
  label: string;
  placeholder: string;
  maxLength?: number;
  action: string;
  running: string;
  cancel: string;
  submit: (value: string) => Promise<void>;
  onClose: () => void;
}) {
  const [value, setValue] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const close = () => !running && props.onClose();
  const run = async () => {
    setRunning(true);
    setError("");
    try {
      await props.submit(value.trim());
      setValue("");
      props.onClose();
    } catch (reason) {
      setError(errorMessage(reason));
      setRunning(false);
    }
  };
  return (
    <Modal title={props.title} onClose={close}>
      <label className="ts-field">
        <span>{props.label}</span>
        <input value={value} maxLength={props.maxLength} placeholder={props.placeholder} onChange={(e) => setValue(e.target.value)} />
      </label>
      {error && <div className="ts-error" role="alert">⚠ {error}</div>}
      <div className="ts-modal-actions">
        <button type="button" className="btn btn-secondary" onClick={close}>
          {props.cancel}
        </button>
        <button type="button" className="btn btn-primary" disabled={running || !value.trim()} onClick={() => void run()}>
          {running ? props.running : props.action}
        </button>
      </div>
    </Modal>
  );
}

export function CreateTeamDialog({ onClose, onCreated }: { onClose: () => void; onCreated: () => void }) {
  return (
    <TextDialog
      title="创建团队"
      label="团队名称"
      placeholder="例：后端组 / 项目 XYZ"
      maxLength={120}
      action="创建"
      running="创建中…"
      cancel="取消"
      submit={async (name) => {
        await teamsApi.createTeam(name);
        onCreated();
      }}
      onClose={onClose}
    />
  );
}

// The dialog closes on success, so the success line ("已加入团队「…」") is
// handed to the tab, which shows it above the reloaded list.
export function JoinTeamDialog({ onClose, onJoined }: { onClose: () => void; onJoined: (teamName: string) => void }) {
  return (
    <TextDialog
      title="使用邀请码加入团队"
      label="邀请码"
      placeholder="粘贴邀请码"
      action="加入"
      running="处理中…"
      cancel="关闭"
      submit={async (code) => {
        const joined = await teamsApi.redeemInvite(code);
        onJoined(`已加入团队「${joined?.team_name ?? ""}」`);
      }}
      onClose={onClose}
    />
  );
}

export function TeamPane({ team, subTab, onSubTab, onDisbanded }: { team: Team; subTab: SubTab; onSubTab: (t: SubTab) => void; onDisbanded: () => void }) {
  const owner = team.role === "owner";
  const tabs: { id: SubTab; label: string; icon: ReactNode }[] = [
    { id: "catalog", label: "团队目录", icon: <Box size={14} aria-hidden /> },
    { id: "members", label: "成员", icon: <Users size={14} aria-hidden /> },
  ];
  if (owner) tabs.push({ id: "invites", label: "邀请码", icon: <Ticket size={14} aria-hidden /> });
  const active = subTab === "invites" && !owner ? "catalog" : subTab;
  const disband = async () => {
    if (!window.confirm(`确定解散团队「${team.name}」？所有成员都将失去访问，已发布的版本会被标记为已删除。`)) return;
    try {
      await teamsApi.disbandTeam(team.id);
      onDisbanded();
    } catch (reason) {
      window.alert(errorMessage(reason));
    }
  };
  return (
    <div className="ts-team-pane">
      <div className="ts-team-head">
        <div>
          <strong>{team.name}</strong>
          <div className="muted">#{team.id} · {owner ? "你是拥有者" : "成员"}</div>
        </div>
        {owner && (
          <button type="button" className="btn btn-danger btn-small" onClick={() => void disband()}>
            解散团队
          </button>
        )}
      </div>
      <div className="ts-tabs">
        {tabs.map((t) => (
          <button key={t.id} type="button" className={`ts-tab${active === t.id ? " active" : ""}`} onClick={() => onSubTab(t.id)}>
            {t.icon} {t.label}
          </button>
        ))}
      </div>
      {active === "catalog" && <TeamCatalogPanel key={team.id} team={team} />}
      {active === "members" && <TeamMembersPanel key={team.id} team={team} />}
      {active === "invites" && owner && <TeamInvitesPanel key={team.id} team={team} />}
    </div>
  );
}

export function TeamsTab() {
  const [teams, setTeams] = useState<Team[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<number | null>(null);
  const [subTab, setSubTab] = useState<SubTab>("catalog");
  const [dialog, setDialog] = useState<"create" | "join" | null>(null);
  const [joinedLine, setJoinedLine] = useState("");

  async function load(clearSelection = false): Promise<void> {
    setLoading(true);
    setError("");
    try {
      const list = await teamsApi.listMyTeams();
      setTeams(list);
      setSelected((prev) => (list.length === 0 ? null : clearSelection || prev === null ? list[0].id : prev));
    } catch (reason) {
      const text = errorMessage(reason);
      setError(text.includes("未登录") ? "请先在「设置 → 账号」登录团队账户。" : text);
      setTeams([]);
      setSelected(null);
    } finally {
      setLoading(false);
    }
  }
  useEffect(() => {
    void load();
  }, []);

  const team = teams.find((t) => t.id === selected);
  return (
    <div className="ts-teams">
      <section className="ts-column ts-team-list">
        <div className="ts-column-head">
          <strong>团队</strong>
          <span className="ts-badge">{loading ? "…" : teams.length}</span>
          <button type="button" className="icon-btn" title="创建团队" aria-label="创建团队" onClick={() => setDialog("create")}>
            <Plus size={16} aria-hidden />
          </button>
          <button
            type="button"
            className="icon-btn"
            title="使用邀请码加入"
            aria-label="使用邀请码加入"
            onClick={() => {
              setJoinedLine("");
              setDialog("join");
            }}
          >
            <LogIn size={16} aria-hidden />
          </button>
        </div>
        <StatusLine className="ts-success" text={joinedLine} />
        <div className="ts-column-body">
          {loading ? <div className="muted">加载中…</div>
          : error ? <div className="ts-error">⚠ {error}</div>
          : teams.length === 0 ? <div className="muted">暂无团队。点「+」创建或「登录」按钮使用邀请码。</div>
          : teams.map((t) => (
              <button
                key={t.id}
                type="button"
                className={`side-item two-line${t.id === selected ? " active" : ""}`}
                data-testid="team-row"
                onClick={() => {
                  setSelected(t.id);
                  setSubTab("catalog");
                }}
              >
                <span className="side-item-text">
                  <span>{t.name}</span>
                  <span className="side-sub">{t.role === "owner" ? "拥有者" : "成员"} · #{t.id}</span>
                </span>
              </button>
            ))}
        </div>
      </section>
      <div className="ts-team-main">
        {team ? (
          <TeamPane team={team} subTab={subTab} onSubTab={setSubTab} onDisbanded={() => void load(true)} />
        ) : (
          <div className="muted">从左侧选择一个团队</div>
        )}
      </div>
      {dialog === "create" && <CreateTeamDialog onClose={() => setDialog(null)} onCreated={() => void load()} />}
      {dialog === "join" && (
        <JoinTeamDialog
          onClose={() => setDialog(null)}
          onJoined={(line) => {
            setJoinedLine(line);
            void load();
          }}
        />
      )}
    </div>
  );
}
