#include "launch/local_service_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <system_error>
#include <vector>

#include "core/desktop_error.h"
#include "launch/local_service_texts.h"
#include "util/process_umask.h"
#include "util/try.h"

namespace orvane::launch {
namespace fs = std::filesystem;
namespace {

constexpr size_t kReadBlockBytes = 64 * 1024;
// As the kernel's own limit on links followed in one path lookup.
constexpr int kMaxLinksFollowed = 40;

// libarchive writes every entry with these. ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS
// cannot be among them: the names handed to libarchive are absolute (the
// staging folder's path in front); the archive's own names are checked for
// being absolute in staged_entry_name instead. ARCHIVE_EXTRACT_TIME keeps the
// packaged times, as tar does; without ARCHIVE_EXTRACT_OWNER and
// ARCHIVE_EXTRACT_PERM no owner and no set-id bit is restored.
constexpr int kWriteDiskFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

std::vector<std::string> split_path(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t slash = text.find('/', start);
    const size_t end = slash == std::string_view::npos ? text.size() : slash;
    parts.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// Removes the staging folder unless the unpack was moved into place.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

const char* entry_name(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  return name != nullptr ? name : archive_entry_pathname_utf8(e);
}

std::expected<void, std::string> copy_entry_data(archive* in, archive* out) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected(fmt::format(local_texts::kArchiveUnreadable, archive_text(in)));
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      return std::unexpected(fmt::format(local_texts::kArchiveWriteFailed, archive_text(out)));
    }
  }
}

// Judges one entry and points its name (and a hard link's target) under
// `base`. false: the entry is skipped (nothing left after stripping).
std::expected<bool, std::string> prepare_entry(archive_entry* e, const fs::path& base, int strip_components) {
  const char* raw = entry_name(e);
  if (raw == nullptr) return std::unexpected(std::string(local_texts::kEntryUnnamed));
  ORV_TRY(name, staged_entry_name(raw, strip_components));
  if (!name) return false;

  if (const char* hard = archive_entry_hardlink(e); hard != nullptr) {
    auto target = staged_entry_name(hard, strip_components);
    if (!target || !*target) return std::unexpected(fmt::format(local_texts::kHardLinkBad, raw, hard));
    archive_entry_copy_hardlink(e, (base / **target).c_str());
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(e);
        if (link == nullptr) link = archive_entry_symlink_utf8(e);
        if (link == nullptr || !link_target_stays_inside(*name, link)) {
          return std::unexpected(fmt::format(local_texts::kLinkEscapes, raw, link != nullptr ? link : ""));
        }
        break;
      }
      default:
        return std::unexpected(fmt::format(local_texts::kEntryBadType, raw));
    }
  }
  archive_entry_copy_pathname(e, (base / *name).c_str());
  return true;
}

// Unpacks the archive into `base`. Gives the permission bits of the folder
// entry that names `base` itself (its name strips to nothing: "./", or the
// top folder that --strip-components drops), when the archive has one.
std::expected<std::optional<mode_t>, std::string> unpack_into(const fs::path& archive_path, const fs::path& base,
                                                             int strip_components) {
  std::optional<mode_t> top_mode;
  ReadArchive in;
  DiskWriter out;
  if (in.a == nullptr || out.a == nullptr) {
    return std::unexpected(fmt::format(local_texts::kArchiveUnreadable, "out of memory"));
  }
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  archive_write_disk_set_options(out.a, kWriteDiskFlags);
  if (archive_read_open_filename(in.a, archive_path.c_str(), kReadBlockBytes) != ARCHIVE_OK) {
    return std::unexpected(fmt::format(local_texts::kArchiveUnreadable, archive_text(in.a)));
  }
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(in.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(fmt::format(local_texts::kArchiveUnreadable, archive_text(in.a)));
    ORV_TRY(take, prepare_entry(e, base, strip_components));
    if (!take) {
      if (!top_mode && archive_entry_hardlink(e) == nullptr && archive_entry_filetype(e) == AE_IFDIR) {
        top_mode = archive_entry_perm(e) & 0777;
      }
      continue;
    }
    if (archive_write_header(out.a, e) < ARCHIVE_WARN) {
      return std::unexpected(fmt::format(local_texts::kArchiveWriteFailed, archive_text(out.a)));
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) ORV_CHECK(copy_entry_data(in.a, out.a));
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) {
      return std::unexpected(fmt::format(local_texts::kArchiveWriteFailed, archive_text(out.a)));
    }
  }
  // Applies the deferred folder modes and times.
  if (archive_write_close(out.a) < ARCHIVE_WARN) {
    return std::unexpected(fmt::format(local_texts::kArchiveWriteFailed, archive_text(out.a)));
  }
  return top_mode;
}

// Every link under `base`, however it came to be (a symbolic link entry, or
// a hard link to one), must resolve inside `base` on disk.
std::expected<void, std::string> check_links_on_disk(const fs::path& base) {
  std::error_code ec;
  fs::recursive_directory_iterator it(base, fs::directory_options::none, ec);
  if (ec) return std::unexpected(fmt::format(local_texts::kArchiveWriteFailed, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format(local_texts::kArchiveWriteFailed, ec.message()));
    std::error_code type_ec;
    if (!it->is_symlink(type_ec)) continue;
    const std::string relative = it->path().lexically_relative(base).string();
    if (!resolves_inside(base, relative)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      return std::unexpected(fmt::format(local_texts::kLinkEscapes, relative, target));
    }
  }
  if (ec) return std::unexpected(fmt::format(local_texts::kArchiveWriteFailed, ec.message()));
  return {};
}

// Whatever stands at `target`: a real folder goes with everything in it, a
// file or a link (even one to a folder) as that one entry. Failures are left
// to the rename that follows.
void remove_existing(const fs::path& target) {
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_directory(status)) {
    fs::remove_all(target, ec);
  } else {
    fs::remove(target, ec);
  }
}

}  // namespace

std::expected<std::optional<std::string>, std::string> staged_entry_name(std::string_view name,
                                                                         int strip_components) {
  if (name.empty()) return std::unexpected(std::string(local_texts::kEntryUnnamed));
  if (name.front() == '/') return std::unexpected(fmt::format(local_texts::kEntryAbsolute, name));
  std::vector<std::string> kept;
  for (auto& part : split_path(name)) {
    if (part == "..") return std::unexpected(fmt::format(local_texts::kEntryDotDot, name));
    if (part.empty() || part == ".") continue;
    kept.push_back(std::move(part));
  }
  const size_t strip = strip_components > 0 ? static_cast<size_t>(strip_components) : 0;
  if (kept.size() <= strip) return std::optional<std::string>{};
  std::string out;
  for (size_t i = strip; i < kept.size(); ++i) {
    if (!out.empty()) out += '/';
    out += kept[i];
  }
  return std::optional<std::string>(std::move(out));
}

bool link_target_stays_inside(std::string_view link_name, std::string_view link_target) {
  if (link_target.empty() || link_target.front() == '/') return false;
  std::vector<std::string> folder;
  for (auto& part : split_path(link_name)) {
    if (!part.empty() && part != ".") folder.push_back(std::move(part));
  }
  if (!folder.empty()) folder.pop_back();  // the link itself
  for (const auto& part : split_path(link_target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (folder.empty()) return false;
      folder.pop_back();
    } else {
      folder.push_back(part);
    }
  }
  return true;
}

bool resolves_inside(const fs::path& root, std::string_view relative) {
  std::deque<std::string> pending;
  for (auto& part : split_path(relative)) pending.push_back(std::move(part));
  std::vector<std::string> resolved;  // components under root
  int links = 0;
  bool on_disk = true;  // false once a component does not exist
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return false;
      resolved.pop_back();
      continue;
    }
    if (on_disk) {
      fs::path here = root;
      for (const auto& r : resolved) here /= r;
      here /= part;
      std::error_code ec;
      const auto status = fs::symlink_status(here, ec);
      if (ec || !fs::exists(status)) {
        on_disk = false;
      } else if (fs::is_symlink(status)) {
        if (++links > kMaxLinksFollowed) return false;
        const std::string target = fs::read_symlink(here, ec).string();
        if (ec || target.empty() || target.front() == '/') return false;
        // The link's text continues the walk from the folder it stands in.
        auto parts = split_path(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
        continue;
      }
    }
    resolved.push_back(std::move(part));
  }
  return true;
}

std::expected<void, std::string> extract_package(const fs::path& archive_path, const fs::path& target,
                                                 int strip_components) {
  std::string pattern = target.string() + ".staging-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format(local_texts::kStagingFailed, os_error_text(errno)));
  }
  StagingFolder staging{fs::path(pattern)};
  // Links in the install root's own path are resolved once here, so that
  // ARCHIVE_EXTRACT_SECURE_SYMLINKS meets none but those the package makes.
  std::error_code ec;
  const fs::path base = fs::canonical(staging.path(), ec);
  if (ec) return std::unexpected(fmt::format(local_texts::kStagingFailed, ec.message()));

  ORV_TRY(top_mode, unpack_into(archive_path, base, strip_components));
  ORV_CHECK(check_links_on_disk(base));
  // mkdtemp made the folder 0700. It gets what an unpacking tool gives the
  // folder it unpacks into: the archive's own mode for it, else that of a
  // folder made new, narrowed by the umask as every other entry was.
  if (::chmod(base.c_str(), top_mode.value_or(0777) & ~process_umask()) != 0) {
    return std::unexpected(fmt::format(local_texts::kStagingFailed, os_error_text(errno)));
  }

  remove_existing(target);
  if (::rename(staging.path().c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format(local_texts::kPlaceFailed, os_error_text(errno)));
  }
  staging.release();
  return {};
}

}  // namespace orvane::launch
