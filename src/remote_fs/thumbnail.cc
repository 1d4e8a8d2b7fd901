/*
 * Builds five shell commands for one remote image or video and runs them in turn over SSH until
 * one prints a JPEG, which is returned as base64. The path is quoted into each candidate, and the
 * candidate is quoted again for sh -c. The candidates share one connection, guarded by a mutex
 * because a cancel may shut it down from another thread while a command is being read. A
 * connection that has ended or gone silent is replaced before the next candidate runs.
 */
#include "remote_fs/thumbnail.h"

#include <fmt/format.h>

#include <mutex>

#include "remote_fs/scheduler.h"
#include "remote_fs/transfer_texts.h"
#include "ssh/async_channel.h"
#include "ssh/async_connect.h"
#include "util/base64.h"

namespace orvane::remote_fs {
namespace {

constexpr uint32_t kMinSize = 64;
constexpr uint32_t kMaxSize = 8192;
// The backslash is for the remote shell, which would otherwise take > as a redirection.
// ImageMagick then sees 512x512> and shrinks larger images without enlarging smaller ones.
constexpr char kResizeTail[] = "\\> -quality 78 -strip jpeg:-";

// Compares as unsigned because plain char may be signed, and 0xFF would then read as -1.
bool is_jpeg(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

}  // namespace

// 0 and 64 give 64, 65 stays 65, and 9000 gives 8192.
uint32_t thumbnail_size_limit(uint32_t max_dim) {
  if (max_dim < kMinSize + 1) return kMinSize;
  if (max_dim >= kMaxSize) return kMaxSize;
  return max_dim;
}

std::string single_quote_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string quote_for_double_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backquote too: between double quotes it still starts a command.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// $HOME stays outside the single quotes, where the shell still expands it: ~/a b.png becomes
// "$HOME"/'a b.png'. A form such as ~bob/x is quoted whole and so not expanded.
std::string thumbnail_source_word(std::string_view remote_path) {
  if (remote_path == "~") return "\"$HOME\"";
  if (remote_path.starts_with("~/")) return "\"$HOME\"/" + single_quote_word(remote_path.substr(2));
  return single_quote_word(remote_path);
}

std::string thumbnail_interpreter_word(std::string_view install_root) {
  std::string_view root = install_root;
  while (root.ends_with('/')) root.remove_suffix(1);
  // Joined before the "~/" test, so a root of just "~" is expanded as well.
  const std::string text = std::string(root) + "/venv/bin/python";
  if (text.starts_with("~/")) return "\"$HOME/" + quote_for_double_quotes(std::string_view(text).substr(2)) + "\"";
  return "\"" + quote_for_double_quotes(text) + "\"";
}

// The path arrives as sys.argv[1] and is never part of the Python source. The turn from the EXIF
// data comes before the shrinking, and the conversion to RGB is needed because JPEG holds no alpha
// channel or palette.
std::string thumbnail_python_script(uint32_t n) {
  return fmt::format(
      "import sys; from PIL import Image, ImageOps; img = ImageOps.exif_transpose(Image.open(sys.argv[1])); "
      "img.thumbnail(({}, {})); img.convert('RGB').save(sys.stdout.buffer, 'JPEG', quality=78)",
      n, n);
}

std::vector<std::string> thumbnail_candidates(std::string_view install_root, std::string_view remote_path,
                                              uint32_t max_dim) {
  const uint32_t n = thumbnail_size_limit(max_dim);
  const std::string src = thumbnail_source_word(remote_path);
  const std::string script = single_quote_word(thumbnail_python_script(n));
  // In the ffmpeg filter the inner single quotes keep the comma of min() from ending the filter,
  // and -2 derives an even height from the width: with n = 512 a 1920x1080 frame becomes 512x288.
  return {
      fmt::format("magick {} -auto-orient -resize {}x{}{}", src, n, n, kResizeTail),
      fmt::format("convert {} -auto-orient -resize {}x{}{}", src, n, n, kResizeTail),
      fmt::format("{} -c {} {}", thumbnail_interpreter_word(install_root), script, src),
      fmt::format("python3 -c {} {}", script, src),
      fmt::format("ffmpeg -hide_banner -loglevel error -i {} -vf \"scale='min({},iw)':-2\" -frames:v 1 -q:v 4 "
                  "-f mjpeg pipe:1",
                  src, n),
  };
}

// The first shell strips the outer quotes, and sh then parses the candidate with its own quotes
// intact. The redirection covers sh itself, so its complaint about a tool that is not installed is
// dropped too.
std::string thumbnail_command_line(std::string_view candidate) {
  return "sh -c " + single_quote_word(candidate) + " 2>/dev/null";
}

std::expected<RemoteCapture, std::string> exec_remote_capture(const ssh::AsyncSshHandle& conn,
                                                               std::string_view command_line,
                                                               const ThumbnailOptions& options) {
  auto channel = ssh::AsyncExecChannel::open(conn);
  if (!channel) return std::unexpected(display_desktop_error(channel.error()));
  if (auto ok = (*channel)->exec(command_line); !ok) return std::unexpected(display_desktop_error(ok.error()));
  RemoteCapture out;
  for (;;) {
    // The timeout starts again with each message, so it limits silence and not the whole run.
    ssh::ChannelMessage m = (*channel)->next_message(options.silence_timeout);
    switch (m.kind) {
      case ssh::ChannelMessageKind::kData:
        // Checked before appending, so the output held never exceeds the limit.
        if (out.output.size() + m.data.size() > options.max_output_bytes) {
          return std::unexpected(transfer_texts::kThumbnailTooLarge);
        }
        out.output += m.data;
        break;
      case ssh::ChannelMessageKind::kExitStatus:
        // The status does not end the loop, as output may still follow it.
        out.exit_status = m.exit_status;
        break;
      case ssh::ChannelMessageKind::kEof:
      case ssh::ChannelMessageKind::kClose:
      case ssh::ChannelMessageKind::kEnded:
        // A status that has not come by now stays 0, so 0 alone does not prove success;
        // make_remote_thumbnail looks at the bytes as well.
        return out;
      case ssh::ChannelMessageKind::kTimedOut:
        return std::unexpected(transfer_texts::kRemoteCommandTimeout);
      case ssh::ChannelMessageKind::kExtendedData:
        break;
    }
  }
}

std::expected<RemoteFsHead, RemoteFsError> make_remote_thumbnail(RemoteConfig cfg, std::string remote_path,
                                                                 uint32_t max_dim, CancelToken token,
                                                                 ThumbnailOptions options) {
  const std::vector<std::string> candidates = thumbnail_candidates(cfg.install_root, remote_path, max_dim);
  return race_against_token(token, [&](std::stop_token stop) -> std::expected<RemoteFsHead, RemoteFsError> {
    // The connection in use, shut down at once by a cancel.
    std::mutex mu;
    ssh::AsyncSshHandle conn;
    // Declared after mu and conn so that it is destroyed first: its destructor waits for a
    // callback running on another thread, which therefore never touches a dead mutex or handle.
    std::stop_callback on_cancel(stop, [&] {
      std::lock_guard lock(mu);
      if (conn) conn->shut_down(texts::kCancelled);
    });
    for (const auto& candidate : candidates) {
      if (stop.stop_requested()) return std::unexpected(RemoteFsError::cancelled());
      ssh::AsyncSshHandle current;
      {
        std::lock_guard lock(mu);
        if (conn && conn->ended()) conn.reset();
        // The command runs on this copy with the mutex free; holding it there would make a cancel
        // wait for the command.
        current = conn;
      }
      if (!current) {
        auto opened = ssh::connect_ssh(cfg, stop);
        // A failed connect uses up this candidate, and the next one tries to connect again.
        if (!opened) continue;
        std::lock_guard lock(mu);
        conn = *opened;
        current = conn;
        // A stop requested while connect_ssh was returning found conn still empty, so the callback
        // had nothing to shut down. Testing again under the mutex closes that gap.
        if (stop.stop_requested()) conn->shut_down(texts::kCancelled);
      }
      auto captured = exec_remote_capture(current, thumbnail_command_line(candidate), options);
      if (!captured && captured.error() == transfer_texts::kRemoteCommandTimeout) {
        // The link may be what went silent: the next candidate starts afresh.
        std::lock_guard lock(mu);
        if (conn) conn->shut_down(transfer_texts::kRemoteCommandTimeout);
        conn.reset();
      }
      // The bytes are checked besides the status, since a tool may exit with 0 and print nothing
      // usable.
      if (!captured || captured->exit_status != 0 || !is_jpeg(captured->output)) continue;
      RemoteFsHead head;
      head.total_size = captured->output.size();
      head.bytes_b64 = base64_encode(std::string_view(captured->output));
      head.truncated = false;
      return head;
    }
    // A cancel also makes the last candidate fail, so it is ruled out before the tools are
    // reported as missing.
    if (stop.stop_requested()) return std::unexpected(RemoteFsError::cancelled());
    return std::unexpected(RemoteFsError::remote(transfer_texts::kNoThumbnailTool));
  });
}

}  // namespace orvane::remote_fs
