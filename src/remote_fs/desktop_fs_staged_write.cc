#include "remote_fs/desktop_fs_staged_write.h"

#include <algorithm>

#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/desktop_fs_texts.h"
#include "remote_fs/remote_replace.h"

namespace orvane::remote_fs {

namespace dt = desktop_fs_texts;

std::expected<uint64_t, DesktopError> write_remote_file_staged(SftpClient& sftp, const std::string& target,
                                                                const ContentSource& source,
                                                                const StagedWriteTexts& texts) {
  auto found = replace_destination(sftp, target);
  if (!found) return std::unexpected(desktop_fs_error_text(found.error()));
  if (!*found) return std::unexpected(DesktopError::message(dt::kNotRegularFile));
  const ReplaceDestination* dest = &**found;
  const std::string temp = hidden_temporary_beside(dest->path, ".tmp");

  sftp::Attrs attrs;
  attrs.permissions = dest->permissions;
  auto handle = sftp.open_file(temp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, attrs);
  if (!handle) return std::unexpected(desktop_fs_error_text(handle.error()));

  // Every failure from here on takes the temporary file away again.
  auto abandon = [&](const char* literal, const std::string& cause, bool handle_open) {
    if (handle_open) (void)sftp.close(*handle);
    (void)sftp.remove(temp);
    return std::unexpected(DesktopError::message(literal + cause));
  };

  uint64_t offset = 0;
  const size_t chunk = std::max<uint32_t>(sftp.write_chunk(), 1);
  for (;;) {
    auto piece = source();
    if (!piece) return abandon(texts.write_failed, piece.error(), true);
    if (piece->empty()) break;
    for (size_t done = 0; done < piece->size();) {
      const std::string_view part = piece->substr(done, chunk);
      if (auto w = sftp.write(*handle, offset, part); !w) return abandon(texts.write_failed, w.error().text, true);
      offset += part.size();
      done += part.size();
    }
  }
  if (auto f = flush_remote_file(sftp, *handle); !f) return abandon(texts.flush_failed, f.error().text, true);
  if (auto c = sftp.close(*handle); !c) return abandon(texts.close_failed, c.error().text, false);
  // The server's umask may have narrowed the bits asked for at OPEN.
  if (dest->permissions) {
    sftp::Attrs exact;
    exact.permissions = dest->permissions;
    (void)sftp.setstat(temp, exact);
  }
  if (auto r = replace_remote_file(sftp, temp, dest->path, dest->exists); !r) {
    return abandon(dt::kReplaceFailed, r.error().text, false);
  }
  return offset;
}

}  // namespace orvane::remote_fs
