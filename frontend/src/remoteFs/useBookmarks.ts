// The host's bookmarks. Every command answers with the whole list, which
// replaces the one shown; a failure keeps the last list and sets the error.
import { useCallback, useEffect, useState } from "react";
import { errorText, invoke } from "../bridge";
import type { RemoteConfig } from "../state/types";
import type { Bookmark } from "./entries";
import { hostKeyOf } from "./paths";

// The list is asked for only while the bookmark bar is shown (`listed`);
// adding and removing work whenever there is a configuration.
export function useBookmarks(cfg: RemoteConfig | null, listed: boolean) {
  const [bookmarks, setBookmarks] = useState<Bookmark[]>([]);
  const [error, setError] = useState<string | null>(null);
  const hostKey = cfg ? hostKeyOf(cfg) : null;

  const apply = useCallback(async (call: Promise<Bookmark[]>) => {
    try {
      setBookmarks((await call) ?? []);
      setError(null);
    } catch (reason) {
      setError(errorText(reason));
    }
  }, []);

  useEffect(() => {
    if (hostKey === null || !listed) return;
    let live = true;
    invoke<Bookmark[]>("remote_fs_bookmarks_list", { hostKey }).then(
      (list) => live && setBookmarks(list ?? []),
      (reason) => live && setError(errorText(reason)),
    );
    return () => {
      live = false;
    };
  }, [hostKey, listed]);

  const add = useCallback(
    (path: string) => {
      if (hostKey !== null) void apply(invoke<Bookmark[]>("remote_fs_bookmarks_add", { hostKey, path, name: null }));
    },
    [hostKey, apply],
  );
  const remove = useCallback(
    (path: string) => {
      if (hostKey !== null) void apply(invoke<Bookmark[]>("remote_fs_bookmarks_remove", { hostKey, path }));
    },
    [hostKey, apply],
  );

  return { bookmarks, error, add, remove };
}
