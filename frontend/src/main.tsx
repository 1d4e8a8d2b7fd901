import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import App from "./App";
import "./theme.css";
import "./styles.css";

// The first render is synchronous: the home view is committed, and the
// start-up effect sends its first calls, in this task, instead of one or two
// frames later behind the scheduler (about 100 ms at start-up).
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
