#include "launch/package_upload.h"

#include <fcntl.h>
#include <libssh2.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "launch/progress.h"
#include "launch/texts.h"
#include "ssh/exit_signal.h"
#include "ssh/send_turn.h"
#include "ssh/text_util.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace orvane::launch {
namespace {

constexpr size_t kPieceBytes = 1024 * 1024;
constexpr uint64_t kProgressStepBytes = 25ull * 1024 * 1024;
// What is kept of each stream of the remote scp for an error text (its
// answers, its complaints); what it writes beyond that is read and dropped.
constexpr size_t kMaxScpReplyBytes = 64 * 1024;
// What one look at the remote side takes in of a stream, at most: twice the
// channel's window, more than can be queued at once, so that one look finds
// an end that has arrived.
constexpr size_t kMaxTakenBytes = 2 * LIBSSH2_CHANNEL_WINDOW_DEFAULT;
// The longest message line of a remote scp's "no" that is kept.
constexpr size_t kMaxScpMessageBytes = 4096;
// How much of what a shell printed in place of scp's first answer is quoted.
constexpr size_t kQuotedShellBytes = 80;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Fills `buf` with up to `want` bytes; fewer only at the end of the file.
std::expected<size_t, DesktopError> read_piece(int fd, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DesktopError::io(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The remote scp's channel, with what it wrote while the data waited for
// room in the channel's window (see write_all) and nothing has read yet.
struct ScpChannel {
  ssh::BlockingSshSession& session;
  LIBSSH2_CHANNEL* ch;
  std::string held_out;
  std::string held_err;
};

// Up to `len` bytes of standard output that are there now: what is held
// first, then the channel's; 0 once the output has ended, would-block when
// none has come.
ssize_t read_now(ScpChannel& scp, char* buf, size_t len) {
  if (scp.held_out.empty()) return libssh2_channel_read(scp.ch, buf, len);
  const size_t n = std::min(len, scp.held_out.size());
  std::memcpy(buf, scp.held_out.data(), n);
  scp.held_out.erase(0, n);
  return static_cast<ssize_t>(n);
}

// True while a packet of ours went out only in part: the call that sent it
// must be made again, before any other call that may send.
bool sending_in_part(const ScpChannel& scp) { return scp.session.send_pending(); }

// Keeps the start of what a stream gave, up to kMaxScpReplyBytes, for the
// error text, and drops the rest.
void hold(std::string& held, const char* data, size_t n) {
  if (held.size() < kMaxScpReplyBytes) held.append(data, std::min(n, kMaxScpReplyBytes - held.size()));
}

// One read of `stream` that does not wait for the remote side: its byte
// count (the bytes kept by hold), 0 at the stream's end, would-block when
// nothing has come. A read may first have to send a window adjustment; one
// that the socket took only in part is read again at once, waiting for the
// socket within the I/O time-out, since nothing else may send before it.
// Without room in the socket, only a quiet read (ssh/send_turn.h), or none.
// While a packet waits, a quiet read where one can be made: the packet may be
// an answer to the server that an earlier quiet read built on its stack,
// which a read that must adjust the window first never reaches (a pending
// window adjustment, any read finishes).
std::expected<ssize_t, DesktopError> read_held(ScpChannel& scp, int stream) {
  char buf[16384];
  const auto bound = ssh::WaitBound::io_timeout(scp.ch).waiting_for(texts::kWaitScpOutput);
  for (;;) {
    size_t len = sizeof buf;
    const auto quiet = ssh::quiet_read_bytes(scp.ch);
    if (scp.session.send_pending()) {
      if (quiet) len = std::min(len, *quiet);
    } else if (!scp.session.has_room()) {
      if (!quiet || *quiet == 0) return LIBSSH2_ERROR_EAGAIN;
      len = std::min(len, *quiet);
    }
    const ssize_t n = scp.session.read([&] { return libssh2_channel_read_ex(scp.ch, stream, buf, len); });
    if (n > 0) hold(stream == 0 ? scp.held_out : scp.held_err, buf, static_cast<size_t>(n));
    if (n != LIBSSH2_ERROR_EAGAIN || !sending_in_part(scp)) return n;
    if (auto w = ssh::wait_for_session_socket(scp.session, bound); !w) return std::unexpected(w.error());
  }
}

// Takes in what the remote side has written by now, without waiting for
// more; true once its output has ended, which a remote scp's does only when
// it exits. Everything queued is read, also past what is kept: unread bytes
// hide the end (libssh2_channel_eof says no while any are queued), and once
// they fill the channel's window the remote side can write no more. Each
// stream gives at most kMaxTakenBytes a call, so that a remote side that
// writes without end cannot keep the caller here: it comes back for the rest
// after a wait on the socket, which the I/O time-out bounds.
std::expected<bool, DesktopError> take_in(ScpChannel& scp) {
  for (int stream : {SSH_EXTENDED_DATA_STDERR, 0}) {
    for (size_t taken = 0; taken < kMaxTakenBytes;) {
      auto n = read_held(scp, stream);
      if (!n) return std::unexpected(n.error());
      // Standard output says 0 at the end of file even while standard
      // error's last bytes are still queued; those wait for the reply. It
      // also says 0 while the transport is busy (a key re-exchange under
      // way): that is no end, which the channel's end of file tells, now
      // that standard error has been taken in.
      if (*n == 0 && stream == 0) return libssh2_channel_eof(scp.ch) != 0;
      if (*n <= 0) break;
      taken += static_cast<size_t>(*n);
    }
  }
  return false;
}

// How a write_all ended.
enum class Sent {
  kAll,
  kEnded,     // the remote side ended before it took them all
  kAnswered,  // the remote side answered before they were all sent
};

// Sends `len` bytes, counting in `written` those that went out. The I/O
// time-out bounds each write: a remote scp that takes nothing for that long
// has stalled. One that has exited leaves the channel's window shut, and libssh2's write says would-block to the end,
// whatever the peer has sent since: so while the write waits for room, what
// the remote side writes is taken in and its end watched for, and the wait
// ends with it; where `answer_is_early`, also with anything it writes on its
// standard output. A write whose packet went out only in part (the socket
// was full, not the window) must be called again with the same bytes before
// anything else is sent, so only a wait for the window looks.
std::expected<Sent, DesktopError> write_all(ScpChannel& scp, const char* data, size_t len, bool answer_is_early,
                                            size_t* written = nullptr) {
  Sent why = Sent::kAll;
  std::optional<DesktopError> failed;
  const auto write_step = [&]() -> ssize_t {
    const ssize_t rc = libssh2_channel_write(scp.ch, data, len);
    if (rc != LIBSSH2_ERROR_EAGAIN || sending_in_part(scp)) return rc;
    auto ended = take_in(scp);
    if (!ended) {
      failed = ended.error();
      return LIBSSH2_ERROR_SOCKET_RECV;
    }
    // An answer that came with the end is still an answer.
    if (answer_is_early && !scp.held_out.empty()) {
      why = Sent::kAnswered;
    } else if (*ended) {
      why = Sent::kEnded;
    }
    return why == Sent::kAll ? rc : 0;
  };
  while (len > 0) {
    auto n = ssh::finish_nonblocking_step(scp.session, write_step,
                                          ssh::WaitBound::io_timeout(scp.ch).waiting_for(texts::kWaitScpData));
    if (failed) return std::unexpected(*failed);
    if (!n) return std::unexpected(DesktopError::io_message(n.error().text()));
    if (*n < 0) return std::unexpected(DesktopError::io_message(scp.session.last_error().text()));
    if (why != Sent::kAll) return why;
    data += *n;
    len -= static_cast<size_t>(*n);
    if (written != nullptr) *written += static_cast<size_t>(*n);
  }
  return Sent::kAll;
}

// Up to `len` bytes of the remote side's standard output, at least one,
// waited for within `bound`; 0 once it has ended.
std::expected<size_t, DesktopError> read_some(ScpChannel& scp, char* buf, size_t len, const ssh::WaitBound& bound) {
  // libssh2 answers 0 only once the stream has ended (libssh2_channel_eof
  // would still say no while standard error holds unread bytes).
  auto n = ssh::finish_nonblocking_step(scp.session, [&] { return read_now(scp, buf, len); }, bound);
  if (!n) return std::unexpected(n.error());
  if (*n < 0) return std::unexpected(scp.session.last_error());
  return static_cast<size_t>(*n);
}

// Text the remote side wrote, as an error text can quote it: decoded, its
// control characters dropped (a line end kept where `keep_lines`), trimmed.
std::string readable(std::string_view bytes, bool keep_lines) {
  std::string text;
  for (char c : utf8_lossy(bytes)) {
    if ((keep_lines && c == '\n') || static_cast<unsigned char>(c) >= 0x20) text += c;
  }
  return std::string(ssh::trim_unicode(text));
}

std::unexpected<DesktopError> scp_failure(std::string text) {
  return std::unexpected(DesktopError::blocking_ssh(LIBSSH2_ERROR_SCP_PROTOCOL, std::move(text)));
}

// The remote scp's answer to one step.
struct ScpAnswer {
  enum class Kind { kYes, kNo, kEnded } kind = Kind::kYes;
  // With kNo, the message line that came with it.
  std::string message;
};

// The remote scp's answer to the last thing sent: a 0 byte for yes; 1 or 2
// and a message line for no; the end of its output when it ended without an
// answer (no scp there, say), its status and standard error then telling
// why. Anything else is not scp speaking: the account's shell printed it
// before scp began (a greeting in ~/.bashrc); that fails the upload, quoting
// what has arrived of it.
std::expected<ScpAnswer, DesktopError> read_ack(ScpChannel& scp) {
  char code = 0;
  auto got = read_some(scp, &code, 1, ssh::WaitBound::io_timeout(scp.ch).waiting_for(texts::kWaitScpAnswer));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return ScpAnswer{ScpAnswer::Kind::kEnded, {}};
  if (code == 0) return ScpAnswer{};
  if (code == 1 || code == 2) {
    // One bound for the whole line, however its bytes come: each would
    // count as the server's progress, and a server that drips them would
    // hold the upload for as long as it likes.
    const auto line_bound = ssh::WaitBound(std::chrono::steady_clock::now() + scp.session.timings().io_timeout)
                                .waiting_for(texts::kWaitScpAnswer);
    std::string message;
    for (char c = 0; message.size() < kMaxScpMessageBytes;) {
      auto n = read_some(scp, &c, 1, line_bound);
      if (!n) return std::unexpected(n.error());
      if (*n == 0 || c == '\n') break;
      message += c;
    }
    return ScpAnswer{ScpAnswer::Kind::kNo, readable(message, false)};
  }
  std::string printed(1, code);
  char rest[kQuotedShellBytes];
  // What has arrived with the first byte; nothing is waited for.
  const ssize_t n = read_now(scp, rest, sizeof rest);
  if (n > 0) printed.append(rest, static_cast<size_t>(n));
  const size_t line_end = printed.find('\n');
  const bool cut = line_end != std::string::npos ? line_end + 1 < printed.size() : n == sizeof rest;
  printed.resize(std::min(line_end, printed.size()));
  return scp_failure(fmt::format("{}\"{}{}\"{}", texts::kScpShellPrinted, readable(printed, false), cut ? "…" : "",
                                 texts::kScpShellPrintedHint));
}

// What the remote scp wrote, as readable text: what was held and the rest
// of each stream, up to kMaxScpReplyBytes in all. Called after its end of
// file, when all of it has arrived.
std::string scp_reply(ScpChannel& scp) {
  for (int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
    for (;;) {
      auto n = read_held(scp, stream);
      if (!n || *n <= 0) break;
    }
  }
  std::string reply = std::exchange(scp.held_out, {}) + std::exchange(scp.held_err, {});
  if (reply.size() > kMaxScpReplyBytes) reply.resize(kMaxScpReplyBytes);
  return readable(reply, true);
}

// The end of the remote scp's run: its end of file, its close and its exit
// status, each waited for within the I/O time-out. Fails with the signal that
// killed it, or with the status when that is not 0 or the run has already
// failed (`failed`), and what the remote scp wrote (behind `said`, an answer
// it already gave).
std::expected<void, DesktopError> finish_scp(ScpChannel& scp, bool failed, std::string_view said = {}) {
  ssh::BlockingSshSession& session = scp.session;
  LIBSSH2_CHANNEL* ch = scp.ch;
  const auto step = [&](auto call) {
    return ssh::finish_channel_request(session, call, ssh::WaitBound::io_timeout(ch).waiting_for(texts::kWaitScpEnd));
  };
  if (auto r = step([&] { return libssh2_channel_send_eof(ch); }); !r) return r;
  if (auto r = step([&] { return libssh2_channel_wait_eof(ch); }); !r) return r;
  std::string reply = scp_reply(scp);
  if (!said.empty()) reply = std::string(said) + (reply.empty() ? "" : "\n" + reply);
  if (auto r = step([&] { return libssh2_channel_wait_closed(ch); }); !r) return r;
  // A killed scp has no exit status (libssh2 gives 0 for it); its signal
  // says what ended it, and whatever it answered, the run failed.
  if (auto signal = ssh::exit_signal(session, ch)) {
    return scp_failure(fmt::format("{}{}: {}", texts::kScpKilledBySignal, *signal, reply));
  }
  // scp reports a failure after the data (a full disk, say) only in its
  // answers and exit status.
  const int status = libssh2_channel_get_exit_status(ch);
  if (status != 0 || failed) return scp_failure(fmt::format("{}{}: {}", texts::kScpFailed, status, reply));
  return {};
}

// Before the data: the remote scp's yes goes on; its no fails the upload with
// its message; its end fails it with its status and output.
std::expected<void, DesktopError> expect_yes(ScpChannel& scp) {
  auto answer = read_ack(scp);
  if (!answer) return std::unexpected(answer.error());
  switch (answer->kind) {
    case ScpAnswer::Kind::kYes:
      return {};
    case ScpAnswer::Kind::kNo:
      return scp_failure(texts::kScpRefused + answer->message);
    case ScpAnswer::Kind::kEnded:
      break;
  }
  return finish_scp(scp, true);
}

// The header: its write's failure, or the remote side's end before it took
// it all, which fails the upload with its status and text.
std::expected<void, DesktopError> send_header(ScpChannel& scp, const std::string& header) {
  auto sent = write_all(scp, header.data(), header.size(), false);
  if (!sent) return std::unexpected(sent.error());
  if (*sent == Sent::kEnded) return finish_scp(scp, true);
  return {};
}

// A remote scp that answered before the end of the data: whatever it said,
// the file is not whole. Its words, if any, follow.
std::unexpected<DesktopError> answered_early(const ScpChannel& scp, uint64_t sent, uint64_t size) {
  std::string said = readable(scp.held_out + "\n" + scp.held_err, true);
  return scp_failure(fmt::format("{}{} of {} bytes{}{}", texts::kScpAnsweredEarly, sent, size, said.empty() ? "" : ": ",
                                 said));
}

// Part of the data: the file's next `len` bytes, or its trailing 0 byte once
// all of its `size` bytes are out (`sent` counts those). Until that byte has
// gone out, the remote scp has nothing to say on its standard output: a real
// one answers the file only after it. So what it wrote since the last part
// is taken in first, without waiting, and so is what it writes while this
// part waits for the channel's window; anything on standard output fails the
// upload. That catches every answer that has arrived before the end went
// out; one still under way then is indistinguishable from the real answer.
// The remote side's end before it took the part fails the upload with its
// status and text.
std::expected<void, DesktopError> send_data(ScpChannel& scp, const char* data, size_t len, uint64_t& sent,
                                            uint64_t size) {
  auto ended = take_in(scp);
  if (!ended) return std::unexpected(ended.error());
  if (!scp.held_out.empty()) return answered_early(scp, sent, size);
  if (*ended) return finish_scp(scp, true);
  const bool trailer = sent == size;
  size_t written = 0;
  auto result = write_all(scp, data, len, true, &written);
  if (!trailer) sent += written;
  if (!result) return std::unexpected(result.error());
  switch (*result) {
    case Sent::kAll:
      return {};
    case Sent::kAnswered:
      return answered_early(scp, sent, size);
    case Sent::kEnded:
      break;
  }
  return finish_scp(scp, true);
}

}  // namespace

std::optional<uint64_t> upload_percent(uint64_t sent, uint64_t size) {
  if (size == 0) return std::nullopt;
  const uint64_t product =
      sent > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max() : sent * 100;
  return std::min<uint64_t>(product / size, 100);
}

std::expected<void, DesktopError> upload_package(ssh::BlockingSshSession& session, const std::filesystem::path& local,
                                                 std::string_view remote_path, Host& host) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(local, ec);
  if (ec) return std::unexpected(DesktopError::io(ec));

  // The sink side of SCP is spoken here over an exec channel of our own
  // rather than through libssh2's SCP send: on a failed start (a shell that
  // prints a greeting first) that frees the channel in a loop that retries
  // while the call would block, which in non-blocking mode spins a core
  // until the server closes the channel, beyond every bound of ours. Here
  // every wait is for the socket, bounded by the I/O time-out (see
  // finish_nonblocking_step), and the channel's release by the teardown
  // time-out. The channel is freed after the caller's mode is back.
  ssh::BlockingSshChannel channel;
  ssh::NonBlockingScope non_blocking(session);
  const std::string remote(remote_path);
  const std::string command = "scp -t " + ssh::shell_quote(remote);
  auto opened = ssh::open_session_channel(session);
  if (!opened) return std::unexpected(opened.error());
  channel = std::move(*opened);
  LIBSSH2_CHANNEL* ch = channel.raw();
  ScpChannel scp{session, ch, {}, {}};
  if (auto r = ssh::finish_channel_request(
          session,
          [&] {
            return libssh2_channel_process_startup(ch, "exec", 4, command.data(),
                                                   static_cast<unsigned>(command.size()));
          },
          ssh::WaitBound::io_timeout(ch).waiting_for(texts::kWaitScpStart));
      !r) {
    return r;
  }
  // The remote scp's first answer, however slow it is to start; then the
  // file's header: mode, size and name (the last part of the path, which a
  // remote scp given a file path does not use).
  if (auto r = expect_yes(scp); !r) return r;
  const size_t slash = remote.rfind('/');
  const std::string header =
      fmt::format("C0644 {} {}\n", size, slash == std::string::npos ? remote : remote.substr(slash + 1));
  if (auto w = send_header(scp, header); !w) return w;
  if (auto r = expect_yes(scp); !r) return r;

  UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(DesktopError::io(errno));

  std::vector<char> buffer(kPieceBytes);
  uint64_t sent = 0;
  uint64_t next_line_at = 0;
  // The header announced `size` bytes: exactly that many go out, whatever
  // happens to the file meanwhile.
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, size - sent));
    auto got = read_piece(file.get(), buffer.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got < want) return std::unexpected(DesktopError::io_message(texts::kPackageChangedDuringUpload));
    if (auto w = send_data(scp, buffer.data(), *got, sent, size); !w) return w;
    if (sent >= next_line_at) {
      if (auto pct = upload_percent(sent, size)) {
        emit_progress(host, fmt::format("{}{}{}", texts::kUploadProgressPrefix, *pct, texts::kUploadProgressSuffix));
      }
      next_line_at = saturating_add(sent, kProgressStepBytes);
    }
  }

  // The trailer after the data, which the remote scp answers once the file
  // is written: without it the remote scp takes the end of input for a lost
  // connection and exits 1.
  if (auto w = send_data(scp, "", 1, sent, size); !w) return w;
  auto answer = read_ack(scp);
  if (!answer) return std::unexpected(answer.error());
  return finish_scp(scp, answer->kind != ScpAnswer::Kind::kYes, answer->message);
}

std::expected<std::string, DesktopError> release_path_str(const std::filesystem::path& local) {
  // The last name, as the path names it: "." steps and trailing separators do
  // not count; ".." or a root leaves the path without one.
  std::string name;
  for (const auto& part : local) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    name = (text == ".." || part == local.root_directory() || part == local.root_name()) ? std::string() : text;
  }
  if (name.empty() || !is_valid_utf8(name)) return std::unexpected(DesktopError::message(texts::kReleasePathInvalid));
  return name;
}

}  // namespace orvane::launch
