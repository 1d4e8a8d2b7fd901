// The browser's path bar: up, home, the path field and refresh.
import { useEffect, useState } from "react";
import { ArrowUp, House, RefreshCw } from "lucide-react";
import { Spinner } from "../components/Spinner";
import { T } from "../remoteFs/texts";

interface Props {
  path: string;
  parent: string | null;
  loading: boolean;
  onNavigate: (path: string) => void;
  onRefresh: () => void;
}

export function FileBrowserPathBar({ path, parent, loading, onNavigate, onRefresh }: Props) {
  const [text, setText] = useState(path);
  useEffect(() => setText(path), [path]);
  return (
    <div className="rfs-pathbar">
      <button type="button" className="icon-btn" title={T.up} aria-label={T.up} disabled={parent === null || loading} onClick={() => parent !== null && onNavigate(parent)}>
        <ArrowUp size={16} aria-hidden />
      </button>
      <button type="button" className="icon-btn" title={T.home} aria-label={T.home} disabled={loading} onClick={() => onNavigate("~")}>
        <House size={16} aria-hidden />
      </button>
      <input
        className="rfs-path-input mono"
        aria-label="路径"
        spellCheck={false}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            const typed = text.trim();
            if (typed !== "") onNavigate(typed);
          } else if (e.key === "Escape") {
            setText(path);
            e.currentTarget.blur();
          }
        }}
      />
      <button type="button" className="icon-btn" title={T.refresh} aria-label={T.refresh} disabled={loading} onClick={onRefresh}>
        {loading ? <Spinner /> : <RefreshCw size={16} aria-hidden />}
      </button>
    </div>
  );
}
