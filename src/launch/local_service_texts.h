#pragma once
// The texts of the local service (connect_local_service and the local
// install) that desktop.log, the front end and the tests quote exactly. Texts
// with "{}" are fmt formats; the comment says what fills them.

namespace orvane::launch::local_texts {

// ---- connect_local_service ---------------------------------------------------

// Command line (logged): local port, "true" or "false".
inline constexpr char kLogCommand[] = "command connect_local_service port={} force_redeploy={}";
// Prefix of the failure when the blocking task could not run or ended
// abnormally; followed by the cause.
inline constexpr char kTaskFailed[] = "本机服务任务执行失败: ";
// The service's addresses: local port; url and the desktop token.
inline constexpr char kUrl[] = "http://127.0.0.1:{}/";
inline constexpr char kEmbedUrl[] = "{}?desktop_token={}";
// Profile sync (logged and emitted): synced, reachable, unreachable; the
// failure's display text.
inline constexpr char kProfilesSynced[] = "已同步 {} 个 SSH 机器到 Orvane，检测成功 {} 个，失败 {} 个";
inline constexpr char kProfileSyncFailed[] = "同步 SSH 机器失败：{}";
// Emitted only, with `url` (never embedUrl).
inline constexpr char kConnected[] = "本机服务已连接：{}";

// ---- local_install: progress lines (emitted only) ----------------------------------

inline constexpr char kPreparingRoot[] = "准备本机安装目录...";
// The failure text of local_runtime_platform.
inline constexpr char kSkippingRuntime[] = "跳过本机 runtime 包：{}";
inline constexpr char kRuntimeUpToDate[] = "本机 runtime 包 sha 匹配，跳过解压";
// Package file name, platform id.
inline constexpr char kExtractingRuntime[] = "解压本机 runtime 包 {} ({})...";
inline constexpr char kPackageUpToDate[] = "本机 release 包已是最新，跳过复制";
// Package file name.
inline constexpr char kCopyingPackage[] = "复制本机 release 包 {}...";
inline constexpr char kAppUpToDate[] = "本机服务 app 包 sha 匹配，跳过解压";
inline constexpr char kPreparingExtract[] = "准备解压本机服务...";
// Package file name.
inline constexpr char kExtractingApp[] = "解压本机服务包 {}...";
inline constexpr char kRunningScript[] = "运行本机安装脚本...";
inline constexpr char kInstallDone[] = "本机服务安装完成";
// Leads each shown line of the install script's output.
inline constexpr char kLocalInstallPrefix[] = "本机安装: ";
// Install-script output lines containing this are shown as well.
inline constexpr char kShownMarker[] = "orvane-dev";

// Labels of the package downloads.
inline constexpr char kAppLabel[] = "本机 app 包";
inline constexpr char kRuntimeLabel[] = "本机 runtime 包";

// ---- local_install: errors ------------------------------------------------------

inline constexpr char kInstallRootRequired[] = "install root is required";
// Operating system, architecture.
inline constexpr char kUnsupportedPlatform[] = "unsupported local runtime platform: {}/{}";
// Why the archive was refused or could not be unpacked.
inline constexpr char kRuntimeExtractFailed[] = "local runtime extract failed: {}";
inline constexpr char kPackageExtractFailed[] = "local package extract failed: {}";
// Exit status, the script's whole output.
inline constexpr char kInstallFailed[] = "local install failed with status {}:\n{}";

// ---- Package extraction: why an archive is refused ---------------------------------

// Each: the entry's name as the archive gives it.
inline constexpr char kEntryAbsolute[] = "absolute path in package: {}";
inline constexpr char kEntryDotDot[] = "\"..\" in package path: {}";
inline constexpr char kEntryUnnamed[] = "package entry without a name";
inline constexpr char kEntryBadType[] = "unsupported entry type in package: {}";
// Link name, link target.
inline constexpr char kLinkEscapes[] = "link in package points outside its folder: {} -> {}";
// Hard link name, its target.
inline constexpr char kHardLinkBad[] = "hard link in package leaves its folder: {} -> {}";
// libarchive's own text.
inline constexpr char kArchiveUnreadable[] = "cannot read package: {}";
inline constexpr char kArchiveWriteFailed[] = "cannot unpack package: {}";
// What could not be done, the system's text.
inline constexpr char kStagingFailed[] = "cannot prepare unpack folder: {}";
inline constexpr char kPlaceFailed[] = "cannot move unpacked package into place: {}";

}  // namespace orvane::launch::local_texts
