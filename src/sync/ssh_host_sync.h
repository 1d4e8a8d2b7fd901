#pragma once
// The SSH host list sync: pushes the desktop's SSH machine profiles into a
// running service's machine list (update by host, user and port, create what
// is missing) and has the service check each machine's reachability.
//
// Threading model. A run is blocking code on one thread from start to end:
// all its requests are sequential, it shares nothing with other runs and
// takes no lock (two runs against one service may interleave; the service's
// list is the only shared thing). Three roads start runs:
//   - the command sync_orvane_ssh_profiles runs one on a thread of the
//     state's ThreadRegistry and waits for it (commands.h);
//   - launch_ssh_profile_sync_task starts one on a registry thread after
//     connect_and_launch and nobody waits for it;
//   - connect_local_service calls push_and_report_ssh_profiles on its own
//     blocking thread.
// Nothing waits forever: each request ends within SyncLimits::request_timeout,
// the list is asked at most list_attempts times, and the run's stop token (the
// registry's, at shutdown) ends a request within about a second and a wait at
// once; a stopped run ends with stopped_error() and reports nothing.
//
// Secrets: the desktop token never appears in a log line, event or error text
// (URLs go through redact_url_for_log); the SSH password goes only into the
// body sent to the service, the web-login password only into the login body.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_error.h"
#include "core/host.h"
#include "core/thread_registry.h"
#include "sync/service_client.h"
#include "sync/ssh_host_records.h"

namespace orvane::sync {

// The algorithm of every road: select the profiles (none left: 0, 0, 0 with no
// request), read the service's list at `base_url` (trailing "/" removed),
// update or create one machine per profile, check each one. Writes the check
// lines to desktop.log; emits nothing. The error is a message whose text
// names the failed step.
std::expected<SshProfileSyncSummary, DesktopError> push_ssh_profiles_to_service(
    std::string_view base_url, std::string_view desktop_token, const std::vector<DesktopSshProfile>& profiles,
    std::stop_token stop = {}, const SyncLimits& limits = {});

// The command's body: the desktop token (its failure is the error), the run,
// and on success the summary line (or "没有可同步的 SSH 机器" when nothing was
// synced), logged and emitted as desktop-log. A failed run reports nothing.
std::expected<SshProfileSyncSummary, DesktopError> sync_ssh_profiles_task(
    Host& host, std::string_view base_url, const std::vector<DesktopSshProfile>& profiles,
    std::stop_token stop = {}, const SyncLimits& limits = {});

// The run of the local-service connect (and the body of the background run):
// push, then report like a background run: the summary line when something
// was synced, "同步 SSH 机器失败：<error>" when the run failed, nothing
// when nothing was synced or the run was stopped. Never fails.
void push_and_report_ssh_profiles(Host& host, std::string_view base_url, std::string_view desktop_token,
                                  const std::vector<DesktopSshProfile>& profiles, std::stop_token stop = {},
                                  const SyncLimits& limits = {});

// The background run after connect_and_launch: starts a thread of `threads`
// that gets the desktop token (ending silently when it cannot) and runs
// push_and_report_ssh_profiles with `base_url` (the launch result's url). It
// returns at once; the thread ends on its own or when `threads` stops it.
// A thread that cannot be started is reported as a failed run.
void launch_ssh_profile_sync_task(Host& host, ThreadRegistry& threads, std::string base_url,
                                  std::vector<DesktopSshProfile> profiles, const SyncLimits& limits = {});

}  // namespace orvane::sync
