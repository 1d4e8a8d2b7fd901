#pragma once
// The texts of the remote windows and navigation commands that pages and
// tests quote exactly.
namespace orvane::launch::window_texts {

// Window settings.
inline constexpr char kDefaultLabel[] = "remote";
inline constexpr char kDefaultTitle[] = "Orvane Dev Remote";
inline constexpr char kMainLabel[] = "main";
inline constexpr char kReloadKey[] = "_orvane_desktop_reload";
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 860;
inline constexpr int kMinWidth = 920;
inline constexpr int kMinHeight = 640;

// open_remote_window errors.
inline constexpr char kBadRemoteUrl[] = "远端地址无效: ";
inline constexpr char kRemoteSchemeRefused[] = "远端窗口只支持 http/https 地址";
inline constexpr char kRemoteNavigateFailed[] = "远端窗口跳转失败: ";
inline constexpr char kRemoteFocusFailed[] = "远端窗口聚焦失败: ";
inline constexpr char kRemoteCreateFailed[] = "远端窗口创建失败: ";

// navigate_app_url, return_to_manager, open_external_url errors.
inline constexpr char kMainWindowNotFound[] = "main window not found";
inline constexpr char kInvalidUrl[] = "invalid URL: ";
inline constexpr char kOpenUrlFailed[] = "failed to open URL: ";
// Behind kOpenUrlFailed: an address the desktop's handler is not given.
inline constexpr char kOpenUrlRefused[] =
    "only http, https, mailto and tel addresses and the desktop log open outside the program";

// desktop-log event texts.
inline constexpr char kOpening[] = "正在打开：";
inline constexpr char kReturnedToManager[] = "已返回管理页";

// desktop.log lines.
inline constexpr char kLogOpenRemoteWindow[] = "command open_remote_window ";
inline constexpr char kLogNavigateAppUrl[] = "command navigate_app_url ";
inline constexpr char kLogNavigateDispatched[] = "navigate_app_url dispatched ";
inline constexpr char kLogNavigateFailed[] = "navigate_app_url failed ";
inline constexpr char kLogReturnToManager[] = "command return_to_manager label=";
inline constexpr char kLogCurrent[] = " current=";
inline constexpr char kLogOpenExternalUrl[] = "command open_external_url ";

}  // namespace orvane::launch::window_texts
