// Bookmark bar: the host's bookmarks as pills, and the star that bookmarks
// the current path or removes its bookmark.
import { Bookmark as BookmarkIcon, Star, X } from "lucide-react";
import type { Bookmark } from "../remoteFs/entries";
import { remoteBaseName } from "../remoteFs/paths";
import { T } from "../remoteFs/texts";

interface Props {
  path: string;
  bookmarks: Bookmark[];
  error: string | null;
  onNavigate: (path: string) => void;
  onAdd: (path: string) => void;
  onRemove: (path: string) => void;
}

export function FileBrowserBookmarks({ path, bookmarks, error, onNavigate, onAdd, onRemove }: Props) {
  const marked = bookmarks.some((b) => b.path === path);
  return (
    <div className="rfs-bookmarks">
      <div className="rfs-bookmark-list">
        {bookmarks.length === 0 && <span className="muted">{T.noBookmarks}</span>}
        {bookmarks.map((b) => (
          <span key={b.path} className="rfs-bookmark-pill" title={b.path}>
            <button type="button" className="rfs-bookmark-go" onClick={() => onNavigate(b.path)}>
              <BookmarkIcon size={12} aria-hidden />
              <span className="ellipsis">{b.name ?? remoteBaseName(b.path)}</span>
            </button>
            <button type="button" className="rfs-bookmark-remove" title={T.removeBookmark} aria-label={T.removeBookmark} onClick={() => onRemove(b.path)}>
              <X size={12} aria-hidden />
            </button>
          </span>
        ))}
      </div>
      {error !== null && (
        <span className="rfs-bookmark-error" title={error}>
          {T.bookmarkError}
        </span>
      )}
      <button
        type="button"
        className={`icon-btn rfs-bookmark-toggle${marked ? " on" : ""}`}
        title={marked ? T.unstar : T.star}
        aria-label={marked ? T.unstar : T.star}
        aria-pressed={marked}
        onClick={() => (marked ? onRemove(path) : onAdd(path))}
      >
        <Star size={16} aria-hidden fill={marked ? "currentColor" : "none"} />
      </button>
    </div>
  );
}
