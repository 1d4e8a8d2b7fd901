// Turning the hosts of the SSH client configuration into profile additions
// and offered updates. Pure: the caller applies the plan to the profile list
// as it is when the command has answered.
import { createProfile, hostMatchKey, nextFreeLocalPort, normalizeConfig, profileDisplayName, DEFAULT_SSH_PORT } from "./config";
import type { ConnectionProfile, ImportDiff, ImportUpdate, LocalSshHost, RemoteConfig } from "./types";

export function configFromSshHost(host: LocalSshHost, form: RemoteConfig, localPort: number): RemoteConfig {
  return normalizeConfig({
    authUsername: form.authUsername,
    authPassword: form.authPassword,
    host: host.hostName || host.alias,
    port: host.port || DEFAULT_SSH_PORT,
    username: host.user ?? "",
    privateKey: host.identityFile ?? "",
    localPort,
  });
}

export function mergeImportedConfig(existing: RemoteConfig, candidate: RemoteConfig): RemoteConfig {
  return normalizeConfig({
    ...existing,
    host: candidate.host,
    port: candidate.port,
    username: candidate.username,
    privateKey: candidate.privateKey ? candidate.privateKey : existing.privateKey,
  });
}

const kDiffFields: [keyof RemoteConfig, string][] = [
  ["host", "主机"],
  ["port", "端口"],
  ["username", "用户"],
  ["privateKey", "私钥"],
];

export function importDiffs(before: RemoteConfig, after: RemoteConfig): ImportDiff[] {
  const text = (v: unknown) => (v === undefined || v === null ? "" : String(v).trim());
  return kDiffFields
    .map(([key, field]) => ({ field, before: text(before[key]), after: text(after[key]) }))
    .filter((d) => d.before !== d.after);
}

export interface ImportPlan {
  profiles: ConnectionProfile[];
  added: ConnectionProfile[];
  updates: ImportUpdate[];
  skipped: number;
}

export function planImport(hosts: LocalSshHost[], profiles: ConnectionProfile[], form: RemoteConfig): ImportPlan {
  const work = [...profiles];
  const before = profiles.length;
  const added: ConnectionProfile[] = [];
  const updates: ImportUpdate[] = [];
  let skipped = 0;
  hosts.forEach((host, i) => {
    const candidate = configFromSshHost(host, form, nextFreeLocalPort(work, before + i));
    const name = host.alias || profileDisplayName(candidate);
    const key = hostMatchKey(candidate);
    const lowered = name.trim().toLowerCase();
    const match = work.find((p) => hostMatchKey(p.config) === key || p.name.trim().toLowerCase() === lowered);
    if (!match) {
      const profile = createProfile(candidate, name, "ssh");
      work.push(profile);
      added.push(profile);
      return;
    }
    const nextConfig = mergeImportedConfig(match.config, candidate);
    const diffs = importDiffs(match.config, nextConfig);
    if (diffs.length > 0 && match.kind !== "local") {
      // One offer per profile: a later host matching the same profile
      // replaces the earlier offer, as applying both would have done.
      const earlier = updates.findIndex((u) => u.profileId === match.id);
      if (earlier >= 0) {
        updates.splice(earlier, 1);
        skipped += 1;
      }
      updates.push({ profileId: match.id, name: match.name || name, nextConfig, diffs });
    } else {
      skipped += 1;
    }
  });
  return { profiles: work, added, updates, skipped };
}

export function importStatusText(plan: ImportPlan): string {
  if (plan.added.length > 0 || plan.updates.length > 0) {
    return `已新增 ${plan.added.length} 个，发现 ${plan.updates.length} 个可更新，跳过 ${plan.skipped} 个`;
  }
  return `没有新增连接，跳过 ${plan.skipped} 个`;
}

// Applies pending updates to the profile list as it is now; a profile deleted
// meanwhile is left out, other profiles and fields keep their current values.
export function applyUpdates(profiles: ConnectionProfile[], updates: ImportUpdate[]): ConnectionProfile[] {
  const byId = new Map(updates.map((u) => [u.profileId, u]));
  return profiles.map((p) => (byId.has(p.id) ? { ...p, config: byId.get(p.id)!.nextConfig } : p));
}
