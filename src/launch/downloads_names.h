#pragma once
// Where downloads land and under which name: the user's download folder,
// file names that are safe everywhere, and names that never collide. Shared
// by desktop_download_url, the remote windows' own downloads and the remote
// file system's desktop_fs_download.
//
// Two downloads of one name must never share or overwrite a file, and no
// download may replace a file that is already there. Checking that a name is
// free and then creating it is not enough (another download may take the name
// in between), so the temporary file is created exclusively (O_EXCL) under a
// free name and renamed into place without replacing anything
// (RENAME_NOREPLACE); a name taken in between moves the download on to the
// next free numbered name. Functions are safe from any thread.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/unique_fd.h"

namespace orvane::launch {

// The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else
// ~/Downloads; nullopt without a home folder. It may not exist yet.
std::optional<std::filesystem::path> download_dir();

// A file name safe on every desktop system, never empty: control characters
// (U+0000-U+001F, U+007F-U+009F) and " * / : < > ? \ | become "_"; white
// space, then dots, then white space again are trimmed at both ends; nothing
// left gives "orvane-dev-download". Percent escapes stay as they are.
// Invalid UTF-8 becomes U+FFFD first.
std::string download_file_name(std::string_view text);

// A file name (not a path) for `name` (through download_file_name) that does
// not exist in `dir` yet: the name itself, else stem-1.ext ... stem-999.ext
// ("archive.tar.gz" gives "archive.tar-1.gz"), else stem-<random>.ext. A
// dangling link counts as existing. The caller joins it to `dir`; use
// create_download_part to create it without a race.
std::string unique_download_path(const std::filesystem::path& dir, std::string_view name);

// The file name of a Content-Disposition header value, through
// download_file_name: the first "filename*=" or "filename=" piece, quotes
// trimmed, a "UTF-8''" or "utf-8''" prefix percent-decoded. nullopt when the
// value holds bytes other than tab and visible ASCII, or names no file.
std::optional<std::string> content_disposition_file_name(std::string_view value);

// A download's temporary file, created exclusively beside its final name.
struct DownloadPart {
  std::filesystem::path dir;
  std::string base_name;         // the name asked for (through download_file_name unless kept as given)
  std::string name;              // the final name it is meant for
  std::filesystem::path path;    // dir / name
  std::filesystem::path part;    // dir / (name + ".part"), the name cut and marked where that is too long
  size_t candidate = 0;          // which of unique_download_path's names it is
  UniqueFd fd;                   // open for writing
};

// How create_download_part takes the name it is given: cleaned by
// download_file_name (a name from a web page or a header), or kept as it
// stands (the name of a file on another machine of this system's kind,
// which the caller has checked is one plain file name: not empty, ".",
// ".." and free of "/" and NUL).
enum class DownloadName { kCleaned, kAsGiven };

// Creates the temporary file of the first name in unique_download_path's order
// whose final file and temporary file both do not exist, with O_EXCL (never
// truncating or sharing another download's temporary file). The error
// carries the temporary path that failed.
struct DownloadPartError {
  std::filesystem::path part;
  std::error_code error;
};
std::expected<DownloadPart, DownloadPartError> create_download_part(const std::filesystem::path& dir,
                                                                    std::string_view name,
                                                                    DownloadName how = DownloadName::kCleaned);

// Renames the (closed) temporary file to its final name without replacing
// anything; when that name has been taken meanwhile, to the next free one.
// Returns the final path. On failure the temporary file stays.
std::expected<std::filesystem::path, std::error_code> commit_download_part(const DownloadPart& part);

// Creates an empty file under a free name in `dir` exclusively and returns
// its path: a name reserved for a writer that cannot create exclusively
// itself (the webview) and will write over this placeholder.
std::expected<std::filesystem::path, std::error_code> reserve_download_name(const std::filesystem::path& dir,
                                                                            std::string_view name);

}  // namespace orvane::launch
