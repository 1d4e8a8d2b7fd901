// Views the first screen does not show are loaded when they are first drawn,
// so the page parses only the home view's code before its first paint.
import { Suspense, lazy, type ComponentType, type ReactElement } from "react";

// Stands in for a view while its code loads: quiet, and as large as the box
// the view fills, so nothing around it moves when the view arrives.
export function ViewPending() {
  return <div className="view-pending" aria-busy="true" />;
}

// A component that loads `load`'s component on first render and shows
// ViewPending until then. Each view keeps a boundary of its own, so a view
// that is loading never blanks the frame around it.
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): (props: P) => ReactElement {
  const Loaded = lazy(() => load().then((component) => ({ default: component })));
  function LazyView(props: P) {
    return (
      <Suspense fallback={<ViewPending />}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  return LazyView;
}

// `load` run once and its promise shared: the parts of one view (its main
// area and its side bar) wait for the same modules, so they appear in the
// same commit and never one without the other.
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let loading: Promise<T> | undefined;
  return () => (loading ??= load());
}
