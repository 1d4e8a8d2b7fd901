/*
 * Starts one child process with its output going to two unnamed temporary files, waits for it,
 * reads the files back and turns their text into a result and progress lines.
 * run_local_install_script drives the order: files, spawn setup pointing descriptors 1 and 2 at
 * them, spawn, wait, read. Reading after the wait means everything the script itself wrote is
 * already in the files. Both the result text and the shown lines are taken from the redacted text.
 */
#include "launch/local_service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launch/install_output.h"
#include "launch/local_service_texts.h"
#include "ssh/text_util.h"
#include "util/try.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace orvane::launch {
namespace {

// An anonymous file for one output stream of the script: nothing on disk
// names it, and it goes away with the last descriptor (the service's, when a
// careless one keeps the stream).
std::expected<UniqueFd, DesktopError> anonymous_output_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
#ifdef O_TMPFILE
  // Not every file system supports O_TMPFILE, so a failed open falls through to a named file that
  // is unlinked at once. O_CLOEXEC keeps this descriptor out of the child; the copies dup2 makes
  // for 1 and 2 do not carry the flag.
  if (int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return UniqueFd(fd);
#endif
  std::string pattern = (dir / "orvane-local-install-XXXXXX").string();
  // mkostemp overwrites the six X in place, so the pattern must be writable, and it holds the real
  // name for the unlink that follows.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(DesktopError::io(errno));
  ::unlink(pattern.c_str());
  return UniqueFd(fd);
}

// What the script wrote into `fd`, up to the file's length now: a service
// that still writes into it does not keep this read going.
std::expected<std::string, DesktopError> read_output_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(DesktopError::io(errno));
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < out.size()) {
    // The script wrote through a duplicate of this descriptor, which shares its file offset, so a
    // plain read would start where the writing stopped. pread names its own offset: of 5000 bytes,
    // a first call returning 4096 leaves 904 to ask for at offset 4096.
    const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(DesktopError::io(errno));
    // End of file before the expected length means the file shrank after fstat; the resize below
    // then cuts off the unread zero bytes.
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

// Owns the two posix_spawn objects from init to destroy; a copy would destroy them twice. Call
// prepare once, before passing actions() and attr() to the spawn, since a second call would append
// the file actions again.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the errno value of the first step that failed.
  int prepare(int out_fd, int err_fd) {
    // The child carries out file actions in the order they are added. Closing everything from 3
    // upwards has to come last, or the output files would be gone before dup2 could copy them.
    int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
    if (rc != 0) return rc;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal ignored in the parent stays ignored across exec, and the blocked mask is inherited
    // too, so both are reset explicitly.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
      sigaddset(&defaults, sig);
    }
    rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) {
      // The mask and the default set stored above take effect only when their flags are set here.
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The pointers lead into `texts`, which must outlive the result and stay unchanged while it is in
// use. The closing null marks the end of the list for the spawn call.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Exit status 3 gives 3; an end by signal 9 gives 128 + 9 = 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::vector<std::string> inherited_environment_without(const std::vector<std::string_view>& removed) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" counts as all name, because substr accepts npos as a length. Whole
    // names are compared, so removing "PATH" drops "PATH=/bin" but keeps "PATH_X=1".
    const std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (std::string_view r : removed) drop = drop || r == name;
    if (!drop) out.emplace_back(entry);
  }
  return out;
}

std::string combine_process_output(std::string_view standard_output, std::string_view standard_error) {
  std::string text = utf8_lossy(standard_output);
  const std::string err = utf8_lossy(standard_error);
  // Trimming only decides whether there is anything to add; the text is appended untrimmed. "done"
  // and "warn\n" give "done\nwarn\n".
  if (!ssh::trim_unicode(err).empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err;
  }
  return text;
}

std::vector<std::string> shown_install_lines(std::string_view output) {
  std::vector<std::string> shown;
  size_t start = 0;
  // A final line feed adds no empty last line: for "a\n" the start moves to 2, the size, and the
  // loop ends.
  while (start < output.size()) {
    const size_t lf = output.find('\n', start);
    const size_t end = lf == std::string_view::npos ? output.size() : lf;
    std::string_view line = output.substr(start, end - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (classify_install_output(line) || line.find(local_texts::kShownMarker) != std::string_view::npos) {
      shown.emplace_back(line);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return shown;
}

std::expected<LocalProcessResult, DesktopError> run_local_install_script(const LocalProcessCommand& command,
                                                                         Host& host) {
  // Both files must stay open here until they have been read, since no name exists to open them
  // again.
  ORV_TRY(out_file, anonymous_output_file());
  ORV_TRY(err_file, anonymous_output_file());
  SpawnSetup setup;
  // The posix_spawn family returns its error number instead of setting errno, so rc itself goes
  // into the error.
  if (int rc = setup.prepare(out_file.get(), err_file.get()); rc != 0) {
    return std::unexpected(DesktopError::io(rc));
  }
  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = command.environment;
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
      rc != 0) {
    return std::unexpected(DesktopError::io(rc));
  }
  int status = 0;
  // Waits for the script alone, not for processes it leaves behind. A wait interrupted by a signal
  // is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(DesktopError::io(errno));
  }

  ORV_TRY(standard_output, read_output_file(out_file.get()));
  ORV_TRY(standard_error, read_output_file(err_file.get()));
  LocalProcessResult result;
  result.exit_code = exit_code_of(status);
  // Each stream blanked on its own: joined first, the end of one and the
  // beginning of the other could pass for a secret's spelling, or hide one.
  result.output = combine_process_output(install_output_text(standard_output, command.redacted),
                                         install_output_text(standard_error, command.redacted));
  // The lines of the redacted whole: a secret that holds a line feed is
  // blanked before the text is cut into lines.
  InstallOutputLines lines(host, local_texts::kLocalInstallPrefix, {});
  for (const auto& line : shown_install_lines(result.output)) lines.show(line);
  return result;
}

}  // namespace orvane::launch
