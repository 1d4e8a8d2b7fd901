/*
 * Registers the SSH terminal and config import commands in the command table. The terminal
 * handlers take typed arguments by name from the context, call one function with the shared state
 * and turn its result into a reply. The import handler needs no arguments and supplies its own
 * conversion to JSON.
 */
#include "ssh/commands.h"

#include "ssh/config_import.h"
#include "ssh/terminal.h"
#include "util/try.h"

namespace orvane::ssh {

void register_commands(CommandTable& table) {
  table.add("start_ssh_terminal", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<SshTerminalStartRequest>("req"));
    return to_reply(start_ssh_terminal(c.host, c.state, req));
  });

  table.add("write_ssh_terminal", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(id, c.args.required<std::string>("id"));
    ORV_TRY(data, c.args.required<std::string>("data"));
    return to_reply(write_ssh_terminal(c.state, id, data));
  });

  table.add("resize_ssh_terminal", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(id, c.args.required<std::string>("id"));
    ORV_TRY(cols, c.args.required<uint32_t>("cols"));
    ORV_TRY(rows, c.args.required<uint32_t>("rows"));
    // Both numbers have the same type, so swapping them here would compile unnoticed.
    return to_reply(resize_ssh_terminal(c.state, id, cols, rows));
  });

  table.add("stop_ssh_terminal", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(id, c.args.required<std::string>("id"));
    return to_reply(stop_ssh_terminal(c.state, id));
  });

  table.add("import_local_ssh_hosts", CommandKind::Sync, [](CommandContext&) -> Reply {
    return to_reply(import_local_ssh_hosts(), [](const std::vector<LocalSshHost>& hosts) {
      // Starting from an array makes an import without hosts reply with an empty list.
      Json list = Json::array();
      for (const auto& h : hosts) list.push_back(local_ssh_host_to_json(h));
      return list;
    });
  });
}

}  // namespace orvane::ssh
