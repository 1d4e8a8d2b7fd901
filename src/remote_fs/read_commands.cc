/*
 * Turns the arguments of the remote read commands into JSON replies or error texts. Arguments are
 * parsed before a cancel token is registered, so a bad argument ends a command with nothing to
 * release. Stat goes straight to a read job, while listing and head read share one cache-then-job
 * path and differ only in their key, lookup, job and store callbacks. A cancel request finds a
 * running read through the id both were given.
 */
#include "remote_fs/read_commands.h"

#include <limits>

#include "remote_fs/cancel.h"
#include "remote_fs/cfg_arg.h"
#include "remote_fs/filetype.h"
#include "remote_fs/read_ops.h"
#include "remote_fs/scheduler.h"
#include "util/try.h"

namespace orvane::remote_fs {
namespace {

template <class T, class ToJson>
Reply job_reply(const JobResult<T>& r, ToJson&& to_json_fn) {
  if (!r) return std::unexpected(r.error().display());
  return to_json_fn(*r);
}

// Stat has no cache, so each call runs a job. The job captures copies of its arguments, and the
// reply is declared outside the inner block so that it outlives the guard.
Reply stat_body(CommandContext& c) {
  ORV_TRY(cfg, read_cfg_arg(c));
  ORV_TRY(path, c.args.required<std::string>("path"));
  ORV_TRY(id, c.args.required<uint64_t>("cancelTokenId"));
  Reply reply;
  {
    CancelGuard guard = register_cancel_token(id);
    CancelToken token = guard.token();
    auto r = schedule_read_job(c.state.workers, token, [cfg, path, token] { return sftp_stat(cfg, path, token); });
    reply = job_reply(r, [](const RemoteFsEntry& e) { return to_json(e); });
  }
  return reply;
}

// The calling order of a cached read: register the token, answer from the
// cache when `cached` finds a serving value, else run `op` as a read job and
// store a success with `store`; the registration is released before the reply.
template <class Cached, class Op, class Store>
Reply cached_read_job(CommandContext& c, uint64_t id, Cached&& cached, Op&& op, Store&& store) {
  Reply reply;
  {
    CancelGuard guard = register_cancel_token(id);
    if (auto hit = cached()) {
      reply = to_json(*hit);
    } else {
      // op only builds the job here; the scheduler runs it with the token that the guard
      // registered.
      auto r = schedule_read_job(c.state.workers, guard.token(), op(guard.token()));
      if (r) {
        // The reply is rendered before store, because store takes the value by move. A failure is
        // not stored, so it cannot answer a later call.
        reply = to_json(*r);
        store(std::move(*r));
      } else {
        reply = std::unexpected(r.error().display());
      }
    }
  }
  return reply;
}

Reply list_body(CommandContext& c) {
  ORV_TRY(cfg, read_cfg_arg(c));
  ORV_TRY(path, c.args.required<std::string>("path"));
  ORV_TRY(id, c.args.required<uint64_t>("cancelTokenId"));
  // The last key part is 0 where a head has its mtime, so a folder that changes is still looked up
  // under the same key.
  const CacheKey key = make_cache_key(host_key(cfg), path, 0);
  return cached_read_job(
      c, id, [&] { return remote_fs_listing_get(key); },
      [&](CancelToken token) { return [cfg, path, token] { return sftp_list_dir(cfg, path, token); }; },
      [&](std::vector<RemoteFsEntry> list) { remote_fs_listing_insert(key, std::move(list)); });
}

Reply read_head_body(CommandContext& c) {
  ORV_TRY(cfg, read_cfg_arg(c));
  ORV_TRY(path, c.args.required<std::string>("path"));
  ORV_TRY(max_bytes, c.args.required<uint32_t>("maxBytes"));
  ORV_TRY(mtime, c.args.required<int64_t>("mtime"));
  ORV_TRY(id, c.args.required<uint64_t>("cancelTokenId"));
  // The caller's mtime is part of the key, so a head read under an older mtime does not answer for
  // a newer one. The cast keeps a negative mtime well defined.
  const CacheKey key = make_cache_key(host_key(cfg), path, static_cast<uint64_t>(mtime));
  return cached_read_job(
      c, id,
      [&]() -> SharedHead {
        auto hit = remote_fs_cache_get(key);
        // A head too short for this request counts as a miss; the longer read is then inserted
        // under the same key.
        return hit && cached_head_serves(*hit, max_bytes) ? hit : nullptr;
      },
      [&](CancelToken token) {
        return [cfg, path, max_bytes, token] { return sftp_read_head(cfg, path, max_bytes, token); };
      },
      [&](RemoteFsHead head) { remote_fs_cache_insert(key, std::move(head)); });
}

Reply invalidate_body(CommandContext& c) {
  ORV_TRY(cfg, read_cfg_arg(c));
  ORV_TRY(path, c.args.required<std::string>("path"));
  // Takes no mtime, so the caller need not know which one a head was stored under.
  remote_fs_cache_invalidate(host_key(cfg), path);
  return Json(nullptr);
}

Reply cancel_body(CommandContext& c) {
  ORV_TRY(id, c.args.required<uint64_t>("cancelTokenId"));
  cancel_registered_token(id);
  return Json(nullptr);
}

Reply filetype_body(CommandContext& c) {
  ORV_TRY(bytes_b64, c.args.required<std::string>("bytesB64"));
  ORV_TRY(name, c.args.required<std::string>("name"));
  auto mime = detect_mime_type_b64(bytes_b64, name);
  if (!mime) return std::unexpected(mime.error());
  return Json(*mime);
}

}  // namespace

bool cached_head_serves(const RemoteFsHead& head, uint32_t max_bytes) {
  // Widened before adding: in 32 bits, 4294967295 + 2 would wrap to 1 and any head would pass.
  const uint64_t plus_two = std::min<uint64_t>(static_cast<uint64_t>(max_bytes) + 2, std::numeric_limits<uint32_t>::max());
  // Padded base64 length: for 4 bytes, 6 / 3 = 2 groups, so 8 characters; for 0 bytes it is 0,
  // which any cached head meets.
  const uint64_t needed = 4 * (plus_two / 3);
  return head.bytes_b64.size() >= needed;
}

void register_read_commands(CommandTable& table) {
  table.add("remote_fs_cancel", CommandKind::Sync, cancel_body);
  table.add("remote_fs_filetype", CommandKind::Sync, filetype_body);
  table.add("remote_fs_stat", CommandKind::Async, stat_body);
  table.add("remote_fs_list_v2", CommandKind::Async, list_body);
  table.add("remote_fs_read_head", CommandKind::Async, read_head_body);
  table.add("remote_fs_invalidate_cache", CommandKind::Async, invalidate_body);
}

}  // namespace orvane::remote_fs
