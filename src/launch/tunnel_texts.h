#pragma once
// The texts of the loopback tunnels that desktop.log, the front end and the
// tests quote exactly. Texts with "{}" are fmt formats; the comment says what
// fills them.

namespace orvane::launch::tunnel_texts {

// Command line of disconnect_tunnel: the local port.
inline constexpr char kLogDisconnect[] = "command disconnect_tunnel local_port={}";

// Relay of one tunnelled connection; each is followed by the failure's text.
inline constexpr char kLogLocalReadFailed[] = "tunnel local read failed: {}";
inline constexpr char kLogRemoteWriteFailed[] = "tunnel remote write failed: {}";
inline constexpr char kLogRemoteEofFailed[] = "tunnel remote eof failed: {}";
inline constexpr char kLogRemoteReadFailed[] = "tunnel remote read failed: {}";
inline constexpr char kLogLocalWriteFailed[] = "tunnel local write failed: {}";
inline constexpr char kLogIdleTimeout[] = "tunnel idle timeout";
// The server stopped answering (not even keepalives) while the connection
// was waiting for it.
inline constexpr char kLogPeerSilent[] = "tunnel peer silent, connection closed";
// The label of the relay's keepalive failures (blocking_session.h).
inline constexpr char kKeepaliveLabel[] = "ssh tunnel";

// A connection whose SSH session or forwarded channel could not be opened;
// it is closed at once. The failure's text.
inline constexpr char kLogSetUpFailed[] = "tunnel connection set-up failed: {}";
// A connection accepted but refused a thread of its own: the registry's text.
inline constexpr char kLogConnectionThreadFailed[] = "tunnel connection closed, no thread: {}";

// Errors of a launch whose tunnel cannot start. Local port and the system's
// text; the registry's text.
inline constexpr char kBindFailed[] = "本地端口 {} 无法建立隧道: {}";
inline constexpr char kListenerThreadFailed[] = "隧道线程启动失败: {}";

}  // namespace orvane::launch::tunnel_texts
