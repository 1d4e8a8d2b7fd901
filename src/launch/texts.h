#pragma once
// The texts of service deployment and launch that the front end, desktop.log
// and the tests quote exactly. Texts with "{}" are fmt formats; the comment
// says what fills them.

#include <fmt/format.h>

#include <string>

namespace orvane::launch::texts {

// One of the texts below with its "{}" filled in order.
std::string fill(const char* text, const auto&... args) { return fmt::format(fmt::runtime(text), args...); }

// ---- Progress lines -------------------------------------------------------

// The app-wide event that carries one progress line.
inline constexpr char kProgressEvent[] = "desktop-log";
// Step line: label, whole milliseconds.
inline constexpr char kStepLine[] = "{} 完成，用时 {}ms";

// ---- Package cache ----------------------------------------------------------

inline constexpr char kCacheDirName[] = "server-releases";
inline constexpr char kManifestCacheName[] = "latest.json";
// Legacy package file: version.
inline constexpr char kLegacyPackageName[] = "orvane-dev-server-{}.tar.gz";
// Split package file: kind, platform suffix, version, first 12 of sha256.
inline constexpr char kSplitPackageName[] = "orvane-dev-{}{}-{}-{}.tar.gz";
// Split package file of older releases: kind, platform suffix, version.
inline constexpr char kOlderSplitPackageName[] = "orvane-dev-{}{}-{}.tar.gz";
// What a download in progress ends with.
inline constexpr char kDownloadTempSuffix[] = "tar.gz.tmp";
inline constexpr char kBadSplitKind[] = "unknown package kind: {}";
inline constexpr char kUnsafeVersion[] = "release version is not usable in a file name: {}";
inline constexpr char kUnsafePlatform[] = "runtime platform is not usable in a file name: {}";
inline constexpr char kBadSha256[] = "release sha256 is not 64 lower-case hexadecimal digits: {}";

// ---- Release manifests --------------------------------------------------------

inline constexpr char kLegacyManifestPath[] = "/server/latest.json";
inline constexpr char kAppManifestPath[] = "/server/app/latest.json";
inline constexpr char kRuntimeManifestBase[] = "/server/runtime";
inline constexpr char kBuildClientFailed[] = "failed to build HTTP client: {}";
// Log lines: manifest URL; kind and manifest URL.
inline constexpr char kLogFetchLegacy[] = "fetch_server_release_manifest manifest={}";
inline constexpr char kLogServerReleaseManifest[] = "server_release_manifest manifest={}";
inline constexpr char kLogFetchSplit[] = "fetch_split_manifest kind={} manifest={}";
// Events.
inline constexpr char kCheckingLegacy[] = "检查远端安装包版本...";
inline constexpr char kCheckingSplit[] = "检查远端 {} 包版本...";  // kind
// Errors: the HTTP client's text; kind and the client's text.
inline constexpr char kLegacyFetchFailed[] = "获取远端安装包信息失败: {}";
inline constexpr char kLegacyParseFailed[] = "解析远端安装包信息失败: {}";
inline constexpr char kSplitFetchFailed[] = "获取远端 {} 包信息失败: {}";
inline constexpr char kSplitParseFailed[] = "解析远端 {} 包信息失败: {}";
inline constexpr char kCachedPackageUnusable[] = "缓存安装包不可用";
// Offline fallback: cached version; kind and cached version.
inline constexpr char kUsingCachedLegacyManifest[] = "更新服务暂不可用，使用缓存版本信息 {}";
inline constexpr char kUsingCachedSplit[] = "更新服务暂不可用，使用本机缓存 {} 包 {}";
inline constexpr char kUsingOlderCachedSplit[] = "更新服务暂不可用，使用旧缓存 {} 包 {}";
// Log lines: the fetch error's display text.
inline constexpr char kLogSplitUsingCache[] = "split manifest fetch failed, using cache: {}";
inline constexpr char kLogSplitUsingOlderCache[] = "split manifest fetch failed, using legacy cache: {}";

// ---- Package download ---------------------------------------------------------

// Legacy package. Version; version and size note; percentage; cause; status;
// expected and computed digest.
inline constexpr char kLegacyCached[] = "远端安装包 {} 已缓存";
inline constexpr char kLegacyDownloadStart[] = "下载远端安装包 {}{}...";
inline constexpr char kLegacyDownloadProgress[] = "下载远端安装包 {}%...";
inline constexpr char kLegacyDownloadFailed[] = "下载远端安装包失败: {}";
inline constexpr char kLegacyDownloadStatus[] = "下载远端安装包失败: HTTP {}";
inline constexpr char kLegacyChecksumMismatch[] = "远端安装包校验失败: expected {}, got {}";
inline constexpr char kUsingCachedLegacyPackage[] = "更新服务暂不可用，使用本机缓存安装包 {}";
inline constexpr char kLogDownloadServerRelease[] = "download_server_release manifest={}";
inline constexpr char kLogLegacyManifestFromCache[] = "server release manifest fetch failed, using cache: {}";

// Split packages, each led by the caller's label ("app 包", "本机 runtime 包").
// Label and version; label, milliseconds and path; label, version, first 12
// of sha256 and size note; label and percentage; label and cause; label and
// status; label, expected and computed digest; label, milliseconds, bytes and
// path.
inline constexpr char kSplitCached[] = "{} {} 已缓存";
inline constexpr char kLogSplitCached[] = "{} 使用本机缓存，用时 {}ms path={}";
inline constexpr char kSplitDownloadStart[] = "下载 {} {} ({}){}...";
inline constexpr char kSplitDownloadProgress[] = "下载 {} {}%...";
inline constexpr char kSplitDownloadFailed[] = "下载 {} 失败: {}";
inline constexpr char kSplitDownloadStatus[] = "下载 {} 失败: HTTP {}";
inline constexpr char kSplitChecksumMismatch[] = "{} 校验失败: expected {}, got {}";
inline constexpr char kLogSplitDownloaded[] = "{} 下载完成，用时 {}ms bytes={} path={}";

// Size note of a start text: whole MiB.
inline constexpr char kSizeNote[] = "，约 {} MB";

// ---- SSH side: remote state, install-script runs, upload ---------------------

inline constexpr char kDesktopRuntimeMarker[] = "cookie-samesite-lax-v1";
// Prefix of the install script's output lines in progress lines.
inline constexpr char kRemoteInstallPrefix[] = "远端安装: ";
// Shown (behind the prefix) while the script is silent.
inline constexpr char kInstallHeartbeat[] = "仍在执行...";
// Followed by the script's whole output.
inline constexpr char kInstallNoExitStatus[] = "remote install script ended without an exit status: ";
// Followed by the variable's name.
inline constexpr char kInstallValueHasNul[] = "install value contains a NUL byte: ";
inline constexpr char kPackageChangedDuringUpload[] = "package file changed during upload";
inline constexpr char kReleasePathInvalid[] = "release package path is invalid";
// Followed by the remote scp's status, ": " and its reply.
inline constexpr char kScpFailed[] = "remote scp failed with status ";
// Followed by the signal's name, ": " and the remote scp's reply.
inline constexpr char kScpKilledBySignal[] = "remote scp was killed by signal ";
// The remote scp answered on its standard output before the whole file and
// its trailing 0 byte had been sent: a real one answers only after them, so
// the file cannot have been written whole, whatever it said. Followed by the
// bytes of the file sent by then, " of ", the file's size and " bytes", then
// ": " and what the remote scp wrote, when it wrote text.
inline constexpr char kScpAnsweredEarly[] =
    "SCP protocol error: the remote scp answered before the end of the data; sent by then: ";
// Followed by the remote scp's own message (a missing folder, no permission).
inline constexpr char kScpRefused[] = "remote scp refused the upload: ";
// What stood where the remote scp's first answer belongs was text: the
// account's shell start-up printed it before scp began. The first bytes,
// quoted, go between the two parts.
inline constexpr char kScpShellPrinted[] = "the remote shell printed text before scp began: ";
inline constexpr char kScpShellPrintedHint[] =
    "; the account's shell start-up files (such as ~/.bashrc) should print nothing for non-interactive logins";
// What a step of the upload or of an install run waited for when the server
// stopped answering (ssh::texts::kServerStoppedAnswering).
inline constexpr char kWaitScpStart[] = "the remote scp to start";
inline constexpr char kWaitScpAnswer[] = "the remote scp's answer";
inline constexpr char kWaitScpData[] = "the remote scp to take the data";
inline constexpr char kWaitScpOutput[] = "the remote scp's output";
inline constexpr char kWaitScpEnd[] = "the remote scp to end";
inline constexpr char kWaitInstallScript[] = "the install script";
// Upload progress line: prefix, percentage, suffix.
inline constexpr char kUploadProgressPrefix[] = "上传远端安装包 ";
inline constexpr char kUploadProgressSuffix[] = "%...";
// probe_remote_server_version's failure when its blocking task could not be
// run or joined; followed by the cause.
inline constexpr char kProbeTaskFailed[] = "探测任务执行失败: ";

// ---- Deployment: ensure_remote_server, the split and the legacy form --------

inline constexpr char kInstallRootRequired[] = "install root is required";
// localPort 0 would leave the port to chance (a tunnel's or the local
// service's), while the answer must name the address the service is reached at.
inline constexpr char kLocalPortRequired[] = "local port must be between 1 and 65535";
// remotePort 0 would deploy a service told to listen on port 0 and a tunnel
// forwarding to it; every later quick connect would then redeploy.
inline constexpr char kRemotePortRequired[] = "remote port must be between 1 and 65535";
// Quick reuse check: installed version (or kVersionUnknown).
inline constexpr char kQuickReuse[] = "远端服务已运行（v{}），跳过版本检查";
inline constexpr char kQuickReuseLog[] = "quick connect: service running at v{}\n";
inline constexpr char kVersionUnknown[] = "unknown";
inline constexpr char kQuickCheckFailed[] = "远端服务未运行或配置不匹配，回退到完整安装流程";

// Platform probe. The command (42 characters); the whole output; the two
// lower-cased words; the platform id; milliseconds and platform id.
inline constexpr char kUnameCommand[] = R"sh(printf '%s %s' "$(uname -s)" "$(uname -m)")sh";
inline constexpr char kPlatformDetectFailed[] = "failed to detect remote runtime platform: {}";
inline constexpr char kPlatformUnsupported[] = "unsupported remote runtime platform: {}/{}";
inline constexpr char kRemotePlatform[] = "远端 runtime 平台：{}";
inline constexpr char kLogRemotePlatform[] = "远端 runtime 平台探测完成，用时 {}ms platform={}";

// Split attempt. Milliseconds and the failure's display text; the display
// text.
inline constexpr char kDevPackageActive[] = "dev full release package is active";
inline constexpr char kSplitManifestStep[] = "split manifest 检查";
inline constexpr char kUsingSplit[] = "使用 split app/runtime 部署协议";
inline constexpr char kLogSplitManifestFailed[] = "split manifest 检查失败，用时 {}ms error={}";
inline constexpr char kSplitFallback[] = "split 部署协议不可用，回退旧全量包：{}";

// Reuse decision of the legacy form. Installed version where a format has
// one.
inline constexpr char kForceLegacy[] = "已选择强制重新部署，跳过远端版本复用检查";
inline constexpr char kNotInstalled[] = "远端服务未运行或不可访问，准备部署";
inline constexpr char kLegacyReuse[] = "远端服务已运行且版本匹配：{}，跳过部署";
inline constexpr char kLegacyReuseLog[] = "remote service already running: {}\n";
inline constexpr char kLoginChanged[] = "平台登录账号配置已变化，准备重启远端服务";
inline constexpr char kMarkerChanged[] = "桌面端运行配置已变化，准备重启远端服务";
inline constexpr char kVersionNeedsUpdate[] = "远端服务版本 {} 需要更新，准备部署";

// Legacy deployment. Local path; command outputs; package file name; exit
// status and the script's whole output.
inline constexpr char kReleasePackageNotFound[] = "release package not found: {}";
inline constexpr char kPreparingRemoteDir[] = "准备远端目录...";
inline constexpr char kPrepareRemoteDirFailed[] = "failed to prepare remote directory: {}";
inline constexpr char kLegacyUploadSkipped[] = "远端 release 包已是最新，跳过上传";
inline constexpr char kLegacyUploading[] = "上传 release 包 {}...";
inline constexpr char kWriteHashFailed[] = "failed to write remote package hash: {}";
inline constexpr char kPreparingExtract[] = "准备解压远端服务...";
inline constexpr char kPrepareReleaseDirFailed[] = "failed to prepare release directory: {}";
inline constexpr char kExtractingLegacy[] = "解压远端服务包 {}...";
inline constexpr char kExtractLegacyFailed[] = "failed to extract remote package: {}";
inline constexpr char kRunningInstall[] = "运行远端安装脚本...";
inline constexpr char kInstallFailed[] = "remote install failed with status {}:\n{}";
inline constexpr char kInstallDone[] = "远端安装脚本执行完成";

// Split deployment. Log lines: host, port, install root, app sha, runtime
// sha, platform; the seven checks as true/false and milliseconds. The app
// manifest's version; package file names; platform id; exit status and the
// script's whole output.
inline constexpr char kLogSplitBegin[] =
    "split deploy begin host={} port={} install_root={} app_sha={} runtime_sha={} platform={}";
inline constexpr char kLogSplitCheck[] =
    "split deploy remote check app_marker={} app_files={} runtime_marker={} runtime_files={} auth={} "
    "desktop_marker={} service_ok={} elapsed={}ms";
inline constexpr char kSplitReuse[] = "远端服务已运行且 app/runtime 匹配：{}";
inline constexpr char kSplitReuseLog[] = "remote split service already running: {}\n";
inline constexpr char kForceSplit[] = "已选择强制重新部署，跳过 split 版本复用检查";
inline constexpr char kAppNeedsUpdate[] = "远端 app 包需要更新";
inline constexpr char kRuntimeNeedsUpdate[] = "远端 runtime 包需要更新";
inline constexpr char kAppSkipped[] = "远端 app 已安装且 sha 匹配，跳过下载和上传";
inline constexpr char kRuntimeSkipped[] = "远端 runtime 已安装且 sha 匹配，跳过下载和上传";
inline constexpr char kAppLabel[] = "app 包";
inline constexpr char kRuntimeLabel[] = "runtime 包";
// Upload labels: package file name.
inline constexpr char kAppUploadLabel[] = "app 包 {}";
inline constexpr char kRuntimeUploadLabel[] = "runtime 包 {}";
inline constexpr char kExtractingRuntime[] = "解压 runtime 包 {} ({})...";
inline constexpr char kExtractRuntimeStep[] = "解压 runtime 包";
inline constexpr char kExtractRuntimeFailed[] = "failed to extract runtime package: {}";
inline constexpr char kExtractingApp[] = "解压 app 包 {}...";
inline constexpr char kExtractAppStep[] = "解压 app 包";
inline constexpr char kExtractAppFailed[] = "failed to extract app package: {}";
inline constexpr char kSplitInstallFailed[] = "remote split install failed with status {}:\n{}";
inline constexpr char kSplitDeployStep[] = "远端 split 部署";

// One split package's upload. Label; label, milliseconds and remote path;
// label, milliseconds, local and remote path.
inline constexpr char kUploadSkipped[] = "远端 {} 已是最新，跳过上传";
inline constexpr char kLogUploadSkipped[] = "上传 {} 跳过，远端缓存命中，用时 {}ms remote={}";
inline constexpr char kUploading[] = "上传 {}...";
inline constexpr char kLogUploaded[] = "上传 {} 完成，用时 {}ms local={} remote={}";

}  // namespace orvane::launch::texts
