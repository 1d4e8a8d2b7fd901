#pragma once
// The records of the desktop_fs commands: the requests read from the `req`
// argument and the replies written as compact JSON with every key present in
// declaration order (null for an absent value).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/remote_config.h"
#include "util/json.h"

namespace orvane::remote_fs {

// `cfg` of a request. Its decoding errors name what was wrong but never the
// value found, which may be a password or a key path.
struct RequestConfig {
  RemoteConfig value;
  static std::expected<RequestConfig, std::string> from_json_value(const Json& v);
};

struct DesktopFsRequest {
  RequestConfig cfg;
  std::string path;
  static std::expected<DesktopFsRequest, std::string> from_json_value(const Json& v);
};

struct DesktopFsWriteRequest {
  RequestConfig cfg;
  std::string path;
  std::string content;
  static std::expected<DesktopFsWriteRequest, std::string> from_json_value(const Json& v);
};

struct DesktopFsMoveRequest {
  RequestConfig cfg;
  std::string from_path;
  std::string to_path;
  static std::expected<DesktopFsMoveRequest, std::string> from_json_value(const Json& v);
};

struct DesktopFsUploadRequest {
  RequestConfig cfg;
  std::string local_path;
  std::string remote_dir;
  std::optional<std::string> remote_name;
  static std::expected<DesktopFsUploadRequest, std::string> from_json_value(const Json& v);
};

struct DesktopFsEntry {
  std::string name;
  std::string path;
  std::string kind;  // "directory", "file", "symlink", "other"
  uint64_t size = 0;
  std::optional<uint64_t> modified;
  std::optional<uint32_t> permissions;
};

struct DesktopFsListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<DesktopFsEntry> entries;
};

struct DesktopFsTextFile {
  std::string path;
  std::string content;
  uint64_t size = 0;
  bool truncated = false;
};

Json to_json(const DesktopFsEntry& entry);
Json to_json(const DesktopFsListing& listing);
Json to_json(const DesktopFsTextFile& file);

// True when `a` sorts before `b`: directories first, then names lower-cased,
// compared as UTF-8 bytes. Use with a stable sort.
bool compare_fs_entries(const DesktopFsEntry& a, const DesktopFsEntry& b);

}  // namespace orvane::remote_fs
