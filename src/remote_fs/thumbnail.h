#pragma once
// Thumbnails of remote images and videos, made on the remote machine by the
// first of five common tools that is there (magick, convert, the service's
// own Python with Pillow, the system python3 with Pillow, ffmpeg), each run
// through "sh -c" on an exec channel; the first that prints a JPEG wins.
//
// Every value that reaches the remote shell is quoted: paths and scripts as
// single-quoted words, the install root inside double quotes with \ " $ and
// the backquote escaped, the whole candidate once more single-quoted for
// "sh -c". A file name with quotes, "$(...)", backquotes or line ends is
// therefore only ever a file name.
//
// make_remote_thumbnail blocks the calling thread (a read job's thread) and
// is raced against its cancel token: a cancel shuts the current connection
// down at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/remote_config.h"
#include "remote_fs/cancel.h"
#include "remote_fs/records.h"
#include "ssh/async_session.h"

namespace orvane::remote_fs {

// `max_dim` limited to 64..8192.
uint32_t thumbnail_size_limit(uint32_t max_dim);

// One POSIX single-quoted word: "'" + text with each ' written as '\'' + "'".
std::string single_quote_word(std::string_view text);

// For use between double quotes: \ → \\, " → \", $ → \$, ` → \`.
std::string quote_for_double_quotes(std::string_view text);

// The remote path as one shell word: "~" → "$HOME"; "~/rest" → "$HOME"/ and
// the single-quoted rest; anything else single-quoted whole.
std::string thumbnail_source_word(std::string_view remote_path);

// The service's Python: installRoot without trailing "/", then
// "/venv/bin/python", between double quotes ("~/" becomes "$HOME/").
std::string thumbnail_interpreter_word(std::string_view install_root);

// The Pillow script for the size limit `n`.
std::string thumbnail_python_script(uint32_t n);

// The five candidate commands, in the order they are tried.
std::vector<std::string> thumbnail_candidates(std::string_view install_root, std::string_view remote_path,
                                              uint32_t max_dim);

// "sh -c " + the candidate single-quoted + " 2>/dev/null".
std::string thumbnail_command_line(std::string_view candidate);

struct ThumbnailOptions {
  // Longest silence on a candidate's channel.
  std::chrono::milliseconds silence_timeout{60'000};
  // More standard output than this fails the candidate: no thumbnail is
  // that large, and a runaway tool must not fill the memory.
  size_t max_output_bytes = 32u << 20;
};

struct RemoteCapture {
  uint32_t exit_status = 0;  // 0 when none arrived
  std::string output;        // standard output
};

// Runs `command_line` on a new exec channel of `conn` and collects its
// standard output until the channel ends. Errors (a text): the channel's,
// "远端命令执行超时" after `silence_timeout` without any message, or output
// beyond `max_output_bytes`.
std::expected<RemoteCapture, std::string> exec_remote_capture(const ssh::AsyncSshHandle& conn,
                                                               std::string_view command_line,
                                                               const ThumbnailOptions& options = {});

// The thumbnail of `remote_path` as a JPEG no larger than the size limit of
// `max_dim`: a RemoteFsHead with the bytes, truncated false and total_size
// the byte count. Candidates share one connection while it lasts. When all
// five fail: Remote "远端缺少 magick / convert / ffmpeg，无法生成缩略图".
std::expected<RemoteFsHead, RemoteFsError> make_remote_thumbnail(RemoteConfig cfg, std::string remote_path,
                                                                 uint32_t max_dim, CancelToken token,
                                                                 ThumbnailOptions options = {});

}  // namespace orvane::remote_fs
