/*
 * Holds the wording of errors and log lines apart from the code that raises them, together with
 * the path and header name of the sync request. Texts ending in a blank are joined to a
 * std::string with +, while those with "{}" go through fmt::runtime where store.cc and snapshot.cc
 * use them. The compiler does not check such placeholders, so their number and order must be kept
 * in step with the arguments at each call.
 */
#pragma once
// The texts of the team space that users, desktop.log and tests see. A
// constant ending in a blank or ": " is followed by a value; "{}" marks where
// fmt puts a value in.

namespace orvane::team_space::texts {

// Rules for kinds, ids, versions and trash ids.
inline constexpr char kBadKind[] = "kind 必须是 skill 或 tool";
// The limit is tested in bytes: 22 three-byte characters make 66 and get this text.
inline constexpr char kIdLength[] = "id 必须 1-64 字符";
// Tested before the characters in between, so "-a" gets this text and "a.b" the next one.
inline constexpr char kIdEnds[] = "id 首尾必须为字母或数字";
inline constexpr char kIdChars[] = "id 只能含 a-z 0-9 _ -";
inline constexpr char kVersionLength[] = "version 长度 1-32";
// Followed by the character in quotes, escaped if it is not printable.
inline constexpr char kVersionChar[] = "version 含非法字符: ";
inline constexpr char kTrashIdForm[] = "回收站 id 格式不识别";

// Folders, the path guard and the atomic write.
inline constexpr char kMkdir[] = "mkdir {}: {}";
inline constexpr char kOutside[] = "路径越界: ";
// Reached only by a target that has passed the kOutside test.
inline constexpr char kParentComponent[] = "路径含 ..";
inline constexpr char kMissingParent[] = "missing parent dir";
inline constexpr char kCreate[] = "create {}: {}";
inline constexpr char kWrite[] = "write {}: {}";
inline constexpr char kFlush[] = "flush {}: {}";
// Takes the temporary file, the target and the system's text, in that order.
inline constexpr char kRename[] = "rename {} -> {}: {}";

// Local skills and tools.
inline constexpr char kSkillMissing[] = "技能不存在: ";
inline constexpr char kToolMissing[] = "工具不存在: ";
inline constexpr char kSkillExists[] = "技能已存在: {} (请改用编辑)";
inline constexpr char kToolExists[] = "工具已存在: {} (请改用编辑)";
inline constexpr char kMtimeMismatch[] = "本机文件已被其他进程修改（mtime 不一致 actual={} expected={})";
inline constexpr char kManifestNotJson[] = "manifest 非合法 JSON: ";
inline constexpr char kManifestSerialise[] = "manifest 序列化失败: ";

// The trash.
inline constexpr char kTrashMoveFailed[] = "移入回收站失败: ";
inline constexpr char kDeleteLog[] = "team_space_delete_local kind={} id={} trash={}";
inline constexpr char kTrashEntryMissing[] = "回收站条目不存在";
inline constexpr char kRestoreTargetExists[] = "已存在同名条目 {}（用 restore_as_id 指定新 id）";
inline constexpr char kRestoreFailed[] = "还原失败: ";

// Installed team items.
inline constexpr char kInstallRenameFailed[] = "install rename failed: ";
inline constexpr char kNotInstalled[] = "未安装";
inline constexpr char kUninstallFailed[] = "卸载失败: ";

// Team bundles.
inline constexpr char kBundleDecode[] = "bundle_b64 解码失败: ";
inline constexpr char kBundleTooLarge[] = "bundle 超过 {} 字节";
inline constexpr char kBundleSha[] = "bundle sha 校验失败 (expected {}, got {})";
inline constexpr char kBadTar[] = "无效的 tar: ";
inline constexpr char kTarEntry[] = "tar 项错误: ";
inline constexpr char kTooManyMembers[] = "bundle 文件数超过 {}";
inline constexpr char kMemberPathError[] = "成员路径错误: ";
inline constexpr char kMemberPathTooLong[] = "成员路径过长: ";
inline constexpr char kMemberIllegalPath[] = "成员含非法路径: ";
inline constexpr char kMemberDotDot[] = "成员含 ..: ";
inline constexpr char kMemberDevice[] = "不允许设备 / FIFO: ";
inline constexpr char kMemberLink[] = "不允许符号链接 / 硬链接: ";
inline constexpr char kMemberUnknownType[] = "未知成员类型: ";
inline constexpr char kMemberTooLarge[] = "成员过大: ";
inline constexpr char kBundleTotalTooLarge[] = "bundle 总大小超过限制";
inline constexpr char kMemberRead[] = "read {}: {}";

// Snapshot and push.
inline constexpr char kBaseUrlScheme[] = "base_url must be http(s)";
inline constexpr char kTokenEmpty[] = "desktop_token 为空";
inline constexpr char kSnapshotSerialise[] = "snapshot 序列化失败: ";
// Used only when the request failed for want of a client; other failures without a response head
// use kUnreachable.
inline constexpr char kHttpClient[] = "HTTP client 构建失败: ";
inline constexpr char kUnreachable[] = "remote unreachable: ";
// Takes the status and at most 200 characters of the reply, with the token already replaced.
inline constexpr char kRemoteStatus[] = "remote returned {}: {}";
// The first count covers skills and tools together, and the address is redacted before it is
// logged.
inline constexpr char kPushLog[] = "team_space_push_snapshot_to_remote items={} installed={} url={}";
// Begins with the slash because the push strips trailing ones from the base address.
inline constexpr char kSyncPath[] = "/api/orvane/team-space/sync";
inline constexpr char kTokenHeader[] = "X-Orvane-Desktop-Token";
// Stands in for the token both as given and with surrounding blanks trimmed.
inline constexpr char kRedacted[] = "<redacted>";

}  // namespace orvane::team_space::texts
