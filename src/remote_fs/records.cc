/*
 * Maps the remote_fs records and errors to the words, numbers and nulls the front end receives.
 * SFTP mode bits become an entry kind, and a server's error text becomes an error kind by
 * substring tests, with the path joined in only afterwards. The to_json overloads then render the
 * finished values, using the name functions for enums and one helper for optional texts. Nothing
 * here keeps state.
 */
#include "remote_fs/records.h"

#include "remote_fs/texts.h"

namespace orvane::remote_fs {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  if (!value) return Json(nullptr);
  return Json(*value);
}

}  // namespace

std::string_view kind_name(RemoteFsKind kind) {
  switch (kind) {
    case RemoteFsKind::File: return "file";
    case RemoteFsKind::Dir: return "dir";
    case RemoteFsKind::Symlink: return "symlink";
    case RemoteFsKind::Other: return "other";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets a compiler
  // that checks enum switches point out a new enumerator without a name.
  return "other";
}

// Only the top four of the 16 mode bits hold the file type, so the access bits are masked off:
// 0x81A4 (a file with mode 0644) gives 0x8000, File. A mode without type bits, such as 0x01A4,
// gives Other, as do devices, FIFOs and sockets.
RemoteFsKind remote_fs_entry_kind(std::optional<uint32_t> permissions) {
  if (!permissions) return RemoteFsKind::Other;
  switch (*permissions & 0xF000u) {
    case 0x4000u: return RemoteFsKind::Dir;
    case 0xA000u: return RemoteFsKind::Symlink;
    case 0x8000u: return RemoteFsKind::File;
    default: return RemoteFsKind::Other;
  }
}

std::string_view progress_state_name(RemoteFsProgressState state) {
  switch (state) {
    case RemoteFsProgressState::Started: return "started";
    case RemoteFsProgressState::Progress: return "progress";
    case RemoteFsProgressState::Done: return "done";
    case RemoteFsProgressState::Error: return "error";
    case RemoteFsProgressState::Cancelled: return "cancelled";
  }
  return "error";
}

std::string RemoteFsError::display() const {
  switch (kind_) {
    // The one kind shown without its payload, which cancelled() leaves empty.
    case RemoteFsErrorKind::Cancelled: return texts::kCancelled;
    case RemoteFsErrorKind::NotFound: return texts::kNotFoundPrefix + payload_;
    case RemoteFsErrorKind::PermissionDenied: return texts::kPermissionDeniedPrefix + payload_;
    case RemoteFsErrorKind::InvalidPath: return texts::kInvalidPathPrefix + payload_;
    case RemoteFsErrorKind::Remote: return texts::kRemotePrefix + payload_;
    case RemoteFsErrorKind::Transfer: return texts::kTransferPrefix + payload_;
  }
  return texts::kRemotePrefix + payload_;
}

RemoteFsError classify_remote_error(std::string_view text) {
  // Tested first, so a text holding both a not-found and a permission marker becomes NotFound.
  if (text.find(texts::kNoSuchFileMarker) != std::string_view::npos ||
      text.find(texts::kNotFoundMarker) != std::string_view::npos) {
    return RemoteFsError::not_found(std::string(text));
  }
  if (text.find(texts::kPermissionDeniedMarker) != std::string_view::npos) {
    return RemoteFsError::permission_denied(std::string(text));
  }
  return RemoteFsError::remote(std::string(text));
}

RemoteFsError classify_remote_error_at(std::string_view path, std::string_view text) {
  // Classifying before the path is joined matters: for "/srv/not found/a" with the text
  // "Permission denied", a test on the joined payload would give NotFound instead of
  // PermissionDenied.
  const RemoteFsError kind = classify_remote_error(text);
  std::string payload = std::string(path) + ": " + std::string(text);
  switch (kind.kind()) {
    case RemoteFsErrorKind::NotFound: return RemoteFsError::not_found(std::move(payload));
    case RemoteFsErrorKind::PermissionDenied: return RemoteFsError::permission_denied(std::move(payload));
    // classify_remote_error yields just three kinds, so this branch stands for Remote.
    default: return RemoteFsError::remote(std::move(payload));
  }
}

Json to_json(const RemoteFsEntry& entry) {
  Json j = Json::object();
  j["name"] = entry.name;
  j["kind"] = std::string(kind_name(entry.kind));
  j["size"] = entry.size;
  j["mtime"] = entry.mtime;
  // The whole permissions value as stored, type bits included, not just the access bits.
  j["mode"] = entry.mode;
  j["symlink_target"] = optional_text(entry.symlink_target);
  return j;
}

Json to_json(const std::vector<RemoteFsEntry>& entries) {
  // Starting from an explicit array makes an empty folder render as [] and not as null.
  Json j = Json::array();
  for (const auto& e : entries) j.push_back(to_json(e));
  return j;
}

Json to_json(const RemoteFsHead& head) {
  Json j = Json::object();
  j["bytes_b64"] = head.bytes_b64;
  j["truncated"] = head.truncated;
  j["total_size"] = head.total_size;
  return j;
}

Json to_json(const RemoteFsProgress& progress) {
  Json j = Json::object();
  j["task_id"] = progress.task_id;
  j["state"] = std::string(progress_state_name(progress.state));
  j["current_path"] = optional_text(progress.current_path);
  j["files_done"] = progress.files_done;
  j["files_total"] = progress.files_total;
  j["message"] = optional_text(progress.message);
  return j;
}

}  // namespace orvane::remote_fs
