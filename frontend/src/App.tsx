import { useEffect, useState } from "react";
import { Terminal } from "lucide-react";
import { errorText, invoke, listen, type UnlistenFn } from "./bridge";

const kProductName = "Orvane Dev";
const kMaxEventLines = 121;

interface EventLine {
  id: number;
  event: string;
  text: string;
}

let nextLineId = 1;

function payloadText(payload: unknown): string {
  return typeof payload === "string" ? payload : JSON.stringify(payload);
}

export default function App() {
  const [logPath, setLogPath] = useState("");
  const [error, setError] = useState("");
  const [lines, setLines] = useState<EventLine[]>([]);

  useEffect(() => {
    invoke<string | null>("desktop_log_file")
      .then((path) => setLogPath(path ?? ""))
      .catch((reason) => setError(errorText(reason)));
  }, []);

  useEffect(() => {
    let cancelled = false;
    const unlisteners: UnlistenFn[] = [];
    for (const name of ["orvane-dev-deep-link", "desktop-log"]) {
      listen<unknown>(name, (event) => {
        const line = { id: nextLineId++, event: name, text: payloadText(event.payload) };
        setLines((old) => [...old.slice(-(kMaxEventLines - 1)), line]);
      })
        .then((unlisten) => (cancelled ? unlisten() : unlisteners.push(unlisten)))
        .catch(() => {});
    }
    return () => {
      cancelled = true;
      unlisteners.forEach((unlisten) => unlisten());
    };
  }, []);

  return (
    <main className="shell">
      <header className="shell-header">
        <Terminal size={20} aria-hidden />
        <h1>{kProductName}</h1>
      </header>
      <section className="shell-log">
        <div className="shell-label">日志文件</div>
        <code data-testid="log-path">{logPath}</code>
        {error && <div className="shell-error" data-testid="error">{error}</div>}
      </section>
      <ul className="shell-events" data-testid="events">
        {lines.map((line) => (
          <li key={line.id} data-event={line.event}>
            <span className="shell-event-name">{line.event}</span> {line.text}
          </li>
        ))}
      </ul>
    </main>
  );
}
