/*
 * Works out names and paths for transfers from text alone, without touching a disk or a server.
 * Most functions first cut trailing slashes and then split at the last remaining "/". The delete
 * checks instead compare the normal form built by lexical_remote_path, so that different spellings
 * of one place look equal.
 */
#include "remote_fs/transfer_names.h"

#include <vector>

namespace orvane::remote_fs {
namespace {

// The result is a view into the caller's text and must not outlive it. "/" and "///" become empty,
// which each caller has to handle.
std::string_view strip_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// "." and ".." come back unchanged, so the result needs is_plain_local_name before it is used as a
// file name.
std::string download_local_name(std::string_view remote_path) {
  const std::string_view p = strip_trailing_slashes(remote_path);
  const size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.empty() ? std::string("download") : std::string(last);
}

bool is_plain_local_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string upload_remote_name(std::string_view local_path) {
  std::string_view p = local_path;
  // Repeats until nothing changes, since one cut can expose another: "a/.//." becomes "a/.//",
  // then "a/." and "a" in the next pass.
  for (;;) {
    const std::string_view before = p;
    p = strip_trailing_slashes(p);
    if (p == ".") p = {};
    if (p.ends_with("/.")) p.remove_suffix(2);
    if (p == before) break;
  }
  const size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "..") return "upload";
  return std::string(last);
}

std::string upload_folder_text(std::string_view remote_dir) { return std::string(strip_trailing_slashes(remote_dir)); }

std::optional<std::string> remote_parent_dir(std::string_view path) {
  const std::string_view p = strip_trailing_slashes(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "/srv" the text before the slash is empty, so the root is named explicitly.
  if (slash == 0) return std::string("/");
  return std::string(p.substr(0, slash));
}

std::string lexical_remote_path(std::string_view path) {
  std::string root;
  std::string_view rest = path;
  if (path.starts_with('/')) {
    root = "/";
  } else if (path == "~" || path.starts_with("~/")) {
    root = "~";
    // Only "~" goes; the "/" after it merely yields an empty part, skipped below. "~bob/x" does
    // not come here and counts as relative.
    rest.remove_prefix(1);
  } else {
    root = ".";
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "a/../../b" drops "a", keeps the second
      // ".." and gives "../b". Under "/" there is nothing above, so "/../etc" is "/etc".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root != "/") {
        // Above the home or the starting folder: somewhere else entirely.
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return root;
  // Every part brings its own "/", so starting from "/" would give "//srv".
  std::string out = root == "/" ? "" : root;
  for (const auto& part : parts) {
    out += '/';
    out += part;
  }
  if (root == "." ) out.erase(0, 2);  // "./a" → "a"
  return out;
}

bool delete_path_refused(std::string_view path) {
  if (path.empty()) return true;
  const std::string n = lexical_remote_path(path);
  return n == "/" || n == "~" || n == ".";
}

bool is_root_or_home(std::string_view resolved, std::string_view home) {
  const std::string n = lexical_remote_path(resolved);
  if (n == "/" || n == ".") return true;
  std::string absolute = n;
  // Joined to the home and folded again: with home "/home/u", "../u" becomes "/home/u/../u", then
  // "/home/u", and matches.
  if (!n.starts_with('/') && !n.starts_with('~')) absolute = std::string(home) + "/" + n;
  return lexical_remote_path(absolute) == lexical_remote_path(home);
}

}  // namespace orvane::remote_fs
