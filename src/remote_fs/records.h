#pragma once
// The records the remote_fs commands exchange with the front end and the one
// error type of every remote_fs operation. Plain values: built by the backend
// operations and jobs, cached as they are, rendered to compact JSON with every
// key present in declaration order (null for an absent optional).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace orvane::remote_fs {

enum class RemoteFsKind { File, Dir, Symlink, Other };

// "file", "dir", "symlink", "other".
std::string_view kind_name(RemoteFsKind kind);

// The kind of an entry from its SFTP permissions attribute (absent: Other).
RemoteFsKind remote_fs_entry_kind(std::optional<uint32_t> permissions);

struct RemoteFsEntry {
  std::string name;
  RemoteFsKind kind = RemoteFsKind::Other;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;
  std::optional<std::string> symlink_target;

  bool operator==(const RemoteFsEntry&) const = default;
};

struct RemoteFsHead {
  std::string bytes_b64;
  bool truncated = false;
  uint64_t total_size = 0;

  bool operator==(const RemoteFsHead&) const = default;
};

enum class RemoteFsProgressState { Started, Progress, Done, Error, Cancelled };

// "started", "progress", "done", "error", "cancelled".
std::string_view progress_state_name(RemoteFsProgressState state);

struct RemoteFsProgress {
  uint64_t task_id = 0;
  RemoteFsProgressState state = RemoteFsProgressState::Started;
  std::optional<std::string> current_path;
  uint32_t files_done = 0;
  uint32_t files_total = 0;
  std::optional<std::string> message;

  bool operator==(const RemoteFsProgress&) const = default;
};

enum class RemoteFsErrorKind { Cancelled, NotFound, PermissionDenied, InvalidPath, Remote, Transfer };

// The error of every remote_fs operation. It leaves the program only as its
// display text (display()).
class RemoteFsError {
 public:
  static RemoteFsError cancelled() { return {RemoteFsErrorKind::Cancelled, {}}; }
  static RemoteFsError not_found(std::string p) { return {RemoteFsErrorKind::NotFound, std::move(p)}; }
  static RemoteFsError permission_denied(std::string p) {
    return {RemoteFsErrorKind::PermissionDenied, std::move(p)};
  }
  static RemoteFsError invalid_path(std::string p) { return {RemoteFsErrorKind::InvalidPath, std::move(p)}; }
  static RemoteFsError remote(std::string p) { return {RemoteFsErrorKind::Remote, std::move(p)}; }
  static RemoteFsError transfer(std::string p) { return {RemoteFsErrorKind::Transfer, std::move(p)}; }

  RemoteFsErrorKind kind() const { return kind_; }
  // The same error with `more` after its payload.
  RemoteFsError followed_by(std::string_view more) const { return {kind_, payload_ + std::string(more)}; }
  // Empty for Cancelled.
  const std::string& payload() const { return payload_; }
  // "操作已取消", or the kind's label followed by the payload.
  std::string display() const;

  bool operator==(const RemoteFsError&) const = default;

 private:
  RemoteFsError(RemoteFsErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  RemoteFsErrorKind kind_;
  std::string payload_;
};

// NotFound when the SFTP client's error text holds "No such file" or
// "not found", else PermissionDenied when it holds "Permission denied", else
// Remote; the payload is the whole text. Case-sensitive substring tests.
RemoteFsError classify_remote_error(std::string_view sftp_error_text);
// The same for a request on `path`: classified by the error's text alone
// (never by the path's own words), with "<path>: <text>" as the payload.
RemoteFsError classify_remote_error_at(std::string_view path, std::string_view sftp_error_text);

Json to_json(const RemoteFsEntry& entry);
Json to_json(const std::vector<RemoteFsEntry>& entries);
Json to_json(const RemoteFsHead& head);
Json to_json(const RemoteFsProgress& progress);

}  // namespace orvane::remote_fs
