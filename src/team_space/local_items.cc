/*
 * Lists, reads and writes the user's own skills and tools straight from disk, with no cache.
 * visit_local is the tolerant walk that list_local collects from; the get functions look up one id
 * and report as errors what the walk skips or leaves empty. The put functions check the id before
 * building a path from it, guard that path, compare modification times and only then write. They
 * return the file's new time, which the caller sends as expected_mtime with its next edit.
 */
#include "team_space/local_items.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/desktop_error.h"
#include "team_space/texts.h"
#include "util/file_read.h"
#include "util/json_repeated_keys.h"
#include "util/utf8.h"

namespace orvane::team_space {
namespace {

constexpr double kMtimeToleranceSeconds = 0.005;
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kToolSuffix = ".json";
constexpr char kNotUtf8[] = "stream did not contain valid UTF-8";

// The names of a folder's entries that are valid UTF-8 and not hidden; an
// unreadable folder or entry gives nothing.
std::vector<std::string> visible_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The file's bytes when it lies inside `root` once links are followed. Only
// a regular file is opened: a FIFO named like a tool or a skill would hold
// the listing, the snapshot and the push until a writer came, and a device
// might never end. Anything else reads as `missing`, the caller's text for
// an item that is not there.
Result<std::string> read_inside(const fs::path& root, const fs::path& file, std::string_view missing) {
  if (auto inside = ensure_inside_team_space(root, file); !inside) return std::unexpected(inside.error());
  auto bytes = read_regular_file(file);
  // Two layers: the outer error is a failed read and carries the system's text, while an empty
  // inner value means there was no regular file to open.
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  if (!*bytes) return std::unexpected(std::string(missing));
  return std::move(**bytes);
}

// For content that is passed on as a JSON string, which has to be UTF-8. An error from read_inside
// goes through unchanged.
Result<std::string> read_text_inside(const fs::path& root, const fs::path& file, std::string_view missing) {
  auto bytes = read_inside(root, file, missing);
  if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return bytes;
}

// Follows links, so a link to a regular file counts too; whether its target lies inside the root
// is left to read_inside. A failed lookup counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The time passes through the caller as a floating-point number, so equality is not asked for. If
// the file has 100.123, an expected 100.120 is 0.003 off and passes; 100.130 is 0.007 off and is
// refused with both numbers in the text.
Result<void> check_mtime(const fs::path& file, double expected) {
  const double actual = file_mtime_secs(file);
  if (std::fabs(actual - expected) > kMtimeToleranceSeconds) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kMtimeMismatch), plain_number_text(actual),
                                       plain_number_text(expected)));
  }
  return {};
}

Result<Json> parse_manifest(const std::string& bytes) {
  auto value = parse_json_text(bytes);
  if (!value) return std::unexpected(value.error().message);
  // Sorted on reading too, so a file written by hand with its keys in another order gives the same
  // manifest as one written by put_local_tool.
  return sorted_json(std::move(*value));
}

}  // namespace

Result<std::string> pretty_manifest(const Json& manifest) {
  // dump throws on, for example, a string that is not valid UTF-8. Caught here, it reaches callers
  // as an ordinary error text.
  try {
    return sorted_json(manifest).dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(texts::kManifestSerialise + std::string(e.what()));
  }
}

Result<void> visit_local(const LocalItemVisitor& visitor) {
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  const fs::path skills = team_space_skills_dir();
  std::vector<std::string> skill_names = visible_names(skills);
  std::sort(skill_names.begin(), skill_names.end());
  for (auto& name : skill_names) {
    TeamSpaceSkill skill;
    skill.id = name;
    const fs::path file = skills / name / kSkillFile;
    // A folder without a readable SKILL.md is still passed on, with its id and an empty body. If
    // the file exists but its text is refused, mtime is set all the same.
    if (is_file(file)) {
      skill.mtime = file_mtime_secs(file);
      if (auto body = read_text_inside(skills, file, texts::kSkillMissing + name)) {
        skill.body = std::move(*body);
        skill.size = skill.body.size();
      }
    }
    // An item is moved into the visitor and not kept here. An error returned by the visitor ends
    // the walk at once, tools included.
    if (auto ok = visitor.skill(std::move(skill)); !ok) return ok;
  }
  // Sorted by id before any is read; names giving the same id ("a.json" and
  // "a.json.json") keep the folder's order.
  const fs::path tools = team_space_tools_dir();
  std::vector<std::pair<std::string, std::string>> tool_names;  // id, file name
  for (auto& name : visible_names(tools)) {
    if (!name.ends_with(kToolSuffix)) continue;
    // The id gets its own copy before name is moved from on the next line.
    std::string id(strip_json_suffixes(name));
    tool_names.emplace_back(std::move(id), std::move(name));
  }
  std::stable_sort(tool_names.begin(), tool_names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, name] : tool_names) {
    // Built from the file name, not from the id: "a.json.json" has the id "a", and adding the
    // suffix back would open a.json instead.
    const fs::path file = tools / name;
    auto bytes = read_inside(tools, file, texts::kToolMissing + id);
    // Unlike a skill, a tool that cannot be read is left out altogether.
    if (!bytes) continue;
    TeamSpaceTool tool;
    tool.id = std::move(id);
    // A file that is not valid JSON is still listed, with {} as its manifest, while size stays the
    // byte count on disk. get_local_tool gives an error for the same file.
    tool.manifest = parse_manifest(*bytes).value_or(Json::object());
    tool.size = bytes->size();
    tool.mtime = file_mtime_secs(file);
    if (auto ok = visitor.tool(std::move(tool)); !ok) return ok;
  }
  return {};
}

// Neither visitor returns an error, so a failure here comes from visit_local itself.
Result<TeamSpaceListing> list_local() {
  TeamSpaceListing listing;
  auto visited = visit_local({
      [&](TeamSpaceSkill&& skill) -> Result<void> {
        listing.skills.push_back(std::move(skill));
        return {};
      },
      [&](TeamSpaceTool&& tool) -> Result<void> {
        listing.tools.push_back(std::move(tool));
        return {};
      },
  });
  if (!visited) return std::unexpected(visited.error());
  return listing;
}

Result<TeamSpaceSkill> get_local_skill(std::string_view id) {
  if (auto ok = validate_item_id(id); !ok) return std::unexpected(ok.error());
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  const fs::path skills = team_space_skills_dir();
  const fs::path folder = skills / id;
  if (auto inside = ensure_inside_team_space(skills, folder); !inside) return std::unexpected(inside.error());
  const fs::path file = folder / kSkillFile;
  // Checked ahead of the read so that a skill that is not there gets the "missing" text and not a
  // system error.
  if (!is_file(file)) return std::unexpected(texts::kSkillMissing + std::string(id));
  auto body = read_text_inside(skills, file, texts::kSkillMissing + std::string(id));
  if (!body) return std::unexpected(body.error());
  TeamSpaceSkill skill{std::string(id), std::move(*body), file_mtime_secs(file), 0};
  // Set after the record is built: initializers run left to right, so *body would already be moved
  // from when the size was read.
  skill.size = skill.body.size();
  return skill;
}

Result<TeamSpaceTool> get_local_tool(std::string_view id) {
  if (auto ok = validate_item_id(id); !ok) return std::unexpected(ok.error());
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  const fs::path tools = team_space_tools_dir();
  const fs::path file = tools / (std::string(id) + std::string(kToolSuffix));
  if (auto inside = ensure_inside_team_space(tools, file); !inside) return std::unexpected(inside.error());
  if (!is_file(file)) return std::unexpected(texts::kToolMissing + std::string(id));
  auto bytes = read_inside(tools, file, texts::kToolMissing + std::string(id));
  if (!bytes) return std::unexpected(bytes.error());
  auto manifest = parse_manifest(*bytes);
  // The bytes were read but do not parse. Returning {} here could lead a caller to save an empty
  // manifest over the user's file.
  if (!manifest) return std::unexpected(texts::kManifestNotJson + manifest.error());
  return TeamSpaceTool{std::string(id), std::move(*manifest), file_mtime_secs(file), bytes->size()};
}

Result<TeamSpaceSkill> put_local_skill(const PutSkillArgs& args) {
  if (auto ok = validate_item_id(args.id); !ok) return std::unexpected(ok.error());
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  const fs::path skills = team_space_skills_dir();
  const fs::path folder = skills / args.id;
  if (auto inside = ensure_inside_team_space(skills, folder); !inside) return std::unexpected(inside.error());
  const fs::path file = folder / kSkillFile;
  // A non-zero time means an edit: the file must exist, so a skill deleted in the meantime is not
  // brought back by a late save. Zero means create, which is refused if the folder exists at all,
  // even without a SKILL.md.
  if (args.expected_mtime != 0) {
    if (!is_file(file)) return std::unexpected(texts::kSkillMissing + args.id);
    if (auto same = check_mtime(file, args.expected_mtime); !same) return std::unexpected(same.error());
  } else if (exists_no_follow(folder)) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kSkillExists), args.id));
  }
  std::error_code ec;
  // Does nothing for an edit, since an existing folder is no error.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_text(ec));
  if (auto written = write_file_atomic(file, args.body); !written) return std::unexpected(written.error());
  // The time is read back after the write, as the write has changed it.
  return TeamSpaceSkill{args.id, args.body, file_mtime_secs(file), args.body.size()};
}

Result<TeamSpaceTool> put_local_tool(const PutToolArgs& args) {
  if (auto ok = validate_item_id(args.id); !ok) return std::unexpected(ok.error());
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  const fs::path tools = team_space_tools_dir();
  const fs::path file = tools / (args.id + std::string(kToolSuffix));
  if (auto inside = ensure_inside_team_space(tools, file); !inside) return std::unexpected(inside.error());
  if (args.expected_mtime != 0) {
    if (!is_file(file)) return std::unexpected(texts::kToolMissing + args.id);
    if (auto same = check_mtime(file, args.expected_mtime); !same) return std::unexpected(same.error());
  } else if (exists_no_follow(file)) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kToolExists), args.id));
  }
  // Serialised before the file is touched, so a manifest that cannot be written out leaves the old
  // file as it was.
  auto text = pretty_manifest(args.manifest);
  if (!text) return std::unexpected(text.error());
  if (auto written = write_file_atomic(file, *text); !written) return std::unexpected(written.error());
  // Returns what a later read would give: sorted keys and the size of the pretty text, not of the
  // JSON received. For {"b":1,"a":2} the file has four lines and 22 bytes.
  return TeamSpaceTool{args.id, sorted_json(args.manifest), file_mtime_secs(file), text->size()};
}

}  // namespace orvane::team_space
