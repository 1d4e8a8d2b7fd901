// State whose latest value is readable at once through a ref, so operations
// that await a command read the state as it is when the answer arrives, not
// as it was when the operation started.
import { useRef, useState } from "react";

export interface RefState<T> {
  value: T;
  ref: { readonly current: T };
  set: (next: T | ((prev: T) => T)) => void;
}

export function useRefState<T>(initial: T | (() => T)): RefState<T> {
  const [value, setValue] = useState(initial);
  const ref = useRef(value);
  const setRef = useRef((next: T | ((prev: T) => T)) => {
    const resolved = typeof next === "function" ? (next as (prev: T) => T)(ref.current) : next;
    if (Object.is(resolved, ref.current)) return;
    ref.current = resolved;
    setValue(resolved);
  });
  return { value, ref, set: setRef.current };
}
