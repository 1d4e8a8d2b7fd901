// One panel's loaded data: fetched on mount (and when `key` changes) and on
// reload; a failure shows its text and empties the data.
import { useEffect, useState } from "react";
import { errorMessage } from "./teams";

export interface Loaded<T> {
  data: T;
  loading: boolean;
  error: string;
  reload: () => Promise<void>;
}

export function useLoaded<T>(fetch: () => Promise<T>, empty: T, key: unknown): Loaded<T> {
  const [data, setData] = useState<T>(empty);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  async function reload(): Promise<void> {
    setLoading(true);
    setError("");
    try {
      setData(await fetch());
    } catch (reason) {
      setError(errorMessage(reason));
      setData(empty);
    } finally {
      setLoading(false);
    }
  }
  useEffect(() => {
    void reload();
  }, [key]);
  return { data, loading, error, reload };
}
