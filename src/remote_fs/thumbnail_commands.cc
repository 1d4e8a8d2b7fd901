/*
 * Answers the thumbnail command from the cache or, on a miss, by running make_remote_thumbnail as
 * a read job. The cache key joins host, path, requested size and mtime, so a file whose mtime
 * changes gets a new thumbnail. Failures are not cached, and the next call tries again.
 */
#include "remote_fs/thumbnail_commands.h"

#include "remote_fs/cache.h"
#include "remote_fs/cfg_arg.h"
#include "remote_fs/cancel.h"
#include "remote_fs/scheduler.h"
#include "remote_fs/thumbnail.h"
#include "util/try.h"

namespace orvane::remote_fs {
namespace {

Reply thumbnail_body(CommandContext& c) {
  ORV_TRY(cfg, read_cfg_arg(c));
  ORV_TRY(path, c.args.required<std::string>("path"));
  ORV_TRY(max_dim, c.args.required<uint32_t>("maxDim"));
  ORV_TRY(mtime, c.args.required<int64_t>("mtime"));
  ORV_TRY(id, c.args.required<uint64_t>("cancelTokenId"));
  Reply reply;
  {
    // The token is registered before the cache lookup and stays so until the job has ended; the
    // inner block releases it before the reply is returned.
    CancelGuard guard = register_cancel_token(id);
    CancelToken token = guard.token();
    // The key holds maxDim as asked, not the limited size.
    const CacheKey key = make_cache_key(host_key(cfg), thumbnail_path_part(max_dim, path), static_cast<uint64_t>(mtime));
    if (auto hit = remote_fs_cache_get(key)) {
      reply = to_json(*hit);
    } else {
      auto r = schedule_read_job(c.state.workers, token, [cfg, path, max_dim, token] {
        return make_remote_thumbnail(cfg, path, max_dim, token);
      });
      if (r) {
        // Converted first, because the insert below moves the result away.
        reply = to_json(*r);
        remote_fs_cache_insert(key, std::move(*r));
      } else {
        reply = std::unexpected(r.error().display());
      }
    }
  }
  return reply;
}

}  // namespace

void register_thumbnail_commands(CommandTable& table) {
  table.add("remote_fs_image_thumbnail", CommandKind::Async, thumbnail_body);
}

}  // namespace orvane::remote_fs
