// Desktop or mobile layout, and the fixed structure of the mobile layout.
//
// Plain data and functions without dependencies; icons are named here and
// drawn by MobileShell.

export type Layout = "desktop" | "mobile";

// What detectLayout looks at; detectLayout() reads it from the window.
export interface LayoutEnv {
  userAgent: string;
  innerWidth: number;
  innerHeight: number;
  coarsePointerWithoutHover: boolean;
}

// A window whose smaller side is at most this is a phone or a small tablet.
export const kMobileMaxShortSidePx = 760;
// A window at most this wide has no room for the desktop frame's side bar.
export const kMobileMaxWidthPx = 980;

const kAndroid = /android/i;

export function isAndroidUserAgent(userAgent: string): boolean {
  return kAndroid.test(userAgent);
}

export function currentLayoutEnv(): LayoutEnv | null {
  if (typeof window === "undefined" || typeof navigator === "undefined") return null;
  let coarse = false;
  try {
    coarse = window.matchMedia?.("(hover: none) and (pointer: coarse)").matches ?? false;
  } catch {
    coarse = false;
  }
  return {
    userAgent: navigator.userAgent ?? "",
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    coarsePointerWithoutHover: coarse,
  };
}

// "mobile" for an Android user agent, a touch-only pointer, a window whose
// smaller side is at most 760 or whose width is at most 980 (a missing size
// counts as 0); "desktop" otherwise, and without a window.
export function detectLayout(env: LayoutEnv | null = currentLayoutEnv()): Layout {
  if (!env) return "desktop";
  const width = Number.isFinite(env.innerWidth) ? env.innerWidth : 0;
  const height = Number.isFinite(env.innerHeight) ? env.innerHeight : 0;
  if (isAndroidUserAgent(env.userAgent ?? "")) return "mobile";
  if (env.coarsePointerWithoutHover) return "mobile";
  if (Math.min(width, height) <= kMobileMaxShortSidePx) return "mobile";
  if (width <= kMobileMaxWidthPx) return "mobile";
  return "desktop";
}

// Classes on the document element that the style sheet keys its
// small-screen rules on.
export const kLayoutClasses = ["mobile-shell-active", "mobile-shell-landscape", "android-shell-active"] as const;

export function layoutClassesFor(layout: Layout, env: LayoutEnv | null): string[] {
  const classes: string[] = [];
  if (!env) return classes;
  if (layout === "mobile") classes.push("mobile-shell-active");
  if (layout === "mobile" && env.innerWidth > env.innerHeight) classes.push("mobile-shell-landscape");
  if (isAndroidUserAgent(env.userAgent)) classes.push("android-shell-active");
  return classes;
}

// Runs detectLayout, sets the document classes and returns the layout. App
// calls it at mount and on "resize" and "orientationchange".
export function applyLayout(): Layout {
  const env = currentLayoutEnv();
  const layout = detectLayout(env);
  if (typeof document !== "undefined") {
    const want = new Set(layoutClassesFor(layout, env));
    for (const name of kLayoutClasses) document.documentElement.classList.toggle(name, want.has(name));
  }
  return layout;
}

// Removes the layout classes when App goes away.
export function clearLayoutClasses(): void {
  if (typeof document === "undefined") return;
  for (const name of kLayoutClasses) document.documentElement.classList.remove(name);
}

// ---- Mobile layout structure ----

export type MobilePage = "home" | "explorer" | "ssh" | "terminal" | "settings";
export type MobileNavIcon = "house" | "folder-tree" | "server" | "terminal" | "gear";

export interface MobileNavItem {
  id: MobilePage;
  label: string;
  icon: MobileNavIcon;
}

export const MOBILE_NAV_ITEMS: readonly MobileNavItem[] = [
  { id: "home", label: "主页", icon: "house" },
  { id: "explorer", label: "文件", icon: "folder-tree" },
  { id: "ssh", label: "SSH", icon: "server" },
  { id: "terminal", label: "终端", icon: "terminal" },
  { id: "settings", label: "设置", icon: "gear" },
];

// The page shown for a view: "team-space" has no mobile page and shows home.
// Any other unknown view is shown as the workbench, as on the desktop.
export function mobilePageFor(activePanel: string): MobilePage {
  switch (activePanel) {
    case "home":
    case "team-space":
      return "home";
    case "ssh":
    case "terminal":
    case "settings":
      return activePanel;
    default:
      return "explorer";
  }
}

export function mobilePageLabel(activePanel: string): string {
  switch (activePanel) {
    case "home":
      return "主页";
    case "explorer":
      return "文件";
    case "ssh":
      return "SSH";
    case "terminal":
      return "终端";
    default:
      return "设置";
  }
}

export interface MobileSettingsTab {
  id: "account" | "credentials" | "cloud-hosts" | "system";
  label: string;
}

export const MOBILE_SETTINGS_TABS: readonly MobileSettingsTab[] = [
  { id: "account", label: "账号" },
  { id: "credentials", label: "Web" },
  { id: "cloud-hosts", label: "云端" },
  { id: "system", label: "系统" },
];

// The system section's inputs in the mobile layout: no desktop updater.
export const kMobileUpdateStatus = "Android 暂不使用桌面更新器";

interface ConfigLike {
  host: string;
  username: string;
  port: number;
  localPort: number;
}

// The active profile's detail line in the current card.
export function mobileProfileDetail(kind: string, config: ConfigLike): string {
  if (kind === "local") return `本机 ${config.localPort}`;
  if (config.host) return `${config.username || "用户"}@${config.host}:${config.port}`;
  return "未配置 SSH";
}

// The detail line of a row of the profile list.
export function mobileRowDetail(kind: string, config: ConfigLike, connectionUrl: string | undefined): string {
  if (connectionUrl) return connectionUrl;
  if (kind === "local") return `本机 ${config.localPort}`;
  if (config.host) return `${config.username || "用户"}@${config.host}:${config.port}`;
  return "未设置主机";
}
