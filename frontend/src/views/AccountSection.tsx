// The settings section "account": the signed-in sync account, or the
// sign-in with the browser and the pasted-ticket fallback.
// Props: sync (SyncModel of useSyncAccount), onOpenLog.
import { Check, ExternalLink, LogIn, LogOut, ScrollText, User } from "lucide-react";
import { Spinner } from "../components/Spinner";
import type { SyncModel } from "../sync/useSyncAccount";
import "./sync.css";

export function AccountSection({ sync, onOpenLog }: { sync: SyncModel; onOpenLog: () => void }) {
  const { account, accountPhase, accountBusy, accountError, authorizeUrl, manualTicket } = sync;
  const awaiting = accountPhase === "awaiting-ticket";
  return (
    <section className="settings-card sync-card" data-section="account">
      <div className="settings-kicker">kestrin · OAuth</div>
      <h1 className="settings-title">账号</h1>
      <div className="settings-body">
        {accountPhase === "logged-in" && account ? (
          <>
            <div className="account-card" data-testid="account-card">
              <User size={28} aria-hidden className="account-icon" />
              <div className="account-lines">
                <strong>{account.display_name || account.email || String(account.external_sub ?? "").slice(0, 18)}</strong>
                {account.email && <span>{account.email}</span>}
                <span>
                  sub · <span className="mono">{account.external_sub}</span>
                </span>
                {account.subject_source && <span>来源 · {account.subject_source}</span>}
                {account.org_id !== undefined && account.org_id !== null && account.org_id !== "" && <span>org · {account.org_id}</span>}
              </div>
            </div>
            <div className="settings-actions">
              <button type="button" className="btn btn-danger" onClick={sync.onAccountLogout}>
                <LogOut size={14} aria-hidden />
                退出登录
              </button>
            </div>
          </>
        ) : (
          <>
            <p className="settings-text">
              点击「登录 kestrin」会打开浏览器跳转到 kestrin 授权页（kestrin 内部走企业单点登录）。 登录后会自动通过 <span className="mono">orvane-dev://</span> 深链接把 ticket 推回应用。 如果 OS 还没注册深链接（Linux 或未打包 dev 模式），可以从浏览器复制 ticket 粘贴回来。
            </p>
            <div className="settings-actions">
              <button type="button" className="btn btn-primary" disabled={accountBusy} onClick={sync.onAccountLogin}>
                {accountBusy ? <Spinner size={14} /> : <LogIn size={14} aria-hidden />}
                {awaiting ? "重新打开授权页" : "登录 kestrin"}
              </button>
              {awaiting && authorizeUrl && (
                <a className="btn btn-secondary" href={authorizeUrl} target="_blank" rel="noreferrer">
                  <ExternalLink size={14} aria-hidden />
                  手动打开授权页
                </a>
              )}
            </div>
            {awaiting && (
              <div className="settings-field">
                <span className="settings-label">从授权页粘贴 ticket（备用）</span>
                <div className="ticket-row">
                  <input
                    className="mono"
                    data-testid="manual-ticket"
                    value={manualTicket}
                    placeholder="一串 url-safe 字符串，60 秒内有效"
                    autoComplete="off"
                    spellCheck={false}
                    aria-label="从授权页粘贴 ticket（备用）"
                    onChange={(e) => sync.onManualTicketChange(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") sync.onExchangeTicket();
                    }}
                  />
                  <button type="button" className="btn btn-primary" disabled={accountBusy || !manualTicket.trim()} onClick={sync.onExchangeTicket}>
                    {accountBusy ? <Spinner size={14} /> : <Check size={14} aria-hidden />}
                    提交
                  </button>
                </div>
              </div>
            )}
          </>
        )}
        {accountError && (
          <div className="sync-error" role="alert">
            <span className="sync-error-text">{accountError}</span>
            <button type="button" className="link-btn" onClick={onOpenLog}>
              <ScrollText size={14} aria-hidden />
              查看日志
            </button>
          </div>
        )}
      </div>
    </section>
  );
}
