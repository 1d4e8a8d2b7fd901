/*
 * Maps the sync's records from and to JSON. Each from_json_value describes its record in a schema
 * that ties keys to members and marks them required or optional, then lets the schema decode the
 * value. The schemas are function-local statics: built on the first call, with initialization that
 * is thread-safe, and reused afterwards.
 */
#include "sync/ssh_host_records.h"

#include "util/json_decode.h"

namespace orvane::sync {

std::expected<DesktopSshProfile, std::string> DesktopSshProfile::from_json_value(const Json& v) {
  static const auto schema = RecordSchema<DesktopSshProfile>("DesktopSshProfile")
                                 .optional("name", &DesktopSshProfile::name)
                                 .optional("kind", &DesktopSshProfile::kind)
                                 .required("config", &DesktopSshProfile::config);
  return schema.decode(v);
}

std::expected<OrvaneSshHost, std::string> OrvaneSshHost::from_json_value(const Json& v) {
  // Only the id is required, since updates and checks address a machine by it; ssh_host_match_key
  // supplies defaults for the other three.
  static const auto schema = RecordSchema<OrvaneSshHost>("OrvaneSshHost")
                                 .required("id", &OrvaneSshHost::id)
                                 .optional("hostname", &OrvaneSshHost::hostname)
                                 .optional("username", &OrvaneSshHost::username)
                                 .optional("port", &OrvaneSshHost::port);
  return schema.decode(v);
}

std::expected<OrvaneSshHostStatus, std::string> OrvaneSshHostStatus::from_json_value(const Json& v) {
  // With every key optional, an empty object decodes too, and check_machine then counts the
  // machine as unreachable.
  static const auto schema = RecordSchema<OrvaneSshHostStatus>("OrvaneSshHostStatus")
                                 .optional("reachable", &OrvaneSshHostStatus::reachable)
                                 .optional("message", &OrvaneSshHostStatus::message)
                                 .optional("error", &OrvaneSshHostStatus::error);
  return schema.decode(v);
}

Json summary_to_json(const SshProfileSyncSummary& summary) {
  Json j = Json::object();
  // Json keeps insertion order, so the order of these assignments is the order of the output.
  j["synced"] = summary.synced;
  j["reachable"] = summary.reachable;
  j["unreachable"] = summary.unreachable;
  return j;
}

}  // namespace orvane::sync
