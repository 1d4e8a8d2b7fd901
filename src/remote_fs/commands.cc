#include "remote_fs/commands.h"

#include "remote_fs/bookmarks.h"
#include "remote_fs/desktop_fs_commands.h"
#include "remote_fs/read_commands.h"
#include "remote_fs/thumbnail_commands.h"
#include "remote_fs/transfer_commands.h"

namespace orvane::remote_fs {

void register_commands(CommandTable& table) {
  // One line per file group; each group declares its function in its own header.
  register_read_commands(table);
  register_bookmark_commands(table);
  register_desktop_fs_commands(table);
  register_transfer_commands(table);    // transfer_commands.h
  register_thumbnail_commands(table);   // thumbnail_commands.h
}

}  // namespace orvane::remote_fs
