#pragma once
// The remote file job scheduler.
//
// Threading model: a command body (on the command task pool) hands its
// operation to schedule_read_job or schedule_transfer_job, which runs it as a
// job on a thread of DesktopState::workers.threads and waits for it. The job
// first takes a permit of one of two process-wide FIFO semaphores (8 read
// permits, 2 transfer permits; the pools are independent), runs the
// operation to its end and releases the permit before the result reaches the
// command. Waiting for a permit is not raced against the cancel token (a
// cancelled job keeps its place); the operation itself is, through the token
// it holds (see race_against_token). At shutdown the registry's stop request
// cancels the job's token and ends a wait for a permit, so every job thread
// ends within the shutdown bound: connections are shut down, not waited on.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <variant>

#include "core/blocking.h"
#include "core/workers.h"
#include "remote_fs/cancel.h"
#include "remote_fs/records.h"
#include "remote_fs/texts.h"

namespace orvane::remote_fs {

// A counting semaphore that serves waiters in the order they asked.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(size_t permits) : available_(permits) {}
  // Waits for a permit; false (no permit taken) when `stop` is requested first.
  bool acquire(std::stop_token stop);
  void release();
  size_t available() const;
  // How many acquire calls wait for their turn now (those that left are not
  // counted): lets a caller see that a waiter has taken its place in line.
  size_t waiting() const;

 private:
  void skip_abandoned_locked();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t available_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;            // the ticket whose turn it is
  std::set<uint64_t> abandoned_;    // tickets that left before their turn
};

// The process-wide pools, created on first use and never destroyed.
FifoSemaphore& read_semaphore();
FifoSemaphore& transfer_semaphore();
inline constexpr size_t kReadPermits = 8;
inline constexpr size_t kTransferPermits = 2;

// What a job yields besides its value: the operation's RemoteFsError, or a
// job that ended without a result ("scheduler join failed: " and the cause).
class JobError {
 public:
  JobError(RemoteFsError e) : error_(std::move(e)) {}         // NOLINT: implicit by design
  JobError(std::string join_failure) : error_(std::move(join_failure)) {}  // NOLINT
  // The operation's error, or nullptr for a failed job.
  const RemoteFsError* remote() const { return std::get_if<RemoteFsError>(&error_); }
  // The one text the command replies with.
  std::string display() const;

 private:
  std::variant<RemoteFsError, std::string> error_;
};

template <class T>
using JobResult = std::expected<T, JobError>;

// Runs `op` (a callable returning std::expected<T, RemoteFsError> that owns
// copies of all its inputs and of `token`) under one permit of `sem`.
template <class Op>
auto run_with_permit(FifoSemaphore& sem, std::stop_token stop, Op& op) -> JobResult<typename decltype(op())::value_type> {
  if (!sem.acquire(stop)) return std::unexpected(JobError(std::string(texts::kSchedulerJoinFailed) + texts::kShuttingDown));
  struct Release {
    FifoSemaphore& s;
    ~Release() { s.release(); }
  } release{sem};
  auto r = op();
  if (!r) return std::unexpected(JobError(std::move(r.error())));
  return std::move(*r);
}

namespace detail {

template <class Op>
auto schedule_job(Workers& workers, FifoSemaphore& sem, const char* name, CancelToken token, Op op)
    -> JobResult<typename decltype(op())::value_type> {
  return run_stoppable(workers.threads, name, texts::kSchedulerJoinFailed,
                       [&sem, token = std::move(token), op = std::move(op)](std::stop_token stop) mutable {
                         // Shutdown cancels the operation like remote_fs_cancel does.
                         std::stop_callback on_shutdown(stop, [&token] { token.cancel(); });
                         return run_with_permit(sem, stop, op);
                       });
}

}  // namespace detail

// Starts the job on its own thread and waits for it without a time-out.
// `token` is a copy of the command's token (shutdown cancels it).
template <class Op>
auto schedule_read_job(Workers& workers, CancelToken token, Op op) {
  return detail::schedule_job(workers, read_semaphore(), "remote_fs read job", std::move(token), std::move(op));
}

template <class Op>
auto schedule_transfer_job(Workers& workers, CancelToken token, Op op) {
  return detail::schedule_job(workers, transfer_semaphore(), "remote_fs transfer job", std::move(token),
                              std::move(op));
}

// The cancellation race every backend operation runs under: `work` gets a
// stop token that is requested when `token` is cancelled (pass it to
// open_sftp_session, which then drops the connection at once). A token
// cancelled before the start yields Cancelled without any remote request; a
// failure while the token is cancelled yields Cancelled; a result that was
// complete stands even if the token is cancelled a moment later.
template <class Work>
auto race_against_token(const CancelToken& token, Work&& work) -> decltype(work(std::stop_token{})) {
  if (token.cancelled()) return std::unexpected(RemoteFsError::cancelled());
  auto r = work(token.stop_token());
  if (!r && token.cancelled()) return std::unexpected(RemoteFsError::cancelled());
  return r;
}

}  // namespace orvane::remote_fs
