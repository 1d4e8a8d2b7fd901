#pragma once
// The one WebKit web context of the program: a persistent website data store
// (local storage survives restarts: the front end keeps its profiles there),
// the "orvane" scheme that serves the embedded front end, and, on request, the
// automation that WebDriver drives.
#include <webkit2/webkit2.h>

#include <filesystem>

namespace orvane::platform {

// Creates the context with its data under `data_dir` (created if missing).
// UI thread. The caller owns the returned reference.
WebKitWebContext* create_web_context(const std::filesystem::path& data_dir, bool automation);

}  // namespace orvane::platform
