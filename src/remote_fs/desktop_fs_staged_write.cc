#include "remote_fs/desktop_fs_staged_write.h"

#include <algorithm>

#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/desktop_fs_texts.h"
#include "remote_fs/left_temporary.h"
#include "remote_fs/remote_write.h"

namespace orvane::remote_fs {

namespace dt = desktop_fs_texts;

std::expected<uint64_t, DesktopError> write_remote_file_staged(SftpSessionContext& session, const std::string& target,
                                                                const ContentSource& source,
                                                                const StagedWriteTexts& texts,
                                                                const RemoteConfig& cfg, std::stop_token stop) {
  SftpClient& sftp = *session.sftp;
  auto found = replace_destination(sftp, target);
  if (!found) return std::unexpected(desktop_fs_error_text(found.error()));
  if (!*found) return std::unexpected(DesktopError::message(dt::kNotRegularFile));

  auto content = [&](SftpClient& s, const std::string& handle) -> std::expected<uint64_t, std::string> {
    uint64_t offset = 0;
    const size_t chunk = std::max<uint32_t>(s.write_chunk(), 1);
    for (;;) {
      auto piece = source();
      if (!piece) return std::unexpected(texts.write_failed + piece.error());
      if (piece->empty()) return offset;
      for (size_t done = 0; done < piece->size();) {
        const std::string_view part = piece->substr(done, chunk);
        if (auto w = s.write(handle, offset, part); !w) return std::unexpected(texts.write_failed + w.error().text);
        offset += part.size();
        done += part.size();
      }
    }
  };
  auto written = write_remote_file(sftp, **found, ".tmp", content);
  if (written) return *written;
  const RemoteWriteError& e = written.error();
  // Left only when the write's client could no longer remove it (a time-out,
  // a failed channel or link, a stop); left there, it would stay for good.
  if (e.temporary_left) remove_left_temporary(session, cfg, *e.temporary_left, stop.stop_requested());
  switch (e.step) {
    case RemoteWriteError::Step::kOpen:
      return std::unexpected(desktop_fs_error_text(e.cause));
    case RemoteWriteError::Step::kContent:
      return std::unexpected(DesktopError::message(e.cause.text));
    case RemoteWriteError::Step::kFlush:
      return std::unexpected(DesktopError::message(texts.flush_failed + e.cause.text));
    case RemoteWriteError::Step::kClose:
      return std::unexpected(DesktopError::message(texts.close_failed + e.cause.text));
    case RemoteWriteError::Step::kReplace:
      break;
  }
  return std::unexpected(DesktopError::message(dt::kReplaceFailed + e.cause.text));
}

}  // namespace orvane::remote_fs
