/*
 * Streams content from a source into a remote file and turns a failure at any step into the
 * command's error text. The destination is settled first, then write_remote_file drives the write
 * and calls back for the content. When it fails with a temporary file left over, a separate
 * removal is tried before the error is returned. `session` and its client must stay alive
 * throughout.
 */
#include "remote_fs/desktop_fs_staged_write.h"

#include <algorithm>

#include <fmt/format.h>

#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/desktop_fs_texts.h"
#include "remote_fs/left_temporary.h"
#include "remote_fs/remote_write.h"
#include "remote_fs/texts.h"

namespace orvane::remote_fs {

namespace dt = desktop_fs_texts;

namespace {

// The error of a failed staged write by its step.
DesktopError staged_step_error(const RemoteWriteError& e, const std::string& target, const StagedWriteTexts& texts) {
  const std::string cause = target + ": " + e.cause.text;
  switch (e.step) {
    case RemoteWriteError::Step::kOpen:
      return desktop_fs_error_text(target, e.cause);
    case RemoteWriteError::Step::kContent:
      // The content callback has already put the step text and, for a refused write, the target
      // into this cause; adding `cause` would repeat them.
      return DesktopError::message(e.cause.text);
    case RemoteWriteError::Step::kFlush:
      return DesktopError::message(texts.flush_failed + cause);
    case RemoteWriteError::Step::kClose:
      return DesktopError::message(texts.close_failed + cause);
    case RemoteWriteError::Step::kReplace:
      // The replace step takes the message after the switch.
      break;
  }
  return DesktopError::message(dt::kReplaceFailed + cause);
}

}  // namespace

std::expected<uint64_t, DesktopError> write_remote_file_staged(SftpSessionContext& session, const std::string& target,
                                                                const ContentSource& source,
                                                                const StagedWriteTexts& texts,
                                                                const RemoteConfig& cfg, std::stop_token stop) {
  SftpClient& sftp = *session.sftp;
  auto found = replace_destination(sftp, target);
  if (!found) return std::unexpected(desktop_fs_error_text(target, found.error()));
  // The lookup worked but gave no destination: the target is not a regular file, so nothing has
  // been written yet.
  if (!*found) return std::unexpected(DesktopError::message(dt::kNotRegularFile));

  auto content = [&](SftpClient& s, const std::string& handle) -> std::expected<uint64_t, std::string> {
    uint64_t offset = 0;
    // At least one byte per request: with a chunk of 0, `done` would never move and the loop would
    // not end.
    const size_t chunk = std::max<uint32_t>(s.write_chunk(), 1);
    for (;;) {
      auto piece = source();
      if (!piece) return std::unexpected(texts.write_failed + piece.error());
      // An empty piece ends the content, so a source must not return one in the middle.
      if (piece->empty()) return offset;
      // A piece of 70000 bytes with a chunk of 32768 goes out as 32768, 32768 and 4464 bytes. The
      // piece is a view, so its bytes must stay valid until the next call of the source.
      for (size_t done = 0; done < piece->size();) {
        const std::string_view part = piece->substr(done, chunk);
        if (auto w = s.write(handle, offset, part); !w) {
          // A refusal names the write that was refused (a full disk).
          const std::string why = w.error().status
                                      ? fmt::format(remote_fs::texts::kWriteRefusedAt, offset, w.error().text)
                                      : w.error().text;
          return std::unexpected(texts.write_failed + target + ": " + why);
        }
        // `offset` runs on over all pieces as the position in the file, while `done` starts again
        // at 0 for each piece.
        offset += part.size();
        done += part.size();
      }
    }
  };
  auto written = write_remote_file(sftp, **found, ".tmp", content);
  if (written) return *written;
  const RemoteWriteError& e = written.error();
  // Left only when the write's client could no longer remove it (a time-out,
  // a failed channel or link, a stop); left there, it would stay for good,
  // so the error names it when even that removal fails.
  const bool left =
      e.temporary_left && !remove_left_temporary(session, cfg, *e.temporary_left, stop.stop_requested());
  const DesktopError error = staged_step_error(e, target, texts);
  // The leftover is gone or there was none, so the write's own failure is the whole story.
  if (!left) return std::unexpected(error);
  return std::unexpected(error.followed_by(remote_fs::texts::kTemporaryLeftAt + *e.temporary_left));
}

}  // namespace orvane::remote_fs
