// The small status dot beside a profile: "online" when it has a connection,
// "busy" while it is being connected. The word is there for screen readers,
// so the state never rests on colour alone.
export function ProfileDot({ online, busy }: { online: boolean; busy: boolean }) {
  const state = busy ? "busy" : online ? "online" : "";
  const word = busy ? "连接中" : online ? "已连接" : "未连接";
  return <span className={`profile-dot${state ? ` ${state}` : ""}`} role="img" aria-label={word} title={word} />;
}
