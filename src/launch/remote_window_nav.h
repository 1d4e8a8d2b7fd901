#pragma once
// The main window and the world outside the program: sending the main
// window (the manager) to an address, coming back to it from a remote
// window, and handing an address to the desktop's default handler.
//
// All three run directly in the command dispatcher (any thread); the Host
// carries the window operations out on the UI thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"

namespace orvane::launch {

// Navigates the window "main" to `url` (parsed as an absolute URL; any
// scheme), logs it and emits "正在打开：<url>" as a desktop-log event.
// Errors: "main window not found" (checked before the URL), "invalid URL:
// <reason>", or the Host's error when the navigation fails.
std::expected<void, DesktopError> navigate_app_url(Host& host, std::string_view url);

// Closes the window `label` (trimmed; absent or blank: the calling window
// `current`) unless it is "main", then shows and focuses "main" without
// restoring it from the minimised state, and emits "已返回管理页". Closing a
// window that does not exist is no error; a missing "main" is.
std::expected<void, DesktopError> return_to_manager(Host& host, const std::optional<std::string>& label,
                                                    std::string_view current);

// Opens `url` with the desktop's default handler (never through a shell).
// Only http, https, mailto and tel addresses go out, and a file: address
// only when it names desktop.log: the text can come from a server (the
// sign-in address), and the default handler of other schemes or of an
// arbitrary local file may run programs. Errors: "failed to open URL: "
// followed by the reason.
std::expected<void, DesktopError> open_external_url(Host& host, std::string_view url);

}  // namespace orvane::launch
