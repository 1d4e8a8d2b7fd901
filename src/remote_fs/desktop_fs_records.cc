/*
 * Converts between JSON and the records of the commands. On the way in, a request decodes its
 * fields through a schema, and a failure comes back as a text instead of a record. On the way out,
 * the to_json overloads build the replies field by field, the listing using the one for entries.
 * The order in which a listing shows its entries is also decided here, but the sorting is done by
 * the caller.
 */
#include "remote_fs/desktop_fs_records.h"

#include "util/json_decode.h"
#include "util/utf8.h"

namespace orvane::remote_fs {
namespace {

// An absent value is written as null, so its key stays in the reply.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::expected<RequestConfig, std::string> RequestConfig::from_json_value(const Json& v) {
  auto cfg = RemoteConfig::from_json_value(v);
  // The cleaning must happen before the error leaves this method; cfg.error() passed on as it is
  // could carry the value found.
  if (!cfg) return std::unexpected(without_found_value(cfg.error()));
  return RequestConfig{std::move(*cfg)};
}

std::expected<DesktopFsRequest, std::string> DesktopFsRequest::from_json_value(const Json& v) {
  // The schema is built once, on the first call, by the lambda run in place. Initialising a local
  // static is thread-safe, so pool tasks may arrive here together; later calls only decode.
  static const auto schema = [] {
    RecordSchema<DesktopFsRequest> s("DesktopFsRequest");
    s.required("cfg", &DesktopFsRequest::cfg).required("path", &DesktopFsRequest::path);
    return s;
  }();
  return schema.decode(v);
}

std::expected<DesktopFsWriteRequest, std::string> DesktopFsWriteRequest::from_json_value(const Json& v) {
  static const auto schema = [] {
    RecordSchema<DesktopFsWriteRequest> s("DesktopFsWriteRequest");
    s.required("cfg", &DesktopFsWriteRequest::cfg)
        .required("path", &DesktopFsWriteRequest::path)
        .required("content", &DesktopFsWriteRequest::content);
    return s;
  }();
  return schema.decode(v);
}

std::expected<DesktopFsMoveRequest, std::string> DesktopFsMoveRequest::from_json_value(const Json& v) {
  static const auto schema = [] {
    RecordSchema<DesktopFsMoveRequest> s("DesktopFsMoveRequest");
    // The JSON keys are camel case and differ from the field names, so renaming a field must leave
    // these strings alone.
    s.required("cfg", &DesktopFsMoveRequest::cfg)
        .required("fromPath", &DesktopFsMoveRequest::from_path)
        .required("toPath", &DesktopFsMoveRequest::to_path);
    return s;
  }();
  return schema.decode(v);
}

std::expected<DesktopFsUploadRequest, std::string> DesktopFsUploadRequest::from_json_value(const Json& v) {
  static const auto schema = [] {
    RecordSchema<DesktopFsUploadRequest> s("DesktopFsUploadRequest");
    // remoteName is the one key a request may leave out; the field is then an empty optional,
    // distinct from an empty name.
    s.required("cfg", &DesktopFsUploadRequest::cfg)
        .required("localPath", &DesktopFsUploadRequest::local_path)
        .required("remoteDir", &DesktopFsUploadRequest::remote_dir)
        .optional("remoteName", &DesktopFsUploadRequest::remote_name);
    return s;
  }();
  return schema.decode(v);
}

Json to_json(const DesktopFsEntry& entry) {
  // Assign the keys in the order of the struct's fields, the order the replies are described to
  // have.
  Json j = Json::object();
  j["name"] = entry.name;
  j["path"] = entry.path;
  j["kind"] = entry.kind;
  j["size"] = entry.size;
  j["modified"] = optional_json(entry.modified);
  j["permissions"] = optional_json(entry.permissions);
  return j;
}

Json to_json(const DesktopFsListing& listing) {
  Json j = Json::object();
  j["path"] = listing.path;
  // A listing of "/" has no parent and gives null here.
  j["parent"] = optional_json(listing.parent);
  Json entries = Json::array();
  // The order is kept as given; desktop_fs_list has sorted the entries already.
  for (const auto& e : listing.entries) entries.push_back(to_json(e));
  j["entries"] = std::move(entries);
  return j;
}

Json to_json(const DesktopFsTextFile& file) {
  Json j = Json::object();
  j["path"] = file.path;
  j["content"] = file.content;
  j["size"] = file.size;
  // desktop_fs_read_text sets this to false, as it refuses a file over the limit instead of
  // cutting it.
  j["truncated"] = file.truncated;
  return j;
}

bool compare_fs_entries(const DesktopFsEntry& a, const DesktopFsEntry& b) {
  const bool a_dir = a.kind == "directory";
  const bool b_dir = b.kind == "directory";
  // A folder "src" comes before a file "a.txt". A link counts as a non-directory whatever it
  // points to. Names that differ only in case, like "Readme" and "readme", compare as equal, which
  // is why the sort must be stable.
  if (a_dir != b_dir) return a_dir;
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  return utf8_lower(a.name) < utf8_lower(b.name);
}

}  // namespace orvane::remote_fs
