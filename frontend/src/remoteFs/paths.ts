// Remote path helpers. Paths are kept exactly as the user navigated to them
// ("~", "~/docs", "/var/log/"): the remote side resolves "~" itself, so no
// normalisation happens here.

export function joinRemotePath(dir: string, name: string): string {
  if (dir === "" || dir === "/") return "/" + name;
  if (dir.endsWith("/")) return dir + name;
  return dir + "/" + name;
}

function trimTrailingSlashes(path: string): string {
  let end = path.length;
  while (end > 0 && path[end - 1] === "/") end--;
  return path.slice(0, end);
}

// null when there is nothing above: "", "/" and the home directory "~".
export function parentRemotePath(path: string): string | null {
  if (path === "" || path === "/" || path === "~") return null;
  const trimmed = trimTrailingSlashes(path);
  const slash = trimmed.lastIndexOf("/");
  if (slash <= 0) return "/";
  return trimmed.slice(0, slash);
}

export function remoteBaseName(path: string): string {
  if (path === "" || path === "/") return "/";
  const trimmed = trimTrailingSlashes(path);
  const slash = trimmed.lastIndexOf("/");
  return slash < 0 ? trimmed : trimmed.slice(slash + 1);
}

export interface HostIdentity {
  host: string;
  port: number | string;
  username: string;
}

// Bookmarks are stored per "user@host:port".
export function hostKeyOf(cfg: HostIdentity): string {
  return `${cfg.username}@${cfg.host}:${Number(cfg.port)}`;
}
