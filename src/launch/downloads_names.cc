#include "launch/downloads_names.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "launch/downloads_texts.h"
#include "ssh/text_util.h"
#include "util/rename_no_replace.h"
#include "util/utf8.h"
#include "util/xdg_dirs.h"

namespace orvane::launch {
namespace fs = std::filesystem;
namespace {

namespace dt = download_texts;

// Numbered names tried after the name itself, then names with a random part
// (the numbers are used up only when someone has downloaded one file a
// thousand times; a random name still never replaces anything).
constexpr size_t kNumberedNames = 999;
constexpr size_t kRandomNames = 16;
constexpr size_t kCandidates = 1 + kNumberedNames + kRandomNames;

bool name_taken(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Length of the UTF-8 sequence that starts with `lead` (the text is valid).
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

uint32_t code_point(std::string_view seq) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool replaced(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return utf8_lossy(out);
}

std::string random_suffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 16; ++i) out += kHex[device() & 0xF];
  return out;
}

// The names of unique_download_path, in their order: 0 is the name itself,
// 1..999 numbered, then random.
class NameCandidates {
 public:
  explicit NameCandidates(std::string name) : name_(std::move(name)) {
    // Stem and extension as a path splits them: the extension follows the
    // last "." that is not the first character.
    const size_t dot = name_.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      stem_ = name_.substr(0, dot);
      extension_ = name_.substr(dot + 1);
    } else {
      stem_ = name_;
    }
    if (ssh::trim_unicode(stem_).empty()) stem_ = dt::kDefaultFileName;
  }

  // A name of the longest length the folder takes stays within it once
  // numbered: the stem is cut (never inside a character) to make room.
  std::string at(size_t index) const {
    if (index == 0) return name_;
    const std::string number = "-" + (index <= kNumberedNames ? std::to_string(index) : random_suffix());
    const std::string suffix = extension_ ? number + "." + *extension_ : number;
    if (stem_.size() + suffix.size() <= NAME_MAX) return stem_ + suffix;
    if (suffix.size() < NAME_MAX) return std::string(utf8_prefix(stem_, NAME_MAX - suffix.size())) + suffix;
    // An extension that fills the name on its own: the whole name cut, then numbered.
    return std::string(utf8_prefix(name_, NAME_MAX - number.size())) + number;
  }

 private:
  std::string name_;
  std::string stem_;
  std::optional<std::string> extension_;
};

// "<name>.part"; where that would be longer than the folder takes
// (NAME_MAX), "<name cut>.<16 hex digits>.part", the digits a hash of the
// whole name, so that every name that can be downloaded has a temporary file
// of its own, the same on every call.
fs::path with_part_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() + std::strlen(dt::kPartSuffix) <= NAME_MAX) {
    fs::path part = path;
    part += dt::kPartSuffix;
    return part;
  }
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
  const std::string tail = fmt::format(".{:016x}{}", hash, dt::kPartSuffix);
  return path.parent_path() / (std::string(utf8_prefix(name, NAME_MAX - tail.size())) + tail);
}

}  // namespace

std::optional<fs::path> download_dir() {
  if (auto dir = xdg_user_dir("DOWNLOAD")) return dir;
  if (auto home = home_dir()) return *home / "Downloads";
  return std::nullopt;
}

std::string download_file_name(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const size_t n = std::min(sequence_length(static_cast<unsigned char>(valid[i])), valid.size() - i);
    const std::string_view seq = std::string_view(valid).substr(i, n);
    if (replaced(code_point(seq))) {
      out += '_';
    } else {
      out.append(seq);
    }
    i += n;
  }
  const std::string_view trimmed = ssh::trim_unicode(trim_dots(ssh::trim_unicode(out)));
  if (trimmed.empty()) return dt::kDefaultFileName;
  return std::string(trimmed);
}

std::string unique_download_path(const fs::path& dir, std::string_view name) {
  const NameCandidates candidates(download_file_name(name));
  std::string candidate;
  for (size_t i = 0; i < kCandidates; ++i) {
    candidate = candidates.at(i);
    if (!name_taken(dir / candidate)) return candidate;
  }
  // Practically unreachable; create_download_part refuses to create it.
  return candidate;
}

std::optional<std::string> content_disposition_file_name(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = ssh::trim_unicode(value.substr(start, end - start));
    start = end + 1;
    if (!piece.starts_with("filename*=") && !piece.starts_with("filename=")) continue;
    std::string_view name = ssh::trim_unicode(piece.substr(piece.find('=') + 1));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    if (name.starts_with("UTF-8''") || name.starts_with("utf-8''")) {
      return download_file_name(percent_decode_lossy(name.substr(7)));
    }
    return download_file_name(name);
  }
  return std::nullopt;
}

std::expected<DownloadPart, DownloadPartError> create_download_part(const fs::path& dir, std::string_view name,
                                                                    DownloadName how) {
  std::string base_name = how == DownloadName::kAsGiven ? std::string(name) : download_file_name(name);
  const NameCandidates candidates(base_name);
  for (size_t i = 0; i < kCandidates; ++i) {
    std::string candidate = candidates.at(i);
    const fs::path path = dir / candidate;
    if (name_taken(path)) continue;
    const fs::path part = with_part_suffix(path);
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Another download's temporary file (running, or left by a failure):
      // never shared, never emptied.
      if (errno == EEXIST) continue;
      return std::unexpected(DownloadPartError{part, std::error_code(errno, std::system_category())});
    }
    return DownloadPart{dir, std::move(base_name), std::move(candidate), path, part, i, UniqueFd(fd)};
  }
  return std::unexpected(DownloadPartError{with_part_suffix(dir / candidates.at(0)),
                                           std::make_error_code(std::errc::file_exists)});
}

std::expected<fs::path, std::error_code> commit_download_part(const DownloadPart& part) {
  const int err = rename_no_replace(part.part, part.path);
  if (err == 0) return part.path;
  if (err != EEXIST) return std::unexpected(std::error_code(err, std::system_category()));
  // The name was taken after the temporary file was made: the next one that
  // neither exists nor is being downloaded.
  const NameCandidates candidates(part.base_name);
  for (size_t i = part.candidate + 1; i < kCandidates; ++i) {
    const fs::path next = part.dir / candidates.at(i);
    if (name_taken(next) || name_taken(with_part_suffix(next))) continue;
    const int next_err = rename_no_replace(part.part, next);
    if (next_err == 0) return next;
    if (next_err != EEXIST) return std::unexpected(std::error_code(next_err, std::system_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<fs::path, std::error_code> reserve_download_name(const fs::path& dir, std::string_view name) {
  const NameCandidates candidates(download_file_name(name));
  for (size_t i = 0; i < kCandidates; ++i) {
    const fs::path path = dir / candidates.at(i);
    if (name_taken(path) || name_taken(with_part_suffix(path))) continue;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    ::close(fd);
    return path;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace orvane::launch
