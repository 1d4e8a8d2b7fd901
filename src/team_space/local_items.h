#pragma once
// The user's own skills (skills/<id>/SKILL.md) and tools (tools/<id>.json):
// listing, reading, and the create-or-edit put guarded by the modification
// time the caller last saw. Synchronous bodies; no locks (the mtime check is
// the guard against other writers, the atomic write the one for readers).
#include <functional>
#include <string>
#include <string_view>

#include "team_space/records.h"
#include "team_space/store.h"

namespace orvane::team_space {

// Every skill and tool, each sorted by id. Unreadable entries are skipped or
// listed empty; only team_space_dirs can fail.
Result<TeamSpaceListing> list_local();

// The items of list_local one at a time and in its order (every skill, then
// every tool), each read just before it is passed on: a caller that keeps
// only what it makes of them holds one item's content, not all of them. A
// visitor's error ends the walk and is the result.
struct LocalItemVisitor {
  std::function<Result<void>(TeamSpaceSkill&&)> skill;
  std::function<Result<void>(TeamSpaceTool&&)> tool;
};
Result<void> visit_local(const LocalItemVisitor& visitor);
Result<TeamSpaceSkill> get_local_skill(std::string_view id);
Result<TeamSpaceTool> get_local_tool(std::string_view id);
// expected_mtime 0 creates (nothing may exist yet); otherwise edits a file
// whose mtime is within 0.005 s of it.
Result<TeamSpaceSkill> put_local_skill(const PutSkillArgs& args);
Result<TeamSpaceTool> put_local_tool(const PutToolArgs& args);

// The manifest as a tool file holds it: two-space pretty JSON, keys sorted,
// no final line end. Fails with "manifest 序列化失败: …".
Result<std::string> pretty_manifest(const Json& manifest);

}  // namespace orvane::team_space
