// A status line that keeps its room while empty, so text that comes and
// goes while work runs never moves what is below it.
export function StatusLine({ text, className, testId }: { text: string; className: string; testId?: string }) {
  return (
    <div className={`${className} status-line`} role="status" data-testid={testId}>
      {text}
    </div>
  );
}
