#include "remote_fs/transfer_commands.h"

#include <string>
#include <vector>

#include "remote_fs/cache.h"
#include "remote_fs/cfg_arg.h"
#include "remote_fs/cancel.h"
#include "remote_fs/scheduler.h"
#include "remote_fs/transfer_jobs.h"
#include "remote_fs/transfer_names.h"
#include "util/try.h"

namespace orvane::remote_fs {
namespace {

using Paths = std::vector<std::string>;

// Records go to the page without waiting for it; one that cannot be
// delivered is dropped and the job goes on.
ProgressSink channel_sink(Channel channel) {
  return [channel](const RemoteFsProgress& p) {
    try {
      channel.send(to_json(p));
    } catch (...) {
    }
  };
}

Reply job_reply(const JobResult<std::monostate>& r) {
  if (!r) return std::unexpected(r.error().display());
  return Json(nullptr);
}

// The command frame: register the token, run the job under a transfer
// permit, then (when the job ended with a result) `after`; the registration
// is released before the reply.
template <class Job, class After>
Reply run_transfer(CommandContext& c, const RemoteConfig& cfg, uint64_t task_id, uint64_t token_id,
                   Channel channel, Job job, After after) {
  Reply reply;
  {
    CancelGuard guard = register_cancel_token(token_id);
    TransferJobFrame frame{cfg, task_id, guard.token(), channel_sink(std::move(channel)), {}};
    auto r = schedule_transfer_job(c.state.workers, guard.token(),
                                   [frame = std::move(frame), job = std::move(job)] { return job(frame); });
    if (r || r.error().remote()) after();
    reply = job_reply(r);
  }
  return reply;
}

Reply download_body(CommandContext& c) {
  ORV_TRY(cfg, read_cfg_arg(c));
  ORV_TRY(task_id, c.args.required<uint64_t>("taskId"));
  ORV_TRY(paths, c.args.required<Paths>("paths"));
  ORV_TRY(local_dir, c.args.required<std::string>("localDir"));
  ORV_TRY(token_id, c.args.required<uint64_t>("cancelTokenId"));
  ORV_TRY(channel, c.args.channel("onEvent"));
  return run_transfer(
      c, cfg, task_id, token_id, std::move(channel),
      [paths, local_dir](const TransferJobFrame& f) { return run_download_job(f, paths, local_dir); }, [] {});
}

Reply upload_body(CommandContext& c) {
  ORV_TRY(cfg, read_cfg_arg(c));
  ORV_TRY(task_id, c.args.required<uint64_t>("taskId"));
  ORV_TRY(local_paths, c.args.required<Paths>("localPaths"));
  ORV_TRY(remote_dir, c.args.required<std::string>("remoteDir"));
  ORV_TRY(token_id, c.args.required<uint64_t>("cancelTokenId"));
  ORV_TRY(channel, c.args.channel("onEvent"));
  const std::string key = host_key(cfg);
  const std::string folder = upload_folder_text(remote_dir);
  return run_transfer(
      c, cfg, task_id, token_id, std::move(channel),
      [local_paths, folder](const TransferJobFrame& f) { return run_upload_job(f, local_paths, folder); },
      [&] {
        remote_fs_cache_invalidate(key, folder);
        // The folder text of "/" is empty, which no listing uses: the root's
        // own listing is the one that changed.
        if (folder.empty()) remote_fs_cache_invalidate(key, "/");
      });
}

Reply delete_body(CommandContext& c) {
  ORV_TRY(cfg, read_cfg_arg(c));
  ORV_TRY(task_id, c.args.required<uint64_t>("taskId"));
  ORV_TRY(paths, c.args.required<Paths>("paths"));
  ORV_TRY(token_id, c.args.required<uint64_t>("cancelTokenId"));
  ORV_TRY(channel, c.args.channel("onEvent"));
  const std::string key = host_key(cfg);
  return run_transfer(
      c, cfg, task_id, token_id, std::move(channel),
      [paths](const TransferJobFrame& f) { return run_delete_job(f, paths); },
      [&] {
        for (const auto& p : paths) {
          remote_fs_cache_invalidate(key, p);
          if (auto parent = remote_parent_dir(p)) remote_fs_cache_invalidate(key, *parent);
        }
      });
}

}  // namespace

void register_transfer_commands(CommandTable& table) {
  table.add("remote_fs_download", CommandKind::Async, download_body);
  table.add("remote_fs_upload", CommandKind::Async, upload_body);
  table.add("remote_fs_delete", CommandKind::Async, delete_body);
}

}  // namespace orvane::remote_fs
