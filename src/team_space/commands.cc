/*
 * Binds the team_space_ command names to the functions that do the work. A body first reads its
 * arguments by name and ends with an error at the first one that cannot be had, so the work
 * function runs only with a full set. The Result it gives back goes through an answer overload,
 * which makes it a JSON value or passes the error text on. Only the push runs as Parallel; the
 * other commands are registered through the local add helper as Sync.
 */
#include "team_space/commands.h"

#include "core/desktop_token.h"
#include "team_space/bundle.h"
#include "team_space/installed.h"
#include "team_space/local_items.h"
#include "team_space/snapshot.h"
#include "team_space/trash.h"
#include "util/try.h"

namespace orvane::team_space {
namespace {

// Takes the Result by value so that its content can be moved out. A string, such as the folder
// path from install_local, becomes a JSON string directly; for other types overload resolution
// picks the to_json, preferring one that takes an rvalue.
template <class T>
Reply answer(Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  // Has to be a compile-time choice: the discarded branch is not instantiated, so std::string
  // needs no to_json of its own.
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(std::move(*r));
  } else {
    // Moved: a listing's or snapshot's texts go into the answer uncopied.
    return to_json(std::move(*r));
  }
}

// Success without a value, as from uninstall_local, is answered as JSON null.
Reply answer(Result<void> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Json(nullptr);
}

void add(CommandTable& table, const char* name, CommandBody body) {
  table.add(name, CommandKind::Sync, std::move(body));
}

}  // namespace

void register_commands(CommandTable& table) {
  add(table, "team_space_list_local", [](CommandContext&) -> Reply { return answer(list_local()); });
  add(table, "team_space_list_trash", [](CommandContext&) -> Reply { return answer(list_trash()); });
  add(table, "team_space_get_local_skill", [](CommandContext& c) -> Reply {
    ORV_TRY(id, c.args.required<std::string>("id"));
    return answer(get_local_skill(id));
  });
  add(table, "team_space_get_local_tool", [](CommandContext& c) -> Reply {
    ORV_TRY(id, c.args.required<std::string>("id"));
    return answer(get_local_tool(id));
  });
  add(table, "team_space_put_local_skill", [](CommandContext& c) -> Reply {
    ORV_TRY(args, c.args.required<PutSkillArgs>("args"));
    return answer(put_local_skill(args));
  });
  add(table, "team_space_put_local_tool", [](CommandContext& c) -> Reply {
    ORV_TRY(args, c.args.required<PutToolArgs>("args"));
    return answer(put_local_tool(args));
  });
  add(table, "team_space_delete_local", [](CommandContext& c) -> Reply {
    ORV_TRY(kind, c.args.required<std::string>("kind"));
    ORV_TRY(id, c.args.required<std::string>("id"));
    return answer(delete_local(kind, id));
  });
  add(table, "team_space_restore_trash", [](CommandContext& c) -> Reply {
    ORV_TRY(args, c.args.required<RestoreArgs>("args"));
    return answer(restore_trash(args));
  });
  add(table, "team_space_install_local", [](CommandContext& c) -> Reply {
    ORV_TRY(args, c.args.required<InstallArgs>("args"));
    return answer(install_local(args));
  });
  add(table, "team_space_install_team_bundle", [](CommandContext& c) -> Reply {
    ORV_TRY(args, c.args.required<InstallBundleArgs>("args"));
    return answer(install_team_bundle(args));
  });
  add(table, "team_space_uninstall_local", [](CommandContext& c) -> Reply {
    // Arguments read one by one have camelCase names (teamId, itemId), while the fields inside an
    // "args" record are snake_case (team_id, item_id). With several missing, the first in this
    // order is the one reported.
    ORV_TRY(team_id, c.args.required<int64_t>("teamId"));
    ORV_TRY(kind, c.args.required<std::string>("kind"));
    ORV_TRY(item_id, c.args.required<std::string>("itemId"));
    ORV_TRY(version, c.args.required<std::string>("version"));
    return answer(uninstall_local(team_id, kind, item_id, version));
  });
  add(table, "team_space_list_installed", [](CommandContext& c) -> Reply {
    ORV_TRY(team_id, c.args.required<int64_t>("teamId"));
    return answer(list_installed(team_id));
  });
  add(table, "team_space_snapshot_local", [](CommandContext&) -> Reply { return answer(snapshot_local()); });
  // Waits on a service for up to 30 s: beside the serial worker, so the
  // calls behind it are not held up.
  table.add("team_space_push_snapshot_to_remote", CommandKind::Parallel, [](CommandContext& c) -> Reply {
    ORV_TRY(base_url, c.args.required<std::string>("baseUrl"));
    ORV_TRY(token, c.args.required<std::string>("desktopToken"));
    // c.stop goes along because this body may wait a long time; no other body uses it.
    return answer(push_snapshot_to_remote(base_url, token, c.stop));
  });
  add(table, "team_space_desktop_token", [](CommandContext&) -> Reply {
    auto token = ensure_desktop_token();
    // This error goes through reply_error instead of being forwarded as it is by answer.
    if (!token) return reply_error(token.error());
    return Json(std::move(*token));
  });
}

}  // namespace orvane::team_space
