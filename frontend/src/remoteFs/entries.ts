// Remote directory entries as the native listing returns them, and the
// order and filter of a displayed list.

export type RemoteFsKind = "file" | "dir" | "symlink" | "other";

export interface RemoteFsEntry {
  name: string;
  kind: RemoteFsKind;
  size: number;
  mtime: number;
  mode: number;
  symlink_target: string | null;
}

export interface RemoteFsHead {
  bytes_b64: string;
  truncated: boolean;
  total_size: number;
}

export interface RemoteFsProgress {
  task_id: number;
  state: "started" | "progress" | "done" | "error" | "cancelled";
  current_path: string | null;
  files_done: number;
  files_total: number;
  message: string | null;
}

export interface Bookmark {
  host_key: string;
  path: string;
  name: string | null;
  added_at: number;
}

// Directories, and links that report no size (usually links to
// directories), are listed before everything else.
function isFolderLike(e: RemoteFsEntry): boolean {
  return e.kind === "dir" || (e.kind === "symlink" && e.size === 0);
}

const collator = new Intl.Collator();

export function sortEntries(entries: readonly RemoteFsEntry[]): RemoteFsEntry[] {
  return [...entries].sort((a, b) => {
    const fa = isFolderLike(a);
    const fb = isFolderLike(b);
    if (fa !== fb) return fa ? -1 : 1;
    return collator.compare(a.name, b.name);
  });
}

export function displayedEntries(entries: readonly RemoteFsEntry[], showHidden: boolean): RemoteFsEntry[] {
  return sortEntries(showHidden ? entries : entries.filter((e) => !e.name.startsWith(".")));
}

// Entries that can be entered like a folder.
export function isNavigable(e: RemoteFsEntry | undefined): boolean {
  return e !== undefined && (e.kind === "dir" || e.kind === "symlink");
}

// A superseded request fails with the native cancellation text; it is never
// shown to the user.
export const kCancelledText = "操作已取消";

export function isCancelError(text: string): boolean {
  return text === kCancelledText || text.toLowerCase().includes("cancel");
}
