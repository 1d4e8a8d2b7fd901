#pragma once
// Shared pieces of the team-space tests: the program on the headless host
// with a throw-away HOME (so the team space lands under it), file helpers,
// and a small tar writer that can produce what a good archiver never would
// (absolute and ".." names, links, devices, sizes that lie, cut-off data).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "support/temp_home.h"
#include "util/base64.h"
#include "util/rename_no_replace.h"

namespace orvane::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// While alive, every move that must not replace takes the road of a file
// system without RENAME_NOREPLACE (network and FUSE file systems), which the
// test machine's own file system would never take.
class WithoutRenameNoReplace {
 public:
  WithoutRenameNoReplace() { set_rename_no_replace_unsupported_for_testing(true); }
  ~WithoutRenameNoReplace() { set_rename_no_replace_unsupported_for_testing(false); }
  WithoutRenameNoReplace(const WithoutRenameNoReplace&) = delete;
  WithoutRenameNoReplace& operator=(const WithoutRenameNoReplace&) = delete;
};

// The program on the headless host with a HOME of its own.
class TeamSpaceRig {
 public:
  TeamSpaceRig() : program_(host_) {}

  Reply command(const std::string& name, const Json& args = Json::object()) {
    std::promise<Reply> answer;
    auto future = answer.get_future();
    Call c;
    c.name = name;
    // As the bridge does: the page's arguments arrive as JSON text.
    c.payload = Json::parse(args.dump());
    c.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
    if (!program_.dispatcher().dispatch_command(std::move(c))) return std::unexpected(std::string("no such command"));
    return future.get();
  }
  Program& program() { return program_; }
  const TempHome& home() const { return home_; }
  fs::path root() const { return home_.app_data() / "team-space"; }
  std::string log_text() const { return slurp(home_.app_data() / "desktop.log"); }

 private:
  TempHome home_;
  HeadlessHost host_;
  Program program_;
};

// A ustar archive built member by member.
class TarWriter {
 public:
  struct Member {
    std::string path;
    char type = '0';
    std::string content;
    std::string link;
    // Declared size when it must differ from the content's.
    std::optional<uint64_t> declared_size;
  };

  TarWriter& add(Member m) {
    if (m.path.size() > 100) add_pax_path(m.path);
    const uint64_t size = m.declared_size.value_or(m.content.size());
    std::string h(512, '\0');
    put(h, 0, 100, m.path.substr(0, std::min<size_t>(m.path.size(), 100)));
    put(h, 100, 8, octal(0644, 7));
    put(h, 108, 8, octal(0, 7));
    put(h, 116, 8, octal(0, 7));
    put(h, 124, 12, octal(size, 11));
    put(h, 136, 12, octal(0, 11));
    h[156] = m.type;
    put(h, 157, 100, m.link);
    put(h, 257, 6, std::string("ustar\0", 6));
    put(h, 263, 2, "00");
    checksum(h);
    out_ += h;
    out_ += m.content;
    out_.append((512 - m.content.size() % 512) % 512, '\0');
    return *this;
  }
  static Member special(std::string path, char type, std::string link = "",
                        std::optional<uint64_t> declared = std::nullopt) {
    return {std::move(path), type, "", std::move(link), declared};
  }
  TarWriter& file(std::string path, std::string content) { return add({std::move(path), '0', std::move(content), "", std::nullopt}); }
  TarWriter& dir(std::string path) { return add({std::move(path), '5', "", "", std::nullopt}); }

  // The archive with its end marker.
  std::string finish() const { return out_ + std::string(1024, '\0'); }
  // The archive as written so far, without an end marker (cut short).
  std::string cut() const { return out_; }

 private:
  static std::string octal(uint64_t v, int width) {
    std::string s(width, '0');
    for (int i = width - 1; i >= 0 && v; --i, v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    return s;
  }
  static void put(std::string& h, size_t at, size_t width, const std::string& v) {
    h.replace(at, std::min(width, v.size()), v.substr(0, std::min(width, v.size())));
  }
  static void checksum(std::string& h) {
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(h, 148, 8, octal(sum, 6) + std::string("\0 ", 2));
  }
  void add_pax_path(const std::string& path) {
    std::string record = " path=" + path + "\n";
    size_t len = record.size();
    for (;;) {
      const size_t total = std::to_string(len).size() + record.size();
      if (total == len) break;
      len = total;
    }
    add({"PaxHeaders/x", 'x', std::to_string(len) + record, "", std::nullopt});
  }
  std::string out_;
};

inline std::string b64(const std::string& bytes) { return base64_encode(bytes); }

}  // namespace orvane::testing
