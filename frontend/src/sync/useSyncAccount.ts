// Sync-account and cloud-host state of the App: the sign-in flow (stored
// sign-in restored at mount, browser authorisation, ticket exchange from a
// deep link or pasted), sign-out, and listing / pushing / importing cloud
// SSH hosts. App calls it once and hands the model to the views.
import { useEffect, useRef, useState } from "react";
import type { RefState } from "../app/useRefState";
import { invoke } from "../bridge";
import { createProfile } from "../state/config";
import type { ConnectionProfile } from "../state/types";
import {
  type CloudSshHost,
  createCloudHost,
  listCloudHosts,
  listedStatus,
  liveHosts,
  payloadForProfile,
  planHostImport,
  pushCandidates,
} from "./cloudHosts";
import {
  SyncAuthError,
  type SyncAccount,
  clearAccount,
  defaultDeviceLabel,
  loadAccount,
  persistAccount,
  refreshAccessIfNeeded,
  setAccessToken,
  subscribeDeepLink,
  syncAuth,
  syncErrorText,
} from "./syncApi";

export type AccountPhase = "idle" | "awaiting-ticket" | "exchanging" | "logged-in";

export interface SyncModel {
  account: SyncAccount | null;
  accountPhase: AccountPhase;
  accountBusy: boolean;
  accountError: string | null;
  authorizeUrl: string | null;
  manualTicket: string;
  onManualTicketChange: (text: string) => void;
  onAccountLogin: () => void;
  onAccountLogout: () => void;
  onExchangeTicket: () => void;
  syncHostsList: CloudSshHost[];
  syncHostsBusy: boolean;
  syncHostsStatus: string;
  syncHostsError: string | null;
  onRefreshSyncHosts: () => void;
  onPushSyncHosts: () => void;
  onImportSyncHost: (host: CloudSshHost) => void;
  restoreAccount: () => () => void;
}

export function useSyncAccount(profiles: RefState<ConnectionProfile[]>): SyncModel {
  const [account, setAccount] = useState<SyncAccount | null>(null);
  const [accountPhase, setPhase] = useState<AccountPhase>("idle");
  const phaseRef = useRef<AccountPhase>("idle");
  const [accountBusy, setAccountBusy] = useState(false);
  const [accountError, setAccountError] = useState<string | null>(null);
  const [authorizeUrl, setAuthorizeUrl] = useState<string | null>(null);
  const [manualTicket, setManualTicket] = useState("");
  const manualRef = useRef("");
  const [deviceLabel] = useState(defaultDeviceLabel);
  const exchanging = useRef(false);

  const [syncHostsList, setHostsList] = useState<CloudSshHost[]>([]);
  const hostsRef = useRef<CloudSshHost[]>([]);
  const [syncHostsBusy, setHostsBusy] = useState(false);
  const [syncHostsStatus, setHostsStatus] = useState("");
  const [syncHostsError, setHostsError] = useState<string | null>(null);
  const hostsBusy = useRef(false);
  const autoListed = useRef(false);

  const setPhaseNow = (phase: AccountPhase) => {
    phaseRef.current = phase;
    setPhase(phase);
  };
  const setHosts = (hosts: CloudSshHost[]) => {
    hostsRef.current = hosts;
    setHostsList(hosts);
  };
  const setManual = (text: string) => {
    manualRef.current = text;
    setManualTicket(text);
  };

  async function exchangeTicket(raw: string, source: "manual" | "deep-link"): Promise<void> {
    const ticket = raw.trim();
    if (!ticket) {
      if (source === "manual") setAccountError("请粘贴登录页给出的 ticket");
      return;
    }
    if (exchanging.current || phaseRef.current === "logged-in") return;
    exchanging.current = true;
    setAccountBusy(true);
    setAccountError(null);
    setPhaseNow("exchanging");
    try {
      const reply = await syncAuth.exchange(ticket);
      await persistAccount({ account: reply.account, refresh_token: reply.refresh_token });
      setAccessToken(reply.access_token, reply.access_expires_at);
      setAccount(reply.account);
      setPhaseNow("logged-in");
      setManual("");
      setAuthorizeUrl(null);
    } catch (reason) {
      setAccountError(syncErrorText(reason));
      setPhaseNow("awaiting-ticket");
    } finally {
      setAccountBusy(false);
      exchanging.current = false;
    }
  }

  // Restore the stored sign-in, then listen for ticket deep links. App's
  // start-up calls it once, after the credential reads it starts first, and
  // calls what it returns when it goes away.
  function restoreAccount(): () => void {
    let cancelled = false;
    let unsubscribe: (() => Promise<void>) | null = null;
    void (async () => {
      const stored = await loadAccount();
      if (cancelled) return;
      if (stored) {
        setAccount(stored.account);
        setPhaseNow("logged-in");
        const token = await refreshAccessIfNeeded();
        if (cancelled) return;
        if (!token) {
          setAccount(null);
          setPhaseNow("idle");
          setAccountError("登录已过期，请重新登录");
        }
      }
      if (cancelled) return;
      unsubscribe = subscribeDeepLink(({ ticket }) => void exchangeTicket(ticket, "deep-link"));
    })();
    return () => {
      cancelled = true;
      if (unsubscribe) void unsubscribe();
    };
  }

  async function refreshCloudHosts(silent: boolean): Promise<void> {
    if (hostsBusy.current) return;
    hostsBusy.current = true;
    setHostsBusy(true);
    setHostsError(null);
    try {
      const hosts = liveHosts(await listCloudHosts(0));
      setHosts(hosts);
      setHostsStatus(listedStatus(hosts.length));
    } catch (reason) {
      if (!silent) setHostsError(syncErrorText(reason));
    } finally {
      hostsBusy.current = false;
      setHostsBusy(false);
    }
  }

  // The automatic listing, once per sign-in.
  useEffect(() => {
    if (accountPhase !== "logged-in") {
      autoListed.current = false;
      return;
    }
    if (autoListed.current) return;
    autoListed.current = true;
    void refreshCloudHosts(true);
  }, [accountPhase]);

  async function pushSyncHosts(): Promise<void> {
    if (hostsBusy.current) return;
    if (phaseRef.current !== "logged-in") {
      setHostsError("请先登录 kestrin 账号");
      return;
    }
    hostsBusy.current = true;
    setHostsBusy(true);
    setHostsError(null);
    const candidates = pushCandidates(profiles.ref.current, hostsRef.current);
    if (candidates.length === 0) {
      hostsBusy.current = false;
      setHostsBusy(false);
      setHostsStatus("本机 SSH 主机已全部在云端，无需推送");
      return;
    }
    let pushed = 0;
    const failures: string[] = [];
    for (const profile of candidates) {
      try {
        await createCloudHost(payloadForProfile(profile));
        pushed += 1;
      } catch (reason) {
        const message = reason instanceof Error ? reason.message : String(reason);
        const http = reason instanceof SyncAuthError ? ` (HTTP ${reason.status})` : "";
        failures.push(`${profile.name}: ${message}${http}`);
      }
    }
    hostsBusy.current = false;
    setHostsBusy(false);
    if (failures.length > 0) setHostsError(`推送失败 ${failures.length} 个：\n${failures.join("\n")}`);
    setHostsStatus(`已推送 ${pushed} 个本机主机到云端${failures.length > 0 ? `（${failures.length} 个失败）` : ""}`);
    try {
      setHosts(liveHosts(await listCloudHosts(0)));
    } catch {
      // the status keeps the push summary
    }
  }

  function importSyncHost(host: CloudSshHost): void {
    const plan = planHostImport(host, profiles.ref.current);
    if (plan.kind === "missing-host") {
      setHostsError("云端主机缺少 hostname，无法导入");
      return;
    }
    if (plan.kind === "add") profiles.set((prev) => [...prev, createProfile(plan.config, plan.name)]);
    setHostsStatus(plan.status);
  }

  async function login(): Promise<void> {
    setAccountBusy(true);
    setAccountError(null);
    try {
      const reply = await syncAuth.start(deviceLabel);
      setAuthorizeUrl(reply.authorize_url);
      setPhaseNow("awaiting-ticket");
      invoke("open_external_url", { url: reply.authorize_url }).catch(() => {});
    } catch (reason) {
      setAccountError(syncErrorText(reason));
    } finally {
      setAccountBusy(false);
    }
  }

  async function logout(): Promise<void> {
    await clearAccount();
    setAccount(null);
    setPhaseNow("idle");
    setAuthorizeUrl(null);
    setManual("");
    setAccountError(null);
    setHosts([]);
    setHostsStatus("");
    autoListed.current = false;
  }

  return {
    account,
    accountPhase,
    accountBusy,
    accountError,
    authorizeUrl,
    manualTicket,
    onManualTicketChange: setManual,
    onAccountLogin: () => void login(),
    onAccountLogout: () => void logout(),
    onExchangeTicket: () => void exchangeTicket(manualRef.current, "manual"),
    syncHostsList,
    syncHostsBusy,
    syncHostsStatus,
    syncHostsError,
    onRefreshSyncHosts: () => void refreshCloudHosts(false),
    onPushSyncHosts: () => void pushSyncHosts(),
    onImportSyncHost: importSyncHost,
    restoreAccount,
  };
}
