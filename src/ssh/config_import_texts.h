#pragma once
// The texts of the ssh config import that callers and tests quote exactly.

namespace orvane::ssh::config_import_texts {

inline constexpr char kNoHomeFolder[] = "无法定位本机用户目录";
// Followed by the config path, " (", the cause and ")".
inline constexpr char kReadFailedPrefix[] = "读取 SSH 配置失败: ";

// desktop.log lines.
inline constexpr char kLogCommand[] = "command import_local_ssh_hosts ";
// Followed by the number of hosts and kLogFoundSuffix.
inline constexpr char kLogFoundPrefix[] = "import_local_ssh_hosts found ";
inline constexpr char kLogFoundSuffix[] = " hosts";

}  // namespace orvane::ssh::config_import_texts
