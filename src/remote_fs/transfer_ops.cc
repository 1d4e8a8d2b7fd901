#include "remote_fs/transfer_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <system_error>

#include "launch/downloads_names.h"
#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/left_temporary.h"
#include "remote_fs/read_ops.h"
#include "remote_fs/remote_replace.h"
#include "remote_fs/remote_write.h"
#include "remote_fs/scheduler.h"
#include "remote_fs/texts.h"
#include "remote_fs/transfer_names.h"
#include "remote_fs/transfer_stream.h"
#include "remote_fs/transfer_texts.h"
#include "util/unique_fd.h"

namespace orvane::remote_fs {
namespace {

namespace fs = std::filesystem;
namespace tt = transfer_texts;

constexpr uint32_t kRegularFile = 0x8000;
// Files from this size on are read through further channels as well: opening
// one costs a few round trips, which a file this large repays (one channel
// alone carries about 1 MiB per round trip).
constexpr uint64_t kExtraLanesMinBytes = 8u << 20;
// Two channels more: one carries about 1 MiB per round trip (some 45 MiB/s
// at 22 ms); through such a link a 256 MiB download measured 68 MiB/s on two
// channels and 86 on three.
constexpr size_t kExtraLanes = 2;

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::unexpected<RemoteFsError> transfer_error(const char* prefix, std::string_view cause) {
  return std::unexpected(RemoteFsError::transfer(prefix + std::string(cause)));
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_text(n < 0 ? errno : ENOSPC));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file an upload replaces (replace_destination), as a job's error: only
// an existing regular file is replaced.
std::expected<ReplaceDestination, RemoteFsError> upload_destination(SftpClient& sftp, const std::string& target) {
  auto found = replace_destination(sftp, target);
  if (!found) return std::unexpected(request_failure(target, found.error()));
  if (!*found || ((*found)->exists && (*found)->file_type != kRegularFile)) {
    return std::unexpected(classify_remote_error_at(target, texts::kNotRegularFile));
  }
  return std::move(**found);
}

// The resolved path and the client of the job's session.
struct Opened {
  SftpClient& sftp;
  std::string resolved;
  std::string home;
};

std::expected<Opened, RemoteFsError> open_for(JobSession& session, const std::string& remote_path) {
  auto s = session.get();
  if (!s) return std::unexpected(s.error());
  return Opened{*(*s)->sftp, resolve_remote_path(remote_path, (*s)->home), (*s)->home};
}

}  // namespace

std::expected<SftpSessionContext*, RemoteFsError> JobSession::get() {
  if (session_) return &*session_;
  if (token_.cancelled()) return std::unexpected(RemoteFsError::cancelled());
  auto opened = open_sftp_session(cfg_, token_.stop_token(), options_);
  if (!opened) {
    if (token_.cancelled()) return std::unexpected(RemoteFsError::cancelled());
    return std::unexpected(session_failure(opened.error()));
  }
  session_ = std::move(*opened);
  return &*session_;
}

std::vector<SftpClient*> JobSession::extra_readers(size_t count) {
  while (session_ && !extra_reader_refused_ && extra_readers_.size() < count) {
    auto client = SftpClient::open(session_->conn, options_.response_timeout);
    if (!client) {
      extra_reader_refused_ = true;
      break;
    }
    (*client)->set_response_timeout(options_.response_timeout);
    extra_readers_.push_back(std::move(*client));
  }
  std::vector<SftpClient*> out;
  for (size_t i = 0; i < extra_readers_.size() && i < count; ++i) out.push_back(extra_readers_[i].get());
  return out;
}

void JobSession::close() {
  for (auto& reader : extra_readers_) reader->close_session();
  if (session_ && session_->sftp) session_->sftp->close_session();
}

bool JobSession::remove_left_temporary(const std::string& path) {
  return session_ && remote_fs::remove_left_temporary(*session_, cfg_, path, token_.cancelled(), options_);
}

std::expected<fs::path, RemoteFsError> sftp_download_file(JobSession& session, const std::string& remote_path,
                                                         const fs::path& local_dir, const std::string& name) {
  // The name is used as it stands, so it must name an entry of the folder.
  if (!is_plain_local_name(name)) return std::unexpected(RemoteFsError::invalid_path(remote_path));
  return race_against_token(session.token(), [&](std::stop_token) -> std::expected<fs::path, RemoteFsError> {
    auto o = open_for(session, remote_path);
    if (!o) return std::unexpected(o.error());
    SftpClient& sftp = o->sftp;
    // Only regular files: opening a FIFO or a device would leave the server
    // waiting, and a directory has no bytes to copy.
    auto st = sftp.stat(o->resolved);
    if (!st) return std::unexpected(request_failure(o->resolved, st.error()));
    if (file_type_bits(*st) != kRegularFile) {
      return std::unexpected(classify_remote_error_at(o->resolved, texts::kNotRegularFile));
    }
    auto handle = sftp.open_file(o->resolved, sftp::kOpenRead);
    if (!handle) return std::unexpected(request_failure(o->resolved, handle.error()));
    // The file open on each channel the download reads through, closed on
    // every one at the end. Not after a reply on one of them timed out: the
    // server has then been silent that long on this connection, and each
    // close would wait as long again for nothing (a failed item ends the
    // job, whose channels take their handles with them).
    struct OpenLane {
      SftpClient* sftp;
      std::string handle;
    };
    struct CloseLanes {
      std::vector<OpenLane> lanes;
      ~CloseLanes() {
        if (std::ranges::any_of(lanes, [](const OpenLane& l) { return l.sftp->timed_out(); })) return;
        for (auto& l : lanes) (void)l.sftp->close(l.handle);
      }
    } opened;
    opened.lanes.push_back({&sftp, std::move(*handle)});

    const fs::path dir = local_dir.empty() ? fs::path(".") : local_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return transfer_error(tt::kCreateLocalDirFailed, ec.message());
    // The remote name as it stands: this system's names hold any byte but
    // "/" and NUL, and the job has refused what is not one plain name.
    auto part = launch::create_download_part(dir, name, launch::DownloadName::kAsGiven);
    if (!part) return transfer_error(tt::kWriteLocalFailed, part.error().error.message());
    // From here on a failure takes the temporary file away again: the final
    // name only ever holds a complete file.
    struct RemovePart {
      const fs::path& path;
      bool keep = false;
      ~RemovePart() {
        if (!keep) ::unlink(path.c_str());
      }
    } remove_part{part->part};

    // A large file is read through further channels too, each that the
    // server gives and opens the file on; otherwise through the first alone.
    if (st->size.value_or(0) >= kExtraLanesMinBytes) {
      for (SftpClient* reader : session.extra_readers(kExtraLanes)) {
        if (auto h = reader->open_file(o->resolved, sftp::kOpenRead)) opened.lanes.push_back({reader, std::move(*h)});
      }
    }
    std::vector<ReadLane> lanes;
    for (const auto& l : opened.lanes) lanes.push_back({l.sftp, l.handle});

    const int fd = part->fd.get();
    auto copied = stream_download(lanes, st->size.value_or(0),
                                  [fd](std::string_view piece) { return write_all(fd, piece); });
    if (!copied) {
      if (copied.error().step == StreamError::Step::kLocalWrite) {
        return transfer_error(tt::kWriteLocalFailed, copied.error().text);
      }
      return std::unexpected(classify_remote_error_at(o->resolved, copied.error().text));
    }
    if (::fsync(fd) != 0) return transfer_error(tt::kWriteLocalFailed, os_text(errno));
    part->fd.reset();  // everything is on disk already (fsync)
    auto final_path = launch::commit_download_part(*part);
    if (!final_path) return transfer_error(tt::kWriteLocalFailed, final_path.error().message());
    remove_part.keep = true;
    return *final_path;
  });
}

namespace {

// The error of a failed remote write by its step.
RemoteFsError upload_step_error(const RemoteWriteError& e, const std::string& target) {
  switch (e.step) {
    case RemoteWriteError::Step::kOpen:
      return request_failure(target, e.cause);
    case RemoteWriteError::Step::kContent:
      return RemoteFsError::transfer(e.cause.text);
    case RemoteWriteError::Step::kFlush:
      return transfer_error(tt::kSftpFlushFailed, target + ": " + e.cause.text).error();
    case RemoteWriteError::Step::kClose:
      return transfer_error(tt::kSftpCloseFailed, target + ": " + e.cause.text).error();
    case RemoteWriteError::Step::kReplace:
      break;
  }
  return transfer_error(tt::kReplaceFailed, target + ": " + e.cause.text).error();
}

}  // namespace

std::expected<void, RemoteFsError> sftp_upload_file(JobSession& session, const std::string& local_path,
                                                    const std::string& remote_path) {
  // The local file first, before any connection: a missing file never
  // contacts the host. O_NONBLOCK so that a FIFO cannot block the open.
  UniqueFd fd(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return transfer_error(tt::kReadLocalFailed, os_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return transfer_error(tt::kReadLocalFailed, os_text(errno));
  if (!S_ISREG(st.st_mode)) return transfer_error(tt::kReadLocalFailed, tt::kLocalNotRegular);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  return race_against_token(session.token(), [&](std::stop_token) -> std::expected<void, RemoteFsError> {
    auto o = open_for(session, remote_path);
    if (!o) return std::unexpected(o.error());
    SftpClient& sftp = o->sftp;
    auto dest = upload_destination(sftp, o->resolved);
    if (!dest) return std::unexpected(dest.error());
    std::string buffer;
    auto source = [&](size_t max) -> std::expected<std::string_view, std::string> {
      buffer.resize(max);
      for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), max);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_text(errno));
        return std::string_view(buffer.data(), static_cast<size_t>(n));
      }
    };
    auto content = [&](SftpClient& s, const std::string& handle) -> std::expected<uint64_t, std::string> {
      auto written = stream_upload(s, handle, source);
      if (written) return *written;
      // The server's side names the target, whichever file (the target or
      // its hidden temporary) the write went to.
      const std::string remote = dest->path + ": " + written.error().text;
      switch (written.error().step) {
        case StreamError::Step::kLocalRead:
          return std::unexpected(tt::kReadLocalFailed + written.error().text);
        case StreamError::Step::kRemoteFlush:
          // The wait for the last WRITEs' answers: what failed there is the
          // upload's data, not a flush of it.
          return std::unexpected(tt::kSftpFlushFailed + dest->path + ": " + tt::kNotAllWritten +
                                 written.error().text);
        default:
          return std::unexpected(tt::kSftpWriteFailed + remote);
      }
    };
    auto written = write_remote_file(sftp, *dest, ".part", content);
    if (written) return {};
    const RemoteWriteError& e = written.error();
    // The write's own client could not remove its temporary file: it timed
    // out, its channel failed, or a cancel or a failed link ended the
    // connection. Left there, the file would stay beside the target for
    // good; a failed item ends the job, so the session is not needed after.
    // The error names the file when it stays.
    const bool left = e.temporary_left && !session.remove_left_temporary(*e.temporary_left);
    const RemoteFsError error = upload_step_error(e, dest->path);
    if (!left) return std::unexpected(error);
    return std::unexpected(error.followed_by(texts::kTemporaryLeftAt + *e.temporary_left));
  });
}

std::expected<void, RemoteFsError> sftp_remove_file(JobSession& session, const std::string& remote_path) {
  return race_against_token(session.token(), [&](std::stop_token) -> std::expected<void, RemoteFsError> {
    auto o = open_for(session, remote_path);
    if (!o) return std::unexpected(o.error());
    if (auto r = o->sftp.remove(o->resolved); !r) return std::unexpected(request_failure(o->resolved, r.error()));
    return {};
  });
}

std::expected<void, RemoteFsError> sftp_remove_dir(JobSession& session, const std::string& remote_path) {
  return race_against_token(session.token(), [&](std::stop_token) -> std::expected<void, RemoteFsError> {
    auto o = open_for(session, remote_path);
    if (!o) return std::unexpected(o.error());
    if (auto r = o->sftp.rmdir(o->resolved); !r) return std::unexpected(request_failure(o->resolved, r.error()));
    return {};
  });
}

namespace {

struct Child {
  std::string path;
  bool is_dir = false;
};

// The entries of a directory as the listing orders them (READDIR batches in
// reverse order of arrival, names in the server's order within a batch),
// "." and ".." left out, each with the kind READDIR gave it (a link is a
// link where the server does not follow it, as OpenSSH's does not).
std::expected<std::vector<Child>, RemoteFsError> list_children(SftpClient& sftp, const CancelToken& token,
                                                              const std::string& path, const std::string& home) {
  const std::string dir = resolve_remote_path(path, home);
  auto handle = sftp.opendir(dir);
  if (!handle) return std::unexpected(request_failure(dir, handle.error()));
  std::vector<std::vector<sftp::Name>> batches;
  for (;;) {
    if (token.cancelled()) return std::unexpected(RemoteFsError::cancelled());
    auto batch = sftp.readdir(*handle);
    if (!batch) return std::unexpected(request_failure(dir, batch.error()));
    if (!*batch) break;
    batches.push_back(std::move(**batch));
  }
  if (auto closed = sftp.close(*handle); !closed) return std::unexpected(request_failure(dir, closed.error()));
  std::vector<Child> out;
  for (auto b = batches.rbegin(); b != batches.rend(); ++b) {
    for (const auto& n : *b) {
      // Also what no folder can hold ("a/b", "/etc", "", a NUL): a hostile
      // server's name must never make a delete reach outside the folder.
      if (!is_plain_local_name(n.filename)) continue;
      out.push_back({join_remote_child(path, n.filename), is_directory(n.attrs)});
    }
  }
  return out;
}

std::unexpected<RemoteFsError> refused(const std::string& path) {
  return std::unexpected(RemoteFsError::invalid_path(tt::kDeleteRefused + path));
}

}  // namespace

std::expected<std::vector<DeleteItem>, RemoteFsError> collect_delete_items(JobSession& session,
                                                                         const std::vector<std::string>& paths) {
  using Result = std::expected<std::vector<DeleteItem>, RemoteFsError>;
  return race_against_token(session.token(), [&](std::stop_token) -> Result {
    auto s = session.get();
    if (!s) return std::unexpected(s.error());
    SftpClient& sftp = *(*s)->sftp;
    const std::string& home = (*s)->home;
    std::optional<std::string> real_home;
    std::vector<DeleteItem> items;
    for (const auto& path : paths) {
      const std::string resolved = resolve_remote_path(path, home);
      if (is_root_or_home(resolved, home)) return refused(path);
      auto attrs = sftp.lstat(resolved);
      if (!attrs) return std::unexpected(request_failure(resolved, attrs.error()));
      if (!is_directory(*attrs)) {
        items.push_back({path, false});
        continue;
      }
      // A directory whose real path is the root or the home (reached
      // through a linked parent, say) is refused as well.
      if (!real_home) {
        auto r = sftp.realpath(home);
        real_home = r && !r->empty() ? r->front().filename : home;
      }
      if (auto real = sftp.realpath(resolved); real && !real->empty()) {
        const std::string& rp = real->front().filename;
        if (rp == "/" || rp == *real_home) return refused(path);
      }
      // Depth first with an explicit stack: children before their folder.
      struct Frame {
        std::string path;
        std::vector<Child> children;
        size_t next = 0;
      };
      std::vector<Frame> stack;
      auto top = list_children(sftp, session.token(), path, home);
      if (!top) return std::unexpected(top.error());
      stack.push_back({path, std::move(*top)});
      while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.children.size()) {
          items.push_back({std::move(f.path), true});
          stack.pop_back();
          continue;
        }
        Child c = std::move(f.children[f.next++]);
        // READDIR's kinds are only what the server says: one that reports a
        // link with its target's attributes would lead the walk into a
        // linked folder and the delete outside the tree. Only what LSTAT
        // itself calls a folder is entered.
        if (c.is_dir) {
          const std::string child = resolve_remote_path(c.path, home);
          auto own = sftp.lstat(child);
          if (!own) return std::unexpected(request_failure(child, own.error()));
          c.is_dir = is_directory(*own);
        }
        if (!c.is_dir) {
          items.push_back({std::move(c.path), false});
          continue;
        }
        auto children = list_children(sftp, session.token(), c.path, home);
        if (!children) return std::unexpected(children.error());
        stack.push_back({std::move(c.path), std::move(*children)});
      }
    }
    return items;
  });
}

}  // namespace orvane::remote_fs
