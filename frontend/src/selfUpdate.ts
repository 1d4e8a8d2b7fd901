// Self-update of the desktop program and the opening of desktop.log.
//
// App calls useSelfUpdate once; the state it returns (updateBusy,
// updateStatus, availableUpdate) lives in App's component and goes to the
// views through the app model, together with the three operations. Nothing
// here is stored: after a restart the status is "未检查" again.
import { useCallback, useRef, useState } from "react";
import {
  errorText,
  invoke,
  processRestart,
  updaterCheck,
  updaterClose,
  updaterDownload,
  updaterInstall,
  type UpdateHandle,
} from "./bridge";
import { fileUrl } from "./state/labels";

export const UPDATE_TEXTS = {
  unchecked: "未检查",
  checking: "检查中",
  upToDate: "已是最新",
  checkFailed: "检查失败",
  installFailed: "更新失败",
  downloadFinished: "下载完成，正在安装",
  restarting: "安装完成，正在重启",
} as const;

export const kUpdateCheckTimeoutMs = 15000;
export const kRestartDelayMs = 1000;
const kMiB = 1048576;

export function foundText(update: UpdateHandle): string {
  return `发现新版本 ${update.version}，当前 ${update.currentVersion}`;
}

// Whole MiB, halves up.
function mib(bytes: number): number {
  return Math.round(bytes / kMiB);
}

export function startedText(total: number): string {
  return total ? `开始下载 ${mib(total)} MB` : "开始下载";
}

export function progressText(received: number, total: number): string {
  const p = total ? mib(total) : 0;
  return p ? `下载中 ${mib(received)}/${p} MB` : `下载中 ${mib(received)} MB`;
}

interface DownloadEvent {
  event: string;
  data?: { contentLength?: number | null; chunkLength?: number };
}

export interface SelfUpdateInputs {
  activeProfileId: string;
  logPath: string;
  setProfileError: (profileId: string, text: string) => void;
  clearProfileError: (profileId: string) => void;
}

export interface SelfUpdate {
  updateBusy: boolean;
  updateStatus: string;
  availableUpdate: UpdateHandle | null;
  onCheckUpdate: () => Promise<void>;
  onInstallUpdate: () => Promise<void>;
  onOpenLog: () => Promise<void>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

export function useSelfUpdate(inputs: SelfUpdateInputs): SelfUpdate {
  const [updateBusy, setUpdateBusy] = useState(false);
  const [updateStatus, setUpdateStatus] = useState<string>(UPDATE_TEXTS.unchecked);
  const [availableUpdate, setAvailableUpdate] = useState<UpdateHandle | null>(null);
  // The operations read the latest inputs and handle, not those of the
  // render that made them: an install outlives many renders.
  const latest = useRef(inputs);
  latest.current = inputs;
  const handle = useRef<UpdateHandle | null>(null);

  const onCheckUpdate = useCallback(async () => {
    const { activeProfileId, clearProfileError, setProfileError } = latest.current;
    setUpdateBusy(true);
    clearProfileError(activeProfileId);
    setUpdateStatus(UPDATE_TEXTS.checking);
    const previous = handle.current;
    if (previous) {
      handle.current = null;
      setAvailableUpdate(null);
      await updaterClose(previous.rid).catch(() => {});
    }
    try {
      const update = await updaterCheck(kUpdateCheckTimeoutMs);
      if (update) {
        handle.current = update;
        setAvailableUpdate(update);
        setUpdateStatus(foundText(update));
      } else {
        setUpdateStatus(UPDATE_TEXTS.upToDate);
      }
    } catch (reason) {
      setUpdateStatus(UPDATE_TEXTS.checkFailed);
      setProfileError(activeProfileId, errorText(reason));
    } finally {
      setUpdateBusy(false);
    }
  }, []);

  const onInstallUpdate = useCallback(async () => {
    const update = handle.current;
    if (!update) return;
    const { activeProfileId, clearProfileError, setProfileError } = latest.current;
    setUpdateBusy(true);
    clearProfileError(activeProfileId);
    setUpdateStatus(`准备更新到 ${update.version}`);
    let received = 0;
    let total = 0;
    try {
      await updaterDownload(update.rid, (message: unknown) => {
        const e = message as DownloadEvent;
        if (e?.event === "Started") {
          received = 0;
          total = Number(e.data?.contentLength) || 0;
          setUpdateStatus(startedText(total));
        } else if (e?.event === "Progress") {
          received += Number(e.data?.chunkLength) || 0;
          setUpdateStatus(progressText(received, total));
        } else if (e?.event === "Finished") {
          setUpdateStatus(UPDATE_TEXTS.downloadFinished);
        }
      });
      await updaterInstall(update.rid);
      await updaterClose(update.rid).catch(() => {});
      if (handle.current === update) handle.current = null;
      setAvailableUpdate(null);
      setUpdateStatus(UPDATE_TEXTS.restarting);
      await sleep(kRestartDelayMs);
      await processRestart();
    } catch (reason) {
      setUpdateStatus(UPDATE_TEXTS.installFailed);
      setProfileError(activeProfileId, errorText(reason));
    } finally {
      setUpdateBusy(false);
    }
  }, []);

  const onOpenLog = useCallback(async () => {
    const { activeProfileId, clearProfileError, setProfileError } = latest.current;
    clearProfileError(activeProfileId);
    try {
      const path = latest.current.logPath || ((await invoke<string | null>("desktop_log_file")) ?? "");
      // The path is percent-encoded, so a blank, "#" or "?" in a folder name
      // stays part of the path instead of ending it.
      if (path) await invoke("open_external_url", { url: fileUrl(path) });
    } catch (reason) {
      setProfileError(activeProfileId, errorText(reason));
    }
  }, []);

  return { updateBusy, updateStatus, availableUpdate, onCheckUpdate, onInstallUpdate, onOpenLog };
}
