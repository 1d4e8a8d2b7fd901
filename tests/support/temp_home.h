#pragma once
// Gives a test its own throw-away HOME (XDG variables unset), so the app data
// directory, ~/.ssh and everything else a test writes lands in a fresh folder
// that is removed afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/file_text.h"

namespace orvane::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-home-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~TempHome() {
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_[i]) {
        ::setenv(kVars[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVars[i]);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // Where the desktop's files land with this HOME.
  std::filesystem::path app_data() const { return root_ / ".local/share/com.kelvasori.orvanedev"; }

 private:
  static constexpr const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  std::filesystem::path root_;
  std::vector<std::optional<std::string>> saved_;
};

// What the program wrote to desktop.log in this home so far.
inline std::string read_log(const TempHome& home) { return read_file(home.app_data() / "desktop.log"); }

}  // namespace orvane::testing
