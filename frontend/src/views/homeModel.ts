// What the home view derives from App's state: the order of the recent
// profiles, their host lines and the relative time of their last connect.
// Pure functions without run-time imports, so tests load this file in Node.

interface ProfileLike {
  id: string;
  name: string;
  kind: string;
  config: { host: string; username: string; port: number };
}

const kMinuteMs = 60_000;
const kHourMs = 3_600_000;
const kDayMs = 86_400_000;
const kWeekMs = 604_800_000;

export function relativeConnectTime(t: number | undefined, now: number, formatDate = (d: Date) => d.toLocaleDateString()): string {
  if (!t) return "从未连接";
  const d = now - t;
  if (d < kMinuteMs) return "刚刚";
  if (d < kHourMs) return `${Math.floor(d / kMinuteMs)} 分钟前`;
  if (d < kDayMs) return `${Math.floor(d / kHourMs)} 小时前`;
  if (d < kWeekMs) return `${Math.floor(d / kDayMs)} 天前`;
  return formatDate(new Date(t));
}

export function homeHostLine(profile: ProfileLike): string {
  if (profile.kind === "local") return "本机服务";
  const { host, username, port } = profile.config;
  if (!host) return "未填主机";
  const user = username ? `${username}@` : "";
  const portPart = port && port !== 22 ? `:${port}` : "";
  return `${user}${host}${portPart}`;
}

// Most recently connected first (never connected counts as 0), then by name
// in the locale's order.
export function sortRecentProfiles<P extends ProfileLike>(profiles: readonly P[], lastConnectedAt: Record<string, number>): P[] {
  const when = (p: P) => Number(lastConnectedAt[p.id]) || 0;
  return [...profiles].sort((a, b) => when(b) - when(a) || a.name.localeCompare(b.name));
}

// The account chip's name: display name, else e-mail, else the first 14
// characters of the external subject.
export function accountChipName(account: { display_name?: string | null; email?: string | null; external_sub?: string | null }): string {
  return account.display_name || account.email || (account.external_sub ?? "").slice(0, 14);
}
