// Unpacking service packages for the local install: how entry names and link
// targets are judged, and whole archives, well-formed and hostile, unpacked
// next to a folder that must stay untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "launch/local_service_extract.h"
#include "launch/local_service_rig.h"

namespace orvane::launch {
namespace {

namespace fs = std::filesystem;
using testing::make_tar_gz;
using testing::read_text;
using testing::tar_dir;
using testing::tar_fifo;
using testing::tar_file;
using testing::tar_hardlink;
using testing::tar_symlink;
using testing::TarEntry;
using testing::write_bytes;

// Every path under `dir`, relative, sorted; links not followed.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  // Errors end the walk instead of throwing: a missing folder gives an empty set, and a failure
  // partway gives the names gathered so far.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

// Owns a fresh folder, made by the constructor and removed with its contents by the destructor.
// remove_all deletes symbolic links themselves, so links that tests plant to places such as /tmp
// do not carry the removal outside.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-extract-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// staged_entry_name has three outcomes, which the loop tells apart: an error for a refused name,
// an empty optional for an entry to skip, and otherwise the path below the target once the first
// `strip` components are dropped.
TEST(LocalServiceExtract, NamesEntriesUnderTheTarget) {
  struct Case {
    std::string name;
    int strip;
    std::optional<std::string> want;  // nullopt: skipped
    std::string error;                // non-empty: refused with this text
  };
  // Empty and "." components do not count towards strip: "./top//a/./b/" with 1 loses top and
  // becomes a/b. A component is refused when it is exactly "..", wherever it stands, so "..hidden"
  // passes.
  const Case kCases[] = {
      {"top/orvane_dev/VERSION", 1, "orvane_dev/VERSION", ""},
      {"./top//a/./b/", 1, "a/b", ""},
      {"top/", 1, std::nullopt, ""},
      {"top", 1, std::nullopt, ""},
      {"runtime_assets/manifest.json", 0, "runtime_assets/manifest.json", ""},
      {"top/..hidden/x", 1, "..hidden/x", ""},
      {"/etc/passwd", 0, {}, "absolute path in package: /etc/passwd"},
      {"/top/x", 1, {}, "absolute path in package: /top/x"},
      {"top/../x", 1, {}, "\"..\" in package path: top/../x"},
      {"..", 0, {}, "\"..\" in package path: .."},
      {"a/b/..", 0, {}, "\"..\" in package path: a/b/.."},
      {"", 0, {}, "package entry without a name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = staged_entry_name(c.name, c.strip);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LocalServiceExtract, JudgesLinkTargetsFromTheLinksFolder) {
  struct Case {
    std::string link;
    std::string target;
    bool inside;
  };
  // The results follow a depth count that starts at the link's folder and may not drop below zero.
  // For bin/py it starts at 1, so "../lib/py" touches 0 and passes, while "../../x" reaches -1.
  // For a it starts at 0, and "b/../../c" goes 1, 0, -1. Landing on the root itself is allowed; an
  // empty target is not.
  const Case kCases[] = {
      {"bin/py", "../lib/py", true},   {"bin/py", "../../x", false}, {"a/l", "..", true},
      {"py", "..", false},             {"x", "/etc/passwd", false},  {"x", "", false},
      {"a/b/c", "../../d/./e", true},  {"a/b", "../../a", false},    {"a", "b/../../c", false},
      {"a", "b/../c", true},           {"a", "b//c/", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    EXPECT_EQ(link_target_stays_inside(c.link, c.target), c.inside);
  }
}

TEST(LocalServiceExtract, FollowsLinksOnDiskWithoutLeavingTheRoot) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a");
  fs::create_directory_symlink("..", root / "a/l");    // the root itself: fine alone
  fs::create_symlink("a/l/../escaped", root / "m");    // inside by its text, outside on disk
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  fs::create_symlink("/tmp", root / "abs");
  fs::create_symlink("missing/file", root / "dangling");
  fs::create_symlink("a", root / "to_a");
  struct Case {
    std::string path;
    bool inside;
  };
  // a/l resolves to the root, so the ".." in m's target climbs above it, though as text
  // a/l/../escaped is just a/escaped. A loop has no final place and counts as outside, while a
  // dangling link is judged by where its missing target would lie.
  const Case kCases[] = {
      {"a/l", true},  {"a/l/a/l/a", true}, {"m", false},        {"to_a/l/m", false}, {"loop1", false},
      {"abs", false}, {"dangling", true},  {"to_a/../a", true}, {"a/l/..", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolves_inside(root, c.path), c.inside);
  }
}

// An install root with a package folder already in place, and a folder
// beside it that no package may touch.
class ExtractRig : public ::testing::Test {
 protected:
  void SetUp() override {
    releases_ = dir_.path() / "install/releases";
    target_ = releases_ / "app-x";
    outside_ = dir_.path() / "outside";
    write_bytes(target_ / "old/keep.txt", "old");
    write_bytes(outside_ / "secret", "secret");
  }

  fs::path archive(const std::vector<TarEntry>& entries) {
    const fs::path path = dir_.path() / "package.tar.gz";
    // Each call overwrites the same file, so a path returned earlier now names the newest archive;
    // unpack one before making the next.
    write_bytes(path, make_tar_gz(entries));
    return path;
  }

  TempDir dir_;
  // The hostile packages count on this depth: from install/releases/app-x, three ".." steps reach
  // the temporary folder, where outside lies. Moving target_ or outside_ means adjusting the
  // "../../../outside" names, or those cases no longer aim at the folder being watched.
  fs::path releases_, target_, outside_;
};

TEST_F(ExtractRig, UnpacksIntoPlaceReplacingTheOldFolder) {
  const fs::path package = archive({
      tar_dir("top/"),
      tar_dir("top/orvane_dev/"),
      tar_file("top/orvane_dev/VERSION", "1.2.3\n"),
      tar_file("top/orvane_dev/scripts/install_remote.sh", "#!/bin/bash\n", 0755),
      tar_file("top/lib/py", "pydata"),
      tar_symlink("top/bin/py", "../lib/py"),
      tar_hardlink("top/bin/hard", "top/lib/py"),
      tar_file("top/bin/setuid", "x", 04755),
  });
  auto done = extract_package(package, target_, 1);
  ASSERT_TRUE(done) << done.error();

  // Comparing the full set also proves that old/keep.txt is gone. The archive has no entries for
  // lib, bin or orvane_dev/scripts, so those folders have to be created from the names of the
  // files in them.
  EXPECT_EQ(tree(target_), (std::set<std::string>{"orvane_dev", "orvane_dev/VERSION", "orvane_dev/scripts",
                                                  "orvane_dev/scripts/install_remote.sh", "lib", "lib/py", "bin",
                                                  "bin/py", "bin/hard", "bin/setuid"}));
  EXPECT_EQ(read_text(target_ / "orvane_dev/VERSION"), "1.2.3\n");
  EXPECT_EQ(read_text(target_ / "bin/py"), "pydata");
  // The archive gives this hard link's target as top/lib/py, so the target must be stripped like
  // the entry names for the link to find lib/py.
  EXPECT_EQ(read_text(target_ / "bin/hard"), "pydata");
  EXPECT_EQ(fs::read_symlink(target_ / "bin/py"), fs::path("../lib/py"));
  struct stat st {};
  ASSERT_EQ(::stat((target_ / "orvane_dev/scripts/install_remote.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((target_ / "bin/setuid").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_ISUID) << "a set-user-id bit must not be restored";
  // Nothing but the new folder is left beside it.
  EXPECT_EQ(tree(releases_).count("app-x.staging"), 0u);
  // This looks for the word anywhere in a path, so it also catches a staging folder whose name has
  // an added suffix.
  for (const auto& name : tree(releases_)) EXPECT_EQ(name.find("staging"), std::string::npos) << name;
}

// Restores the process's umask when a test that set its own ends.
struct UmaskGuard {
  // umask can only be read by setting it, so the call that installs the new mask also yields the
  // one to restore. The mask belongs to the whole process, not to this object.
  explicit UmaskGuard(mode_t mask) : saved(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  mode_t saved;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one fails the
  // comparison. A path that cannot be read gives 0, which no case expects.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The unpacked folders, the one unpacked into included, get the archive's
// modes narrowed by the umask, as tar gives them; a package without an
// entry for the top folder leaves it as a new folder would be.
TEST_F(ExtractRig, GivesFoldersTheArchivesModesUnderTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    std::vector<TarEntry> entries;
    int strip;
    mode_t top, sub;
  };
  // The wanted modes are the archive's mode with the umask bits cleared: 0775 under 022 gives
  // 0755, and 0777 under 027 gives 0750. Without folder entries the start is 0777, as for a new
  // folder, so 022 gives 0755.
  const Case kCases[] = {
      {"stripped top folder", 022, {tar_dir("top/", 0755), tar_dir("top/lib/", 0775), tar_file("top/lib/a", "a")}, 1,
       0755, 0755},
      {"a loose umask", 002, {tar_dir("top/", 0775), tar_dir("top/lib/", 0775), tar_file("top/lib/a", "a")}, 1, 0775,
       0775},
      {"a narrow archive mode", 022, {tar_dir("top/", 0750), tar_dir("top/lib/", 0700), tar_file("top/lib/a", "a")}, 1,
       0750, 0700},
      {"\"./\" unstripped", 027, {tar_dir("./", 0777), tar_dir("./lib/", 0755), tar_file("./lib/a", "a")}, 0, 0750,
       0750},
      {"no folder entries", 022, {tar_file("lib/a", "a")}, 0, 0755, 0755},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set before unpacking and restored at the end of each round, even when an ASSERT leaves the
    // test early. Each round after the first replaces the folder the previous one unpacked.
    UmaskGuard mask(c.umask);
    auto done = extract_package(archive(c.entries), target_, c.strip);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(mode_of(target_), c.top);
    EXPECT_EQ(mode_of(target_ / "lib"), c.sub);
    EXPECT_EQ(read_text(target_ / "lib/a"), "a");
  }
}

TEST_F(ExtractRig, UnpacksWholeRuntimeAndReplacesALinkWithoutFollowingIt) {
  // The target is a link to a folder that must survive: only the link goes.
  fs::remove_all(target_);
  write_bytes(dir_.path() / "elsewhere/keep", "keep");
  fs::create_directory_symlink(dir_.path() / "elsewhere", target_);
  const fs::path package = archive({tar_file("runtime_assets/manifest.json", "{}")});
  auto done = extract_package(package, target_, 0);
  ASSERT_TRUE(done) << done.error();
  // is_symlink looks at the path itself, so this shows a real folder took the link's place; the
  // read of elsewhere/keep below shows the old target was not emptied through it.
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(read_text(target_ / "runtime_assets/manifest.json"), "{}");
  EXPECT_EQ(read_text(dir_.path() / "elsewhere/keep"), "keep");
}

TEST_F(ExtractRig, WorksUnderAnInstallRootReachedThroughALink) {
  fs::create_directory_symlink(dir_.path() / "install", dir_.path() / "linked");
  const fs::path package = archive({tar_file("top/orvane_dev/VERSION", "9\n")});
  // Links above the target belong to the user's setup and are accepted, unlike escaping links from
  // a package. app-y does not exist yet, so this also covers an install with nothing to replace.
  auto done = extract_package(package, dir_.path() / "linked/releases/app-y", 1);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(releases_ / "app-y/orvane_dev/VERSION"), "9\n");
}

TEST_F(ExtractRig, RefusesHostilePackagesAndLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string want;  // part of the error
  };
  const std::string outside = outside_.string();
  // Two cases need more than a look at one entry. With a/l pointing at the root, m's target leaves
  // it on disk though its text stays inside. And "../../x" is harmless in a/b/l, two folders down,
  // but the same link hard-linked as h at the top would climb two levels out.
  const std::vector<Case> kCases = {
      {"absolute name", {tar_file(outside + "/abs-file", "x")}, "absolute path in package: " + outside},
      {"dot-dot climbing out",
       {tar_dir("top/"), tar_file("top/../../../../outside/dotdot-file", "x")},
       "\"..\" in package path"},
      {"link out of the folder, then a file through it",
       {tar_symlink("top/esc", "../../../outside"), tar_file("top/esc/through-link", "x")},
       "link in package points outside its folder: top/esc -> ../../../outside"},
      {"absolute link", {tar_symlink("top/etc", outside)}, "link in package points outside its folder"},
      {"file written through a link of the package",
       {tar_dir("top/sub/"), tar_symlink("top/d", "sub"), tar_file("top/d/f", "x")},
       "cannot unpack package"},
      {"links that reach out only together",
       {tar_dir("top/a/"), tar_symlink("top/a/l", ".."), tar_symlink("top/m", "a/l/../escaped")},
       "link in package points outside its folder: m -> a/l/../escaped"},
      {"hard link to an absolute path",
       {tar_file("top/f", "data"), tar_hardlink("top/h", outside + "/secret")},
       "hard link in package leaves its folder"},
      {"hard link climbing out",
       {tar_file("top/f", "data"), tar_hardlink("top/h", "top/../../../../outside/secret")},
       "hard link in package leaves its folder"},
      {"hard link to the package's top folder", {tar_hardlink("top/h", "top")}, "hard link in package leaves its folder"},
      {"hard link copying an escaping link",
       {tar_dir("top/a/b/"), tar_symlink("top/a/b/l", "../../x"), tar_hardlink("top/h", "top/a/b/l")},
       "link"},
      {"named pipe", {tar_fifo("top/pipe")}, "unsupported entry type in package: top/pipe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one target, so a refusal that changed anything would also spoil the rounds
    // after it.
    auto done = extract_package(archive(c.entries), target_, 1);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.want), std::string::npos) << done.error();
    EXPECT_EQ(tree(target_), (std::set<std::string>{"old", "old/keep.txt"}));
    EXPECT_EQ(tree(releases_), (std::set<std::string>{"app-x", "app-x/old", "app-x/old/keep.txt"}));
    EXPECT_EQ(tree(outside_), std::set<std::string>{"secret"});
    EXPECT_EQ(read_text(outside_ / "secret"), "secret");
    // Checking from install down also catches leftovers placed beside releases, which the narrower
    // listings above would miss.
    EXPECT_EQ(tree(dir_.path() / "install"),
              (std::set<std::string>{"releases", "releases/app-x", "releases/app-x/old", "releases/app-x/old/keep.txt"}));
  }
}

TEST_F(ExtractRig, RefusesWhatIsNotAGzipTarArchive) {
  // make_tar_gz adds no padding after the compressed stream. With padding, this highly repetitive
  // data could fit in the first half of the file, and the "cut short" case would still hold a
  // complete package.
  const std::string whole = make_tar_gz({tar_file("top/big", std::string(200'000, 'x'))});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"not compressed at all", "this is not a package"},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"empty file", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / "bad.tar.gz";
    write_bytes(path, c.bytes);
    auto done = extract_package(path, target_, 1);
    ASSERT_FALSE(done);
    // Either prefix will do, which leaves open at what stage a damaged file is noticed. The
    // missing file below must fail as a read error.
    EXPECT_TRUE(done.error().starts_with("cannot read package: ") || done.error().starts_with("cannot unpack package: "))
        << done.error();
    EXPECT_EQ(tree(releases_), (std::set<std::string>{"app-x", "app-x/old", "app-x/old/keep.txt"}));
  }
  // A package that cannot be opened at all.
  auto missing = extract_package(dir_.path() / "no-such.tar.gz", target_, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read package: ")) << missing.error();
}

}  // namespace
}  // namespace orvane::launch
