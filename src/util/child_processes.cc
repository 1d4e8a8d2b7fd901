#include "util/child_processes.h"

#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/file_read.h"

namespace orvane {
namespace {

// The parent's id from the text of /proc/<id>/stat: "id (name) state ppid ...".
// The name may hold spaces and parentheses, so the fields are counted from
// its last closing parenthesis.
bool parent_of(std::string_view stat, pid_t& parent) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  std::string_view rest = stat.substr(close + 2);  // "state ppid ..."
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  rest.remove_prefix(space + 1);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  return ec == std::errc();
}

bool all_digits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!all_digits(name)) continue;
    // A process may end between the listing and the read: it is no child then.
    auto stat = read_whole_file(it->path() / "stat");
    pid_t ppid = 0;
    if (!stat || !parent_of(*stat, ppid) || ppid != parent) continue;
    pid_t pid = 0;
    std::from_chars(name.data(), name.data() + name.size(), pid);
    out.push_back(pid);
  }
  return out;
}

}  // namespace orvane
