/*
 * Turns the path texts of the commands into the forms sent to the server or compared with each
 * other. Checking comes first: expand_home_path and join_child_name both go through
 * check_remote_path, so trimming and the NUL refusal are the same for both. The splitting and
 * folding helpers cannot fail and never resolve "..".
 */
#include "remote_fs/desktop_fs_paths.h"

#include <vector>

#include "remote_fs/desktop_fs_texts.h"
#include "ssh/text_util.h"

namespace orvane::remote_fs {
namespace {

namespace dt = desktop_fs_texts;

// A text of slashes alone becomes empty, which the callers must handle as the root case.
std::string_view strip_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::expected<std::string, DesktopError> check_remote_path(std::string_view path) {
  const std::string_view p = ssh::trim_unicode(path);
  if (p.empty()) return std::string(".");
  if (p.find('\0') != std::string_view::npos) return std::unexpected(DesktopError::message(dt::kNulInPath));
  return std::string(p);
}

std::expected<std::string, DesktopError> expand_home_path(std::string_view path, std::string_view home) {
  auto checked = check_remote_path(path);
  if (!checked) return checked;
  std::string_view p = *checked;
  // Only the bare tilde forms are expanded; "~bob/x" goes on unchanged as an ordinary relative
  // name.
  if (p != "~" && !p.starts_with("~/")) return checked;
  const std::string_view h = ssh::trim_unicode(home);
  if (h.empty()) return std::unexpected(DesktopError::message(dt::kHomeUnknown));
  const std::string_view base = strip_trailing_slashes(h);
  // A home of slashes alone is the root; "~" then means "/", not "".
  if (p == "~") return base.empty() ? std::string("/") : std::string(base);
  while (p.starts_with("~/")) p.remove_prefix(2);
  // With home "/home/u", "~/~/a" has shrunk to "a" here and gives "/home/u/a". A root home must
  // add just one slash, so "~/a" gives "/a".
  if (h == "/" || base.empty()) return "/" + std::string(p);
  return std::string(base) + "/" + std::string(p);
}

std::expected<std::string, DesktopError> join_child_name(std::string_view dir, std::string_view name) {
  const std::string_view n = ssh::trim_unicode(name);
  // A name with a slash, or "..", would place the entry outside `dir`.
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string_view::npos ||
      n.find('\0') != std::string_view::npos) {
    return std::unexpected(DesktopError::message(dt::kBadFileName));
  }
  // A blank folder becomes ".", so the result is "./name".
  auto d = check_remote_path(dir);
  if (!d) return d;
  if (*d == "/") return "/" + std::string(n);
  if (d->ends_with('/')) return *d + std::string(n);
  return *d + "/" + std::string(n);
}

std::optional<std::string> path_parent(std::string_view path) {
  const std::string_view p = strip_trailing_slashes(path);
  if (p.empty()) return std::nullopt;
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The slash found is the root itself; cutting before it would leave an empty text.
  if (slash == 0) return std::string("/");
  return std::string(p.substr(0, slash));
}

std::string path_file_name(std::string_view path) {
  const std::string_view p = strip_trailing_slashes(path);
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string_view desktop_fs_kind_name(std::optional<uint32_t> permissions) {
  if (!permissions) return "other";
  // The top four bits of the 16-bit mode hold the file type: 0x41ED masks to 0x4000, a directory.
  switch (*permissions & 0xF000) {
    case 0x4000: return "directory";
    case 0x8000: return "file";
    case 0xA000: return "symlink";
    default: return "other";
  }
}

std::string fold_remote_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The end position is included: for "a/" the last round reads an empty part at index 2, which is
  // dropped, and `i` then passes the size.
  while (i <= path.size()) {
    const size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Nothing is left of "", "." or "./"; an absolute path keeps at least its "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace orvane::remote_fs
