#include "remote_fs/read_ops.h"

#include <algorithm>
#include <deque>

#include "remote_fs/scheduler.h"
#include "remote_fs/texts.h"
#include "remote_fs/transfer_names.h"
#include "util/base64.h"

namespace orvane::remote_fs {
namespace {

// Pipelined READ requests of a head read, and READLINK requests of a listing.
constexpr size_t kReadWindow = 16;
constexpr size_t kReadlinkWindow = 64;

// The common frame: open the session, run `body` on it, close politely on
// success; all raced against `token`.
template <class Body>
auto with_session(const RemoteConfig& cfg, const CancelToken& token, const SftpSessionOptions& options, Body&& body)
    -> decltype(body(std::declval<SftpSessionContext&>())) {
  return race_against_token(token, [&](std::stop_token stop) -> decltype(body(std::declval<SftpSessionContext&>())) {
    auto session = open_sftp_session(cfg, stop, options);
    if (!session) return std::unexpected(session_failure(session.error()));
    auto r = body(*session);
    if (r) session->sftp->close_session();
    return r;
  });
}

uint32_t file_type(const sftp::Attrs& a) { return a.permissions ? (*a.permissions & 0xF000u) : 0; }

}  // namespace

RemoteFsError session_failure(const DesktopError& e) { return RemoteFsError::transfer(display_desktop_error(e)); }

RemoteFsError request_failure(std::string_view path, const SftpError& e) {
  return classify_remote_error_at(path, e.text);
}

std::string resolve_remote_path(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) {
    std::string out(home);
    if (!out.ends_with('/')) out += '/';
    out += path.substr(2);
    return out;
  }
  return std::string(path);
}

std::string stat_entry_name(std::string_view resolved) {
  std::string_view last;
  bool found = false;
  size_t start = 0;
  while (start <= resolved.size()) {
    size_t end = resolved.find('/', start);
    if (end == std::string_view::npos) end = resolved.size();
    std::string_view part = resolved.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      found = true;
    }
    start = end + 1;
  }
  if (!found || last == "..") return std::string(resolved);
  return std::string(last);
}

std::string join_remote_child(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (dir.empty() || !dir.ends_with('/')) out += '/';
  out += name;
  return out;
}

namespace {

RemoteFsEntry entry_without_target(std::string name, const sftp::Attrs& attrs) {
  RemoteFsEntry e;
  e.name = std::move(name);
  e.kind = remote_fs_entry_kind(attrs.permissions);
  e.size = attrs.size.value_or(0);
  e.mtime = static_cast<int64_t>(attrs.mtime.value_or(0));
  e.mode = attrs.permissions.value_or(0);
  return e;
}

std::optional<std::string> first_name(const SftpResult<std::vector<sftp::Name>>& r) {
  if (!r || r->empty()) return std::nullopt;
  return r->front().filename;
}

}  // namespace

RemoteFsEntry remote_fs_entry_from_attrs(SftpClient& sftp, std::string name, std::string_view full_path,
                                         const sftp::Attrs& attrs) {
  RemoteFsEntry e = entry_without_target(std::move(name), attrs);
  if (e.kind == RemoteFsKind::Symlink) e.symlink_target = first_name(sftp.readlink(full_path));
  return e;
}

std::expected<RemoteFsEntry, RemoteFsError> sftp_stat(RemoteConfig cfg, std::string path, CancelToken token,
                                                      SftpSessionOptions options) {
  return with_session(cfg, token, options, [&](SftpSessionContext& s) -> std::expected<RemoteFsEntry, RemoteFsError> {
    const std::string resolved = resolve_remote_path(path, s.home);
    auto attrs = s.sftp->stat(resolved);
    if (!attrs) return std::unexpected(request_failure(resolved, attrs.error()));
    // STAT follows links, so the kind is never "symlink" and no READLINK goes out.
    return remote_fs_entry_from_attrs(*s.sftp, stat_entry_name(resolved), resolved, *attrs);
  });
}

std::expected<std::vector<RemoteFsEntry>, RemoteFsError> sftp_list_dir(RemoteConfig cfg, std::string path,
                                                                      CancelToken token,
                                                                      SftpSessionOptions options) {
  using Result = std::expected<std::vector<RemoteFsEntry>, RemoteFsError>;
  return with_session(cfg, token, options, [&](SftpSessionContext& s) -> Result {
    const std::string dir = resolve_remote_path(path, s.home);
    auto handle = s.sftp->opendir(dir);
    if (!handle) return std::unexpected(request_failure(dir, handle.error()));

    // The READLINKs of a batch's links go out while the next READDIR is in
    // flight, so they ride along with the folder's own round trips instead
    // of adding a train of their own after the last batch.
    struct LinkRead {
      size_t batch;
      size_t index;
      uint32_t id;
    };
    std::vector<std::vector<sftp::Name>> batches;
    std::vector<std::vector<std::optional<std::string>>> targets;  // per batch, per name
    std::deque<LinkRead> link_reads;                                // in flight, oldest first
    // A failed READLINK leaves its target null; only a broken stream fails.
    const auto collect_oldest = [&]() -> SftpResult<void> {
      const LinkRead r = link_reads.front();
      link_reads.pop_front();
      auto names = s.sftp->await_names(r.id);
      if (!names && s.sftp->broken()) return std::unexpected(names.error());
      targets[r.batch][r.index] = first_name(names);
      return {};
    };
    auto pending = s.sftp->send_readdir(*handle);
    if (!pending) return std::unexpected(request_failure(dir, pending.error()));
    for (;;) {
      if (token.cancelled()) return std::unexpected(RemoteFsError::cancelled());
      auto batch = s.sftp->await_readdir(*pending);
      if (!batch) return std::unexpected(request_failure(dir, batch.error()));
      if (!*batch) break;
      pending = s.sftp->send_readdir(*handle);
      if (!pending) return std::unexpected(request_failure(dir, pending.error()));
      const size_t b = batches.size();
      batches.push_back(std::move(**batch));
      targets.emplace_back(batches[b].size());
      for (size_t i = 0; i < batches[b].size(); ++i) {
        const sftp::Name& n = batches[b][i];
        // Also what no folder can hold ("a/b", "/etc", "", a NUL): a broken
        // or hostile server's name must not make an entry outside the folder.
        if (!is_plain_local_name(n.filename)) continue;
        if (remote_fs_entry_kind(n.attrs.permissions) != RemoteFsKind::Symlink) continue;
        if (link_reads.size() >= kReadlinkWindow) {
          if (auto ok = collect_oldest(); !ok) return std::unexpected(request_failure(dir, ok.error()));
        }
        auto id = s.sftp->send_readlink(join_remote_child(dir, n.filename));
        if (!id) return std::unexpected(request_failure(dir, id.error()));
        link_reads.push_back({b, i, *id});
      }
    }
    // The last targets. A stream that breaks now leaves them null, as a
    // failed READLINK would, and the folder's handle goes with the session.
    bool stream_ok = true;
    while (stream_ok && !link_reads.empty()) stream_ok = collect_oldest().has_value();
    if (!stream_ok && token.cancelled()) return std::unexpected(RemoteFsError::cancelled());
    if (stream_ok) {
      if (auto closed = s.sftp->close(*handle); !closed) return std::unexpected(request_failure(dir, closed.error()));
    }

    // The newest batch comes first; names keep the server's order inside one.
    std::vector<RemoteFsEntry> entries;
    for (size_t b = batches.size(); b-- > 0;) {
      for (size_t i = 0; i < batches[b].size(); ++i) {
        sftp::Name& n = batches[b][i];
        if (!is_plain_local_name(n.filename)) continue;
        RemoteFsEntry e = entry_without_target(std::move(n.filename), n.attrs);
        if (e.kind == RemoteFsKind::Symlink) e.symlink_target = std::move(targets[b][i]);
        entries.push_back(std::move(e));
      }
    }
    return entries;
  });
}

std::expected<RemoteFsHead, RemoteFsError> sftp_read_head(RemoteConfig cfg, std::string path, uint32_t max_bytes,
                                                          CancelToken token, SftpSessionOptions options) {
  const uint64_t cap = std::min(max_bytes, kMaxHeadBytes);
  return with_session(cfg, token, options, [&](SftpSessionContext& s) -> std::expected<RemoteFsHead, RemoteFsError> {
    const std::string resolved = resolve_remote_path(path, s.home);
    auto attrs = s.sftp->stat(resolved);
    if (!attrs) return std::unexpected(request_failure(resolved, attrs.error()));
    // Opening a FIFO or a device would leave the server waiting for a writer
    // or the device; a directory is left to the server to refuse.
    const uint32_t type = file_type(*attrs);
    if (type != 0x8000u && type != 0x4000u) {
      return std::unexpected(classify_remote_error_at(resolved, texts::kNotRegularFile));
    }
    const uint64_t total_size = attrs->size.value_or(0);
    const uint64_t want = std::min(cap, total_size);

    auto handle = s.sftp->open_file(resolved, sftp::kOpenRead);
    if (!handle) return std::unexpected(request_failure(resolved, handle.error()));
    auto bytes = s.sftp->read_prefix(*handle, want + 1, total_size, kReadWindow);
    if (!bytes) return std::unexpected(request_failure(resolved, bytes.error()));
    (void)s.sftp->close(*handle);

    const bool more = bytes->size() > want;
    if (more) bytes->resize(want);
    RemoteFsHead head;
    head.truncated = more || total_size > want;
    head.total_size = total_size;
    head.bytes_b64 = base64_encode(std::string_view(*bytes));
    return head;
  });
}

}  // namespace orvane::remote_fs
