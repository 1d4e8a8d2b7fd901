#pragma once
// The memory a program takes with all the processes it started: the sum of
// the proportional set size (PSS) of a process and of its descendants, read
// from /proc. PSS shares each page among the processes that map it, so the
// libraries every process maps count once, and the figures of two programs
// add up the way the machine's memory does.
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_read.h"

namespace orvane::bench {

// The parent of a process, from /proc/<pid>/stat (the field after the state,
// which follows the name in parentheses; the name may hold anything).
inline std::optional<pid_t> parent_of(pid_t pid) {
  const auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  const std::string_view rest = std::string_view(*stat).substr(close + 4);  // ") S " then the parent
  pid_t parent = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec != std::errc{}) return std::nullopt;
  return parent;
}

// `root` and every process below it, root first.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// PSS in KiB of one process: the "Pss:" line of /proc/<pid>/smaps_rollup.
inline std::optional<uint64_t> pss_kib(pid_t pid) {
  const auto rollup = read_whole_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!rollup) return std::nullopt;
  const size_t at = rollup->find("\nPss:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*rollup).substr(at + 5);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  uint64_t kib = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), kib).ec != std::errc{}) return std::nullopt;
  return kib;
}

// PSS in KiB of `root` and its descendants; nothing when the root itself
// cannot be read (it ended). A descendant that ends meanwhile counts 0.
inline std::optional<uint64_t> process_tree_pss_kib(pid_t root) {
  const auto own = pss_kib(root);
  if (!own) return std::nullopt;
  uint64_t total = *own;
  const auto tree = process_tree(root);
  for (size_t i = 1; i < tree.size(); ++i) total += pss_kib(tree[i]).value_or(0);
  return total;
}

}  // namespace orvane::bench
