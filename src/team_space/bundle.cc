#include "team_space/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "team_space/installed.h"
#include "team_space/texts.h"
#include "util/base64.h"
#include "util/sha256.h"

namespace orvane::team_space {
namespace {

// The longest base64 text whose decoding can stay within the limit; anything
// longer is refused before a byte is decoded.
constexpr size_t kMaxBase64Chars = (kBundleMaxBytes + 2) / 3 * 4;

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string reader_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

bool has_dot_dot_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The member's type rule: nullopt for a regular file, an empty text for a
// folder (skipped), else the refusal's prefix.
std::optional<const char*> refused_type(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) return texts::kMemberLink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      if (archive_entry_sparse_count(entry) > 0) return texts::kMemberUnknownType;
      return std::nullopt;
    case AE_IFDIR: return "";
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFIFO: return texts::kMemberDevice;
    case AE_IFLNK: return texts::kMemberLink;
    default: return texts::kMemberUnknownType;
  }
}

// The type flag of the member whose header the reader has just taken, read
// from that header block itself: the archive library reports a contiguous
// file (7) and every type flag it does not know as a regular file. The
// member's own header is the last block the reader consumed (any long-name
// and extended headers come before it); nullopt when that block is not a tar
// header (its checksum does not match), as for a sparse member whose map
// follows its header.
std::optional<char> header_type_flag(archive* a, const std::vector<uint8_t>& bundle) {
  constexpr size_t kBlockBytes = 512;
  constexpr size_t kChecksumAt = 148;
  constexpr size_t kChecksumBytes = 8;
  constexpr size_t kTypeFlagAt = 156;
  const la_int64_t consumed = archive_filter_bytes(a, 0);
  if (consumed < static_cast<la_int64_t>(kBlockBytes) || static_cast<uint64_t>(consumed) > bundle.size()) {
    return std::nullopt;
  }
  const uint8_t* block = bundle.data() + (static_cast<size_t>(consumed) - kBlockBytes);
  // The stored sum: octal digits after optional blanks, ended by a blank or NUL.
  size_t at = kChecksumAt;
  while (at < kChecksumAt + kChecksumBytes && block[at] == ' ') ++at;
  int64_t stored = 0;
  bool any_digit = false;
  for (; at < kChecksumAt + kChecksumBytes && block[at] >= '0' && block[at] <= '7'; ++at) {
    stored = stored * 8 + (block[at] - '0');
    any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  // Summed with the checksum field as blanks, as unsigned and (old
  // archivers) as signed bytes.
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlockBytes; ++i) {
    const bool in_field = i >= kChecksumAt && i < kChecksumAt + kChecksumBytes;
    const uint8_t byte = in_field ? static_cast<uint8_t>(' ') : block[i];
    unsigned_sum += byte;
    signed_sum += static_cast<int8_t>(byte);
  }
  if (stored != unsigned_sum && stored != signed_sum) return std::nullopt;
  return static_cast<char>(block[kTypeFlagAt]);
}

Result<std::string> read_member(archive* a, const std::string& path, uint64_t declared) {
  std::string content;
  content.reserve(declared);
  char buf[kBundleReadBlockBytes];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) return std::unexpected(fmt::format(fmt::runtime(texts::kMemberRead), path, reader_text(a)));
    content.append(buf, static_cast<size_t>(n));
  }
}

// Unpacks every member into the staging folder (steps that may leave it
// half-filled; the caller removes it on failure).
Result<void> unpack(const std::vector<uint8_t>& bundle, const fs::path& staging) {
  Archive a(archive_read_new(), &archive_read_free);
  if (!a) return std::unexpected(std::string(texts::kBadTar) + "out of memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory2(a.get(), bundle.data(), bundle.size(), kBundleReadBlockBytes) != ARCHIVE_OK) {
    return std::unexpected(texts::kBadTar + reader_text(a.get()));
  }
  uint64_t count = 0;
  uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected(texts::kTarEntry + reader_text(a.get()));
    if (count >= kBundleMaxMembers) {
      return std::unexpected(fmt::format(fmt::runtime(texts::kTooManyMembers), kBundleMaxMembers));
    }
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return std::unexpected(texts::kMemberPathError + reader_text(a.get()));
    const std::string path = raw;
    if (path.size() > kBundleMaxMemberPathBytes) return std::unexpected(texts::kMemberPathTooLong + path);
    ++count;
    if (path.empty()) continue;
    if (path.front() == '/' || path.find('\\') != std::string::npos) {
      return std::unexpected(texts::kMemberIllegalPath + path);
    }
    if (has_dot_dot_component(path)) return std::unexpected(texts::kMemberDotDot + path);
    if (const auto refusal = refused_type(entry)) {
      if (**refusal == '\0') continue;
      return std::unexpected(*refusal + path);
    }
    if (const auto flag = header_type_flag(a.get(), bundle); !flag || (*flag != '0' && *flag != '\0')) {
      return std::unexpected(texts::kMemberUnknownType + path);
    }
    const int64_t size_field = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const uint64_t declared = size_field < 0 ? 0 : static_cast<uint64_t>(size_field);
    if (declared > kBundleMaxBytes) return std::unexpected(texts::kMemberTooLarge + path);
    total = declared > UINT64_MAX - total ? UINT64_MAX : total + declared;
    if (total > kBundleMaxBytes) return std::unexpected(std::string(texts::kBundleTotalTooLarge));
    const fs::path target = staging / path;
    if (auto inside = ensure_inside_team_space(staging, target); !inside) return std::unexpected(inside.error());
    const fs::path parent = target.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format(fmt::runtime(texts::kMkdir), parent.string(), os_text(ec)));
    auto content = read_member(a.get(), path, declared);
    if (!content) return std::unexpected(content.error());
    if (auto written = write_file_atomic(target, *content); !written) return std::unexpected(written.error());
  }
}

}  // namespace

Result<std::string> install_team_bundle(const InstallBundleArgs& args) {
  auto kind = check_item(args.kind, args.item_id, args.version);
  if (!kind) return std::unexpected(kind.error());
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());

  const std::string too_large = fmt::format(fmt::runtime(texts::kBundleTooLarge), kBundleMaxBytes);
  if (args.bundle_b64.text.size() > kMaxBase64Chars) return std::unexpected(too_large);
  auto bundle = base64_decode_canonical(args.bundle_b64.text);
  if (!bundle) return std::unexpected(texts::kBundleDecode + bundle.error());
  if (bundle->size() > kBundleMaxBytes) return std::unexpected(too_large);
  if (args.expected_sha256) {
    const std::string got =
        sha256_hex(std::string_view(reinterpret_cast<const char*>(bundle->data()), bundle->size()));
    if (got != *args.expected_sha256) {
      return std::unexpected(fmt::format(fmt::runtime(texts::kBundleSha), *args.expected_sha256, got));
    }
  }

  return install_item(item_folders(args.team_id, *kind, args.item_id, args.version),
                      [&](const fs::path& staging) { return unpack(*bundle, staging); });
}

}  // namespace orvane::team_space
