#pragma once
// Writes a whole file so that readers never see it half-written: the bytes go
// to a temporary file in the same folder, are flushed to disk, and the
// temporary file is renamed over the target. A crash leaves either the old or
// the new content.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvane {

// Which step of an atomic write failed, with the temporary file's path, for
// callers whose error texts name the step.
struct AtomicWriteFailure {
  enum class Step { kCreate, kWrite, kFlush, kRename };
  Step step = Step::kCreate;
  std::filesystem::path temp;
  std::error_code error;
};

// write_file_atomic with the failing step reported. The parent folder must
// exist. `mode` applies to a newly created file.
std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& target,
                                                                std::string_view bytes, unsigned mode = 0644);

// `mode` applies to a newly created file (an existing target's mode is kept).
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                       unsigned mode = 0644);

// The same for a file that holds a secret: the result is always readable and
// writable by its owner alone (0600), whatever mode an existing target had, so
// a file that an older version or a copy left wider is tightened.
std::expected<void, std::error_code> write_private_file_atomic(const std::filesystem::path& target,
                                                               std::string_view bytes);

// Narrows an existing secret file that grants its group or others any access
// to 0600. A failure is ignored: the file is used either way.
void tighten_private_file(const std::filesystem::path& path);

}  // namespace orvane
