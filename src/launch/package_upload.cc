#include "launch/package_upload.h"

#include <fcntl.h>
#include <libssh2.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "launch/progress.h"
#include "launch/texts.h"
#include "ssh/text_util.h"
#include "util/utf8.h"

namespace orvane::launch {
namespace {

constexpr size_t kPieceBytes = 1024 * 1024;
constexpr uint64_t kProgressStepBytes = 25ull * 1024 * 1024;
// What the remote scp may say after the data (its acknowledgement or error).
constexpr size_t kMaxScpReplyBytes = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

std::expected<void, DesktopError> write_all(ssh::BlockingSshSession& session, LIBSSH2_CHANNEL* ch, const char* data,
                                            size_t len) {
  // The I/O time-out bounds each write: a remote scp that takes nothing for
  // that long has stalled.
  while (len > 0) {
    auto n = ssh::finish_nonblocking_step(session, [&] { return libssh2_channel_write(ch, data, len); });
    if (!n) return std::unexpected(DesktopError::io_message(n.error().text()));
    if (*n < 0) return std::unexpected(DesktopError::io_message(session.last_error().text()));
    data += *n;
    len -= static_cast<size_t>(*n);
  }
  return {};
}

// What the remote scp wrote after the data, as readable text. Called after
// its end of file, when all of it has arrived.
std::string scp_reply(LIBSSH2_CHANNEL* ch) {
  std::string reply;
  char buf[4096];
  for (int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
    for (;;) {
      const ssize_t n = libssh2_channel_read_ex(ch, stream, buf, sizeof buf);
      if (n <= 0) break;
      if (reply.size() < kMaxScpReplyBytes) reply.append(buf, static_cast<size_t>(n));
    }
  }
  std::string text;
  for (char c : utf8_lossy(reply)) {
    if (c == '\n' || static_cast<unsigned char>(c) >= 0x20) text += c;
  }
  return std::string(ssh::trim_unicode(text));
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

  // The channel is freed after the caller's mode is back. Every step runs
  // non-blocking: see finish_nonblocking_step for why.
  ssh::BlockingSshChannel channel;
  ssh::NonBlockingScope non_blocking(session);
  const std::string remote(remote_path);
  // Opening waits for the remote scp's first answer, however slow it is to start.
  auto opened = ssh::open_channel_with(session, [&] {
    return libssh2_scp_send64(session.raw(), remote.c_str(), 0644, static_cast<libssh2_int64_t>(size), 0, 0);
  });
  if (!opened) return std::unexpected(opened.error());
  channel = std::move(*opened);
  LIBSSH2_CHANNEL* ch = channel.raw();

  Fd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(DesktopError::io(errno));

  std::vector<char> buffer(kPieceBytes);
  uint64_t sent = 0;
  uint64_t next_line_at = 0;
  // SCP announced `size` bytes: exactly that many go out, whatever happens
  // to the file meanwhile.
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, size - sent));
    auto got = read_piece(file.get(), buffer.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got < want) return std::unexpected(DesktopError::io_message(texts::kPackageChangedDuringUpload));
    if (auto w = write_all(session, ch, buffer.data(), *got); !w) return std::unexpected(w.error());
    sent += *got;
    if (sent >= next_line_at) {
      if (auto pct = upload_percent(sent, size)) {
        emit_progress(host, fmt::format("{}{}{}", texts::kUploadProgressPrefix, *pct, texts::kUploadProgressSuffix));
      }
      next_line_at = saturating_add(sent, kProgressStepBytes);
    }
  }

  // The SCP trailer after the data: without it the remote scp takes the end
  // of input for a lost connection and exits 1, so its status would say
  // nothing about whether the file arrived.
  if (auto w = write_all(session, ch, "", 1); !w) return std::unexpected(w.error());
  if (auto r = ssh::finish_channel_request(session, [&] { return libssh2_channel_send_eof(ch); }); !r) return r;
  if (auto r = ssh::finish_channel_request(session, [&] { return libssh2_channel_wait_eof(ch); }); !r) return r;
  const std::string reply = scp_reply(ch);
  if (auto r = ssh::finish_channel_request(session, [&] { return libssh2_channel_wait_closed(ch); }); !r) return r;
  // scp reports a failure after the data (a full disk, say) only in its reply
  // and exit status; libssh2 does not look at either.
  if (const int status = libssh2_channel_get_exit_status(ch); status != 0) {
    return std::unexpected(
        DesktopError::blocking_ssh(LIBSSH2_ERROR_SCP_PROTOCOL, fmt::format("{}{}: {}", texts::kScpFailed, status, reply)));
  }
  return {};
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
