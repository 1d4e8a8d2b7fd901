/*
 * Runs a download, an upload or a delete as one pass over an indexed list of items on a JobSession
 * that lives as long as the call. Each job function prepares its list and hands run_items a lambda
 * that performs item i; run_items owns the loop, the counters and the early exits. The session
 * connects on first use: inside the first item for downloads and uploads, but already while
 * collecting for a delete, so before its "started" record.
 */
#include "remote_fs/transfer_jobs.h"

#include <algorithm>
#include <limits>

#include "remote_fs/transfer_names.h"
#include "remote_fs/transfer_ops.h"
#include "remote_fs/transfer_texts.h"

namespace orvane::remote_fs {
namespace {

using State = RemoteFsProgressState;

// Saturates instead of wrapping: a plain cast would turn 4294967296 items into 0, here they count
// as 4294967295.
uint32_t count32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max())); }

class Reporter {
 public:
  Reporter(const TransferJobFrame& frame, size_t total) : frame_(frame), total_(count32(total)) {}

  void send(State state, std::optional<std::string> path, std::optional<std::string> message = std::nullopt) const {
    // Calling an empty std::function throws, so a job without a sink runs silently.
    if (!frame_.sink) return;
    RemoteFsProgress p;
    p.task_id = frame_.task_id;
    p.state = state;
    p.current_path = std::move(path);
    p.files_done = done_;
    p.files_total = total_;
    p.message = std::move(message);
    frame_.sink(p);
  }
  void item_done() { ++done_; }

 private:
  const TransferJobFrame& frame_;
  uint32_t total_;
  uint32_t done_ = 0;
};

// The common course: "started", then per item a cancel check, the item's
// operation and "progress"; "error" or "cancelled" end it early, "done" ends
// it well. `item(i)` runs item i.
template <class Item>
TransferJobResult run_items(const TransferJobFrame& frame, JobSession& session,
                            const std::vector<std::string>& reported, Item&& item) {
  // `reported` must run parallel to the items, since index i picks both the path in the records
  // and the work done. An empty list yields "started" and "done" with 0 of 0.
  Reporter report(frame, reported.size());
  report.send(State::Started, std::nullopt);
  for (size_t i = 0; i < reported.size(); ++i) {
    if (frame.token.cancelled()) {
      report.send(State::Cancelled, reported[i]);
      return std::unexpected(RemoteFsError::cancelled());
    }
    auto r = item(i);
    if (!r) {
      report.send(State::Error, reported[i], r.error().display());
      return std::unexpected(r.error());
    }
    // Counted before the record goes out, so three items report 1, 2 and 3 of 3, while an error on
    // the second still says 1.
    report.item_done();
    report.send(State::Progress, reported[i]);
  }
  session.close();
  report.send(State::Done, std::nullopt);
  return std::monostate{};
}

}  // namespace

TransferJobResult run_download_job(const TransferJobFrame& frame, const std::vector<std::string>& paths,
                                   const std::string& local_dir) {
  JobSession session(frame.cfg, frame.token, frame.options);
  return run_items(frame, session, paths, [&](size_t i) -> std::expected<void, RemoteFsError> {
    const std::string name = download_local_name(paths[i]);
    // Checked before the session is touched: "/srv/.." gives the name ".." and fails without
    // connecting for it.
    if (!is_plain_local_name(name)) return std::unexpected(RemoteFsError::invalid_path(paths[i]));
    auto written = sftp_download_file(session, paths[i], local_dir, name);
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

TransferJobResult run_upload_job(const TransferJobFrame& frame, const std::vector<std::string>& local_paths,
                                 const std::string& folder) {
  JobSession session(frame.cfg, frame.token, frame.options);
  return run_items(frame, session, local_paths, [&](size_t i) {
    // An empty `folder` stands for the root: "" + "/" + "a.txt" is "/a.txt".
    return sftp_upload_file(session, local_paths[i], folder + "/" + upload_remote_name(local_paths[i]));
  });
}

TransferJobResult run_delete_job(const TransferJobFrame& frame, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // delete_path_refused is true for the empty path too; testing it first gives that case its own
    // message.
    if (path.empty()) return std::unexpected(RemoteFsError::invalid_path(transfer_texts::kDeleteEmptyPath));
    if (delete_path_refused(path)) {
      return std::unexpected(RemoteFsError::invalid_path(transfer_texts::kDeleteRefused + path));
    }
  }
  JobSession session(frame.cfg, frame.token, frame.options);
  auto items = collect_delete_items(session, paths);
  if (!items) return std::unexpected(items.error());
  std::vector<std::string> reported;
  reported.reserve(items->size());
  // Progress counts collected entries, not requested paths: a folder holding two files makes three
  // items, the folder last, because RMDIR needs it empty.
  for (const auto& item : *items) reported.push_back(item.path);
  return run_items(frame, session, reported, [&](size_t i) {
    const DeleteItem& item = (*items)[i];
    return item.is_dir ? sftp_remove_dir(session, item.path) : sftp_remove_file(session, item.path);
  });
}

}  // namespace orvane::remote_fs
