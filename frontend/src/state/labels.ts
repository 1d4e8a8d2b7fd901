// Names built from profile ids and paths.

// Every character other than A-Z, a-z, 0-9, "_" and "-" becomes "-".
export function sanitizeLabelPart(id: string): string {
  return String(id).replace(/[^A-Za-z0-9_-]/g, "-");
}

export function remoteWindowLabel(profileId: string): string {
  return `remote-${sanitizeLabelPart(profileId)}`;
}

export function terminalIdFor(profileId: string): string {
  return `ssh-${sanitizeLabelPart(profileId)}`;
}

export function profileIdForTerminal(terminalId: string): string {
  return terminalId.startsWith("ssh-") ? terminalId.slice(4) : terminalId;
}

// A local path as a file:// URL whose path is percent-encoded, so blanks, "#",
// "?" and "%" in a folder name stay part of the path. Windows paths
// ("C:\\Users\\a b\\x.log") get forward slashes and a leading "/".
export function fileUrl(path: string): string {
  let p = path.replace(/\\/g, "/");
  if (/^[A-Za-z]:/.test(p)) p = `/${p}`;
  if (!p.startsWith("/")) p = `/${p}`;
  const encoded = p
    .split("/")
    .map((segment, i) => (i === 1 && /^[A-Za-z]:$/.test(segment) ? segment : encodeURIComponent(segment)))
    .join("/");
  return `file://${encoded}`;
}
