// Per-profile logs: the last 120 lines already there plus the new one.
export const MAX_LOG_LINES = 121;

export function appendLogLine(lines: readonly string[] | undefined, line: string): string[] {
  return [...(lines ?? []).slice(-(MAX_LOG_LINES - 1)), line];
}
