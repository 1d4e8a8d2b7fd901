/*
 * Connects the desktop_fs command names to the operations that do the work. Each handler decodes
 * its arguments, passes them with a stop token to the operation through stoppable, and turns the
 * result into a reply. The handlers share no state of their own; what they have in common is the
 * thread registry reached through the command context.
 */
#include "remote_fs/desktop_fs_commands.h"

#include <stop_token>

#include "core/blocking.h"
#include "remote_fs/desktop_fs_ops.h"
#include "remote_fs/desktop_fs_text.h"
#include "remote_fs/desktop_fs_texts.h"
#include "remote_fs/desktop_fs_transfer.h"
#include "util/try.h"

namespace orvane::remote_fs {
namespace {

// Each call's work runs on a thread of the state's registry, which requests
// its stop token when the program shuts down: the call's connection is then
// shut at once, so no desktop_fs call outlives the shutdown bound waiting on
// a stalled server.
template <class Fn>
auto stoppable(CommandContext& c, const char* name, Fn&& fn) {
  // The name comes from the handler, which repeats the name it is registered under, so the two
  // have to be changed together.
  return run_stoppable(c.state.workers.threads, name, desktop_fs_texts::kTaskFailed, std::forward<Fn>(fn));
}

}  // namespace

// All of these are registered as Async, unlike the bookmark commands, because their work can wait
// on a server. Arguments are decoded before any work is handed over, so a call with bad arguments
// never reaches an operation.
void register_desktop_fs_commands(CommandTable& table) {
  table.add("desktop_fs_list", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<DesktopFsRequest>("req"));
    // The request is captured by value, so the work on the other thread owns its copy and does not
    // depend on the handler's local variables. The other handlers do the same.
    return to_reply(stoppable(c, "desktop_fs_list", [req](std::stop_token stop) { return desktop_fs_list(req, stop); }),
                    [](const DesktopFsListing& l) { return to_json(l); });
  });
  table.add("desktop_fs_read_text", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<DesktopFsRequest>("req"));
    return to_reply(
        stoppable(c, "desktop_fs_read_text", [req](std::stop_token stop) { return desktop_fs_read_text(req, stop); }),
        [](const DesktopFsTextFile& f) { return to_json(f); });
  });
  table.add("desktop_fs_write_text", CommandKind::Async, [](CommandContext& c) -> Reply {
    // Writing has its own request type, and the reply gets no converter because there is no record
    // to send back; mkdir, rename and delete reply the same way.
    ORV_TRY(req, c.args.required<DesktopFsWriteRequest>("req"));
    return to_reply(
        stoppable(c, "desktop_fs_write_text", [req](std::stop_token stop) { return desktop_fs_write_text(req, stop); }));
  });
  table.add("desktop_fs_mkdir", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<DesktopFsRequest>("req"));
    // The new directory's name is an argument beside the request, and both are copied into the
    // work.
    ORV_TRY(name, c.args.required<std::string>("name"));
    return to_reply(
        stoppable(c, "desktop_fs_mkdir", [req, name](std::stop_token stop) { return desktop_fs_mkdir(req, name, stop); }));
  });
  table.add("desktop_fs_rename", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<DesktopFsMoveRequest>("req"));
    return to_reply(
        stoppable(c, "desktop_fs_rename", [req](std::stop_token stop) { return desktop_fs_rename(req, stop); }));
  });
  table.add("desktop_fs_delete", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<DesktopFsRequest>("req"));
    // The caller has to say whether the target is a directory; the flag is required and is passed
    // on as given, with no default here.
    ORV_TRY(is_dir, c.args.required<bool>("isDir"));
    return to_reply(
        stoppable(c, "desktop_fs_delete", [req, is_dir](std::stop_token stop) { return desktop_fs_delete(req, is_dir, stop); }));
  });
  table.add("desktop_fs_download", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<DesktopFsRequest>("req"));
    // Download and upload share one converter, so both replies describe the saved file in the same
    // form.
    return to_reply(
        stoppable(c, "desktop_fs_download", [req](std::stop_token stop) { return desktop_fs_download(req, stop); }),
        serialize_saved_file);
  });
  table.add("desktop_fs_upload", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<DesktopFsUploadRequest>("req"));
    return to_reply(
        stoppable(c, "desktop_fs_upload", [req](std::stop_token stop) { return desktop_fs_upload(req, stop); }),
        serialize_saved_file);
  });
}

}  // namespace orvane::remote_fs
