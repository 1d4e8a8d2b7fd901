/*
 * Lets a page check for an update, download it, install it and drop it. A check that finds one
 * stores it in a shared UpdaterPlugin and answers with a resource id; the later commands look the
 * entry up by that id, and a download must have filled it before an install can work. Check,
 * download and install run through off_ui on the task pool, while close runs directly in its
 * handler.
 */
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/bridge.h"
#include "platform/gtk_host.h"
#include "platform/plugins/plugins.h"
#include "platform/updater/updater.h"
#include "util/try.h"

namespace orvane::platform {
namespace {

constexpr char kUnknownUpdate[] = "update not found: ";
constexpr char kNotDownloaded[] = "the update has not been downloaded yet";

// An update a page holds by its resource id: what the check found and, once
// downloaded, the verified bytes.
struct UpdateEntry {
  updater::UpdateInfo info;
  // Empty until a download has succeeded; install() refuses the entry while it is.
  std::optional<updater::VerifiedUpdate> verified;
};

// Owns the entries and hands out their ids. Two locks keep short and long work apart: mutex_ is
// held just for a map access, entry_mutex_ for a whole download or install, so closing or checking
// never waits for a transfer.
class UpdaterPlugin {
 public:
  explicit UpdaterPlugin(std::function<const AppContext&()> context) : context_(std::move(context)) {}

  // Builds the configuration afresh from the application context on each call. Without "updater"
  // settings an empty object is parsed instead, and a given timeout replaces only check_timeout.
  std::expected<updater::UpdaterConfig, std::string> config(std::optional<uint64_t> timeout_ms) const {
    const AppContext& ctx = context_();
    const Json settings = ctx.plugins.contains("updater") ? ctx.plugins["updater"] : Json::object();
    ORV_TRY(config, updater::updater_config_from_settings(settings, ctx.version));
    if (timeout_ms) config.check_timeout = std::chrono::milliseconds(*timeout_ms);
    return config;
  }

  uint64_t keep(updater::UpdateInfo info) {
    std::lock_guard lock(mutex_);
    // Ids count up from 1 and are not reused, so a closed id gives an error instead of reaching a
    // later update.
    const uint64_t rid = next_rid_++;
    entries_.emplace(rid, std::make_shared<UpdateEntry>(UpdateEntry{std::move(info), std::nullopt}));
    return rid;
  }

  std::expected<std::shared_ptr<UpdateEntry>, std::string> find(uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return std::unexpected(kUnknownUpdate + std::to_string(rid));
    // The caller gets shared ownership: a close during a download removes the map entry, but the
    // UpdateEntry lives until the running job lets go of it.
    return it->second;
  }

  void close(uint64_t rid) {
    std::lock_guard lock(mutex_);
    // An unknown or already closed id erases nothing and is no error.
    entries_.erase(rid);
  }

  std::mutex& entry_mutex() { return entry_mutex_; }

 private:
  std::function<const AppContext&()> context_;
  std::mutex mutex_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, std::shared_ptr<UpdateEntry>> entries_;
  // Downloads and installs of any update run one at a time.
  std::mutex entry_mutex_;
};

Json event_json(const updater::DownloadEvent& e) {
  Json out = Json::object();
  switch (e.kind) {
    case updater::DownloadEvent::Kind::kStarted:
      out["event"] = "Started";
      // An unknown length is sent as null, so the key is present either way.
      out["data"] = Json{{"contentLength", e.content_length ? Json(*e.content_length) : Json(nullptr)}};
      break;
    case updater::DownloadEvent::Kind::kProgress:
      out["event"] = "Progress";
      out["data"] = Json{{"chunkLength", e.chunk_length}};
      break;
    case updater::DownloadEvent::Kind::kFinished:
      out["event"] = "Finished";
      break;
  }
  return out;
}

// Runs with entry_mutex held by the caller, since it writes entry.verified. On failure that field
// is left alone, so bytes from an earlier successful download stay installable.
std::expected<void, std::string> download(UpdaterPlugin& plugin, UpdateEntry& entry, const Channel& channel) {
  ORV_TRY(config, plugin.config(std::nullopt));
  ORV_TRY(verified, updater::download_update(config, entry.info,
                                             [&](const updater::DownloadEvent& e) { channel.send(event_json(e)); }));
  entry.verified = std::move(verified);
  return {};
}

std::expected<void, std::string> install(UpdateEntry& entry) {
  if (!entry.verified) return std::unexpected(std::string(kNotDownloaded));
  ORV_TRY(target, updater::default_install_path());
  return updater::install_update(*entry.verified, target);
}

// Blocking work of the updater runs on the program's task pool; the answer
// goes back through the call's responder, also when the pool refuses it or
// drops it unrun at shutdown.
void off_ui(TaskPool& tasks, Call call, std::function<Reply(const Call&)> work) {
  // Shared because both the posted job and the refusal branch below need the call after it has
  // been moved from the handler.
  auto shared = std::make_shared<PendingCall>(std::move(call), std::string(kShuttingDownText));
  auto posted = tasks.post([shared, work = std::move(work)] { shared->respond(work(shared->call())); });
  if (!posted) shared->respond(std::unexpected(posted.error()));
}

}  // namespace

void add_updater_plugin(Bridge& bridge, GtkHost& host, TaskPool& tasks, std::function<const AppContext&()> context) {
  // Each handler holds a reference to this one object, which is how an id from check is known to
  // the other commands.
  auto plugin = std::make_shared<UpdaterPlugin>(std::move(context));

  bridge.add_plugin_command("plugin:updater|check", [plugin, &host, &tasks](Call call) {
    off_ui(tasks, std::move(call), [plugin, &host](const Call& c) -> Reply {
      ORV_TRY(timeout, ArgReader(c, host).optional<uint64_t>("timeout"));
      ORV_TRY(config, plugin->config(timeout));
      ORV_TRY(found, updater::check_for_update(config));
      // No update is a successful answer of null, and no id is used up.
      if (!found) return Json(nullptr);
      Json out = Json::object();
      out["currentVersion"] = found->current_version;
      out["version"] = found->version;
      out["date"] = found->pub_date.empty() ? Json(nullptr) : Json(found->pub_date);
      out["body"] = found->notes.empty() ? Json(nullptr) : Json(found->notes);
      out["rawJson"] = found->raw;
      // Must come last: it moves the contents out of `found`, which the lines above still read.
      out["rid"] = plugin->keep(std::move(*found));
      return out;
    });
  });

  // Both download commands: `rid` and `onEvent`, then the download, then
  // (for download_and_install) the install of what was verified.
  for (const bool then_install : {false, true}) {
    // The flag is captured by value below, because the handler outlives this loop.
    const char* name = then_install ? "plugin:updater|download_and_install" : "plugin:updater|download";
    bridge.add_plugin_command(name, [plugin, &host, &tasks, then_install](Call call) {
      off_ui(tasks, std::move(call), [plugin, &host, then_install](const Call& c) -> Reply {
        ArgReader args(c, host);
        ORV_TRY(rid, args.required<uint64_t>("rid"));
        ORV_TRY(channel, args.channel("onEvent"));
        ORV_TRY(entry, plugin->find(rid));
        // Taken after find() has released mutex_, so the two locks are never held together here.
        // It covers download and install as one step, so no other job can change the entry in
        // between.
        std::lock_guard lock(plugin->entry_mutex());
        auto downloaded = download(*plugin, *entry, channel);
        // A failed download is answered with its own error and never goes on to the install.
        if (!downloaded || !then_install) return to_reply(std::move(downloaded));
        return to_reply(install(*entry));
      });
    });
  }

  bridge.add_plugin_command("plugin:updater|install", [plugin, &host, &tasks](Call call) {
    off_ui(tasks, std::move(call), [plugin, &host](const Call& c) -> Reply {
      ORV_TRY(rid, ArgReader(c, host).required<uint64_t>("rid"));
      ORV_TRY(entry, plugin->find(rid));
      std::lock_guard lock(plugin->entry_mutex());
      return to_reply(install(*entry));
    });
  });


  // The update handle's close: the page is done with the update.
  bridge.add_plugin_command("plugin:resources|close", [plugin, &host](Call call) {
    auto rid = ArgReader(call, host).required<uint64_t>("rid");
    // Answered in the handler without the pool: close() waits only for mutex_, which is never held
    // during a transfer.
    if (!rid) return call.respond(std::unexpected(rid.error()));
    plugin->close(*rid);
    call.respond(Json(nullptr));
  });
}

}  // namespace orvane::platform
