#include "ssh/remote_command.h"

#include <libssh2.h>

#include <fmt/format.h>

#include "core/texts.h"
#include "ssh/text_util.h"
#include "ssh/texts.h"
#include "util/utf8.h"

namespace orvane::ssh {
namespace {

constexpr size_t kReadChunkBytes = 32 * 1024;

// Reads one stream of the channel to its end as UTF-8 text.
std::expected<std::string, DesktopError> read_stream_to_end(BlockingSshSession& session, LIBSSH2_CHANNEL* channel,
                                                            int stream) {
  std::string out;
  char buf[kReadChunkBytes];
  for (;;) {
    const ssize_t n = libssh2_channel_read_ex(channel, stream, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return std::unexpected(DesktopError::io_message(session.last_error().text()));
    out.append(buf, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(out)) return std::unexpected(DesktopError::io_message(orvane::texts::kNotUtf8));
  return out;
}

// The name of the signal that ended the command, if one did.
std::optional<std::string> exit_signal(BlockingSshSession& session, LIBSSH2_CHANNEL* channel) {
  char* name = nullptr;
  size_t name_len = 0;
  if (libssh2_channel_get_exit_signal(channel, &name, &name_len, nullptr, nullptr, nullptr, nullptr) != 0 ||
      name == nullptr) {
    return std::nullopt;
  }
  std::string signal(name, name_len);
  libssh2_free(session.raw(), name);
  return signal;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::expected<RemoteCommandOutput, DesktopError> run_remote_command(BlockingSshSession& session,
                                                                    std::string_view command) {
  auto channel = open_session_channel(session);
  if (!channel) return std::unexpected(channel.error());
  LIBSSH2_CHANNEL* ch = channel->raw();
  if (libssh2_channel_process_startup(ch, "exec", 4, command.data(), static_cast<unsigned int>(command.size())) != 0) {
    return std::unexpected(session.last_error());
  }
  auto out = read_stream_to_end(session, ch, 0);
  if (!out) return std::unexpected(out.error());
  auto err = read_stream_to_end(session, ch, SSH_EXTENDED_DATA_STDERR);
  if (!err) return std::unexpected(err.error());
  if (libssh2_channel_wait_closed(ch) != 0) return std::unexpected(session.last_error());

  RemoteCommandOutput result;
  result.exit_status = libssh2_channel_get_exit_status(ch);
  result.output = std::move(*out);
  if (!trim_unicode(*err).empty()) {
    result.output += '\n';
    result.output += *err;
  }
  // The server reports a signal instead of an exit status; libssh2 then says
  // 0, which would make a killed command look like a success.
  if (auto signal = exit_signal(session, ch)) {
    return std::unexpected(DesktopError::message(texts::kKilledBySignal + *signal + ": " + result.output));
  }
  return result;
}

std::expected<std::string, DesktopError> resolve_remote_home(BlockingSshSession& session) {
  auto r = run_remote_command(session, "printf %s \"$HOME\"");
  if (!r) return std::unexpected(r.error());
  const std::string_view home = trim_unicode(r->output);
  if (r->exit_status == 0 && !home.empty()) return std::string(home);
  return std::unexpected(DesktopError::message(texts::kRemoteHomeFailed + r->output));
}

std::expected<std::string, DesktopError> expand_remote_tilde(BlockingSshSession& session, std::string_view path) {
  const std::string_view trimmed = trim_unicode(path);
  if (trimmed.empty()) return std::string();
  if (trimmed == "~") return resolve_remote_home(session);
  if (trimmed.starts_with("~/")) {
    auto home = resolve_remote_home(session);
    if (!home) return std::unexpected(home.error());
    std::string_view base = *home;
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/{}", base, trimmed.substr(2));
  }
  return std::string(trimmed);
}

}  // namespace orvane::ssh
