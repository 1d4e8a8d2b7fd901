// The desktop_fs commands end to end against the private test sshd, called
// through the real command table as the front end calls them. Every remote
// file lives in a temporary folder of the test's own on the test account
// (removed afterwards); downloads land in the test's temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>

#include "launch/remote_rig.h"
#include "remote_fs/command_caller.h"
#include "remote_fs/desktop_fs_texts.h"
#include "ssh/tcp_relay.h"
#include "support/fifo.h"

namespace orvane::remote_fs {
namespace {

namespace fs = std::filesystem;
namespace dt = desktop_fs_texts;

// A file that cannot be opened gives an empty string, the same as an empty file, so a check for a
// log line fails plainly instead of throwing. Binary mode keeps the bytes as they are.
std::string read_local(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fixture for the tests in this file. Commands under test go through call() and error_of(), while
// sh() and its helpers prepare and inspect the remote folder over the rig's own session. That
// second path keeps working when a test cuts, freezes or shuts down the connection of the command
// it is checking.
class DesktopFsSshdTest : public testing::RemoteRigTest {
 protected:
  Json cfg() const { return remote_config_to_json(cfg_); }
  // The record with just a configuration and a path, as list, read, download, mkdir and delete
  // take it. Commands with further keys build their record in the test.
  Json req(const std::string& path) const { return {{"cfg", cfg()}, {"path", path}}; }
  // Plain joining: a trailing slash in the argument survives, so at("list/") and at("empty/") put
  // that spelling before the command.
  std::string at(const std::string& relative) const { return dir_ + "/" + relative; }
  // Runs a command over the rig's own session; its trimmed output.
  std::string sh(const std::string& command) {
    // Trimming touches the end alone and takes line feeds and spaces. This removes the blank that
    // tr leaves after the last name in listing(), but it also hides such characters at the end of
    // a file read by remote_text().
    std::string out = run(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // Hex digits without offsets or gaps, so "é" reads as c3a9. The -v makes od print repeated rows
  // in full instead of folding them into an asterisk.
  std::string remote_bytes(const std::string& relative) { return sh("od -An -v -tx1 " + quoted(relative) + " | tr -d ' \\n'"); }
  std::string remote_text(const std::string& relative) { return sh("cat " + quoted(relative)); }
  // The -A shows hidden names as well, so a temporary file whose name starts with a dot would
  // appear here. Names come out on one line, parted by single spaces.
  std::string listing(const std::string& relative) { return sh("cd " + quoted(relative) + " && ls -A | tr '\\n' ' '"); }
  // Read afresh on each call, so a test sees the lines written by the commands it has run so far.
  std::string log() const { return read_local(home_.app_data() / "desktop.log"); }
  std::string home() const { return env_.get("SSH_TEST_HOME"); }

  Reply call(const std::string& name, const Json& args) { return caller_.call(name, args); }
  // A success comes back as "no error: " and the reply, which matches no expected text. The failed
  // comparison then prints what the command answered.
  std::string error_of(const std::string& name, const Json& args) {
    const Reply r = caller_.call(name, args);
    return r ? "no error: " + r->dump() : r.error();
  }

  // One caller serves the whole test, through call() and error_of() and also directly from the
  // threads that run a call in the background.
  testing::CommandCaller caller_;
};

// The entries cover upper and lower case, a folder, a link to a folder, a FIFO and a name with a
// line feed in it. That last name must come through as one entry, which a listing parsed line by
// line would split.
TEST_F(DesktopFsSshdTest, ListsDirectoriesFirstByLowerCasedNameWithCanonicalPaths) {
  sh("cd " + quoted("") + " && mkdir -p list/zdir list/Adir && cd list && printf abc > apple && : > Banana && "
     ": > banana2 && ln -s zdir link && mkfifo pipe && printf x > \"$(printf 'line\\nbreak')\"");
  const Reply r = call("desktop_fs_list", {{"req", req(at("list/"))}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The request said "list/" with a trailing slash, and the reply drops it.
  EXPECT_EQ((*r)["path"], at("list")) << "the server's canonical path";
  EXPECT_EQ((*r)["parent"], dir_);
  std::vector<std::string> names, kinds;
  for (const auto& e : (*r)["entries"]) {
    names.push_back(e["name"]);
    kinds.push_back(e["kind"]);
  }
  // Folders come first, then the rest by lower-cased name: apple, banana, banana2, line, link,
  // pipe. The entry "link" points to a folder but is sorted among the others, because its kind is
  // that of the link itself and not of what it names.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Adir", "zdir", "apple", "Banana", "banana2", "line\nbreak", "link", "pipe"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"directory", "directory", "file", "file", "file", "file", "symlink",
                                             "other"}));
  // Index 2 is the first entry after the two folders.
  const Json& apple = (*r)["entries"][2];
  EXPECT_EQ(apple["path"], at("list/apple"));
  EXPECT_EQ(apple["size"], 3);
  EXPECT_TRUE(apple["modified"].is_number());
  // The mask keeps the file type bits of the mode, and 0x8000 marks a regular file. A mode of
  // 0x81A4 (0644) gives 0x8000, so the reply must carry the whole mode and not the permission bits
  // alone.
  EXPECT_EQ(apple["permissions"].get<uint32_t>() & 0xF000, 0x8000u);

  // The blanks around the tilde are trimmed before it is expanded, yet the log line checked at the
  // end of this test still holds the path as it was sent.
  const Reply home_listing = call("desktop_fs_list", {{"req", req(" ~ ")}});
  ASSERT_TRUE(home_listing.has_value()) << home_listing.error();
  EXPECT_EQ((*home_listing)["path"], home());
  const Reply blank = call("desktop_fs_list", {{"req", req("")}});
  ASSERT_TRUE(blank.has_value()) << blank.error();
  EXPECT_EQ((*blank)["path"], home()) << "the server's current folder, by its canonical name";

  // The path, then the server's status said once.
  EXPECT_EQ(error_of("desktop_fs_list", {{"req", req(at("nowhere"))}}), at("nowhere") + ": No such file");
  EXPECT_NE(log().find(" desktop_fs_list host=" + cfg_.host + " path= ~ \n"), std::string::npos);
}

// Covers the size limit on both sides, text that must come back byte for byte, and entries that
// are refused. The limit is 2 MiB: 2097152 bytes pass and 2097153 do not.
TEST_F(DesktopFsSshdTest, ReadsWholeUtf8TextUpToTheLimitAndNeverOpensSpecialFiles) {
  sh("cd " + quoted("") + " && head -c 2097152 /dev/zero | tr '\\0' a > limit && "
     "head -c 2097153 /dev/zero | tr '\\0' a > over && printf '\\377\\376' > utf16 && : > empty && "
     "printf '\\357\\273\\277a\\r\\nb' > bom && mkfifo fifo");
  const Reply limit = call("desktop_fs_read_text", {{"req", req(at("limit"))}});
  ASSERT_TRUE(limit.has_value()) << limit.error();
  EXPECT_EQ((*limit)["size"], 2097152);
  EXPECT_EQ((*limit)["content"].get<std::string>().size(), 2097152u);
  EXPECT_EQ((*limit)["truncated"], false);

  // One byte over the limit is an error, not a shortened text.
  EXPECT_EQ(error_of("desktop_fs_read_text", {{"req", req(at("over"))}}), dt::kTooLarge);
  // The byte FF can start no UTF-8 sequence, so the fault is one byte long and lies at index 0.
  EXPECT_EQ(error_of("desktop_fs_read_text", {{"req", req(at("utf16"))}}),
            std::string(dt::kNotUtf8) + "invalid utf-8 sequence of 1 bytes from index 0");
  // Comparing the whole dump pins the key order and the compact form too, and shows that an empty
  // file is a success with empty content.
  EXPECT_EQ(call("desktop_fs_read_text", {{"req", req(at("empty"))}})->dump(),
            R"({"path":")" + at("empty") + R"(","content":"","size":0,"truncated":false})");
  // The byte order mark and the CR LF come back unchanged. The literal is split in two because a
  // hex escape runs on over hex digits, and the "a" would otherwise be read as part of \xBF.
  EXPECT_EQ((*call("desktop_fs_read_text", {{"req", req(at("bom"))}}))["content"], "\xEF\xBB\xBF" "a\r\nb");
  // Opening a FIFO on the server would stall its SFTP process until a writer
  // came; the command refuses after the STAT instead.
  EXPECT_EQ(error_of("desktop_fs_read_text", {{"req", req(at("fifo"))}}), dt::kNotRegularFile);
  EXPECT_EQ(error_of("desktop_fs_read_text", {{"req", req(at("nowhere"))}}), at("nowhere") + ": No such file");

  // Entries the account may not read: the server's own status, nothing else.
  sh("cd " + quoted("") + " && printf x > locked && chmod 000 locked && mkdir closed && chmod 000 closed");
  struct Case {
    std::string command;
    std::string path;
  };
  // Mode 000 shuts out the owner, but not root, so these cases need a test account without root
  // rights.
  const Case kCases[] = {
      {"desktop_fs_read_text", at("locked")},
      {"desktop_fs_list", at("closed")},
      {"desktop_fs_download", at("locked")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command + " " + c.path);
    const std::string e = error_of(c.command, {{"req", req(c.path)}});
    EXPECT_EQ(e, c.path + ": Permission denied");
  }
  // The owner cannot list a folder of mode 000, so access is given back before the test's folder
  // is cleaned up.
  sh("chmod 700 " + quoted("closed") + " " + quoted("locked"));
}

// Follows a write through each kind of target: a new file, an existing one, a link, a FIFO, and a
// file in a folder that takes no new entries. The listings at the end show that neither the
// successes nor the failures leave a temporary file.
TEST_F(DesktopFsSshdTest, WritesTextThroughATemporaryFileAndKeepsTheOldContentOnFailure) {
  auto write = [&](const std::string& relative, const std::string& content) {
    return call("desktop_fs_write_text", {{"req", {{"cfg", cfg()}, {"path", at(relative)}, {"content", content}}}});
  };
  ASSERT_TRUE(write("new.txt", "é").has_value());
  // One character, two bytes in UTF-8; the bytes= field of the log line counts the same two bytes.
  EXPECT_EQ(remote_bytes("new.txt"), "c3a9");
  EXPECT_NE(log().find(" desktop_fs_write_text host=" + cfg_.host + " path=" + at("new.txt") + " bytes=2\n"),
            std::string::npos);
  // Empty content is a valid write and must create a file of size 0.
  ASSERT_TRUE(write("empty.txt", "").has_value());
  EXPECT_EQ(sh("stat -c %s " + quoted("empty.txt")), "0");

  // An existing file keeps its permission bits; a link keeps pointing at the file it names.
  sh("cd " + quoted("") + " && printf old > kept && chmod 640 kept && ln -s kept link && mkfifo fifo");
  ASSERT_TRUE(write("kept", "new").has_value());
  EXPECT_EQ(remote_text("kept"), "new");
  // The content arrives by way of a new temporary file, whose own mode would replace 640 if the
  // bits were not carried over.
  EXPECT_EQ(sh("stat -c %a " + quoted("kept")), "640");
  ASSERT_TRUE(write("link", "through the link").has_value());
  // A rename onto the link's own name would put a regular file in its place. The link must still
  // be a link, and the new text must be found in "kept".
  EXPECT_EQ(sh("test -L " + quoted("link") + " && echo link"), "link");
  EXPECT_EQ(remote_text("kept"), "through the link");
  EXPECT_EQ(error_of("desktop_fs_write_text", {{"req", {{"cfg", cfg()}, {"path", at("fifo")}, {"content", "x"}}}}),
            dt::kNotRegularFile);
  // The refusal must leave the FIFO in place and not put a regular file under its name.
  EXPECT_EQ(sh("test -p " + quoted("fifo") + " && echo fifo"), "fifo");

  // A folder where no temporary file can be made, and a file that may not be
  // written in place either: the call fails, the old content stays.
  sh("mkdir " + quoted("ro") + " && printf old > " + quoted("ro/file") + " && chmod 444 " + quoted("ro/file") +
     " && chmod 555 " + quoted("ro"));
  const std::string failed =
      error_of("desktop_fs_write_text", {{"req", {{"cfg", cfg()}, {"path", at("ro/file")}, {"content", "new"}}}});
  // The message names the path that was asked for, not that of a temporary file.
  EXPECT_EQ(failed, at("ro/file") + ": Permission denied");
  EXPECT_EQ(remote_text("ro/file"), "old");
  // Entries of a folder without write permission cannot be removed, so the bit is restored for the
  // cleanup.
  sh("chmod 755 " + quoted("ro"));
  // The listing includes hidden names, so it covers the temporary files of all the writes above,
  // the failed one included.
  EXPECT_EQ(listing(""), "empty.txt fifo kept link new.txt ro") << "no temporary file is left behind";
  EXPECT_EQ(listing("ro"), "file");
}

// The write runs on a second thread through a slow relay while this thread watches the remote
// folder and then cuts the relay. The order matters: the cut has to come after the temporary file
// holds bytes and before the content is complete.
TEST_F(DesktopFsSshdTest, AWriteCutOffMidwayLeavesTheOldContent) {
  sh("printf old > " + quoted("big.txt"));
  // A slow uplink, so the write is still on its way when the link dies.
  testing::TcpRelay relay(cfg_.port, {256 * 1024, 4096});
  // The command gets the relay's port, while sh() stays on the rig's direct session, so the checks
  // after the cut still reach the server.
  RemoteConfig via_relay = cfg_;
  via_relay.port = relay.port();
  // 1 MiB at 256 KiB/s takes about 4 s, which leaves time to see the temporary file and cut before
  // the end.
  const std::string content(1024 * 1024, 'n');
  auto pending = std::async(std::launch::async, [&] {
    return caller_.call("desktop_fs_write_text", {{"req",
                                                   {{"cfg", remote_config_to_json(via_relay)},
                                                    {"path", at("big.txt")},
                                                    {"content", content}}}});
  });
  // Cut once the temporary file holds bytes (bounded wait; the relay runs at
  // 256 KiB/s): its OPEN has been answered then, so the cut falls in the
  // content. The file alone exists before its answer has crossed, which a
  // loaded machine may take long enough to cut first.
  bool staged = false;
  // At most 200 rounds with a pause of 50 ms, so about 10 s plus the time of the commands.
  for (int i = 0; i < 200 && !staged; ++i) {
    // The count is "1" once the write's own hidden file exists and is not empty. With no match
    // grep prints 0 and exits with 1, which "|| true" turns into success for the command as a
    // whole.
    staged = sh("cd " + quoted("") + " && find . -maxdepth 1 -name '.big.txt.*.tmp' ! -empty | grep -c . || true") ==
             "1";
    if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(staged) << "the write never staged its temporary file";
  relay.cut();
  const Reply r = pending.get();
  ASSERT_FALSE(r.has_value()) << "a cut link reported success";
  // rfind with position 0 looks at the start alone, so this asks whether the error begins with the
  // text. The rest depends on how the connection failed.
  EXPECT_EQ(r.error().rfind(dt::kWriteFailed, 0), 0u) << r.error();
  // The target is replaced only by a complete write, so the cut must leave no part of the new
  // content in it.
  EXPECT_EQ(remote_text("big.txt"), "old");
}

// The call blocks on one thread and the shutdown comes from another. The shutdown must end the
// wait by itself, since the frozen relay sends nothing that could wake the call.
TEST_F(DesktopFsSshdTest, ShutdownEndsACallStalledOnASilentServer) {
  testing::TcpRelay relay(cfg_.port);
  // Frozen before the call starts, so the call cannot get past the connection's first exchange.
  relay.freeze();  // the server's machine stops answering
  RemoteConfig via_relay = cfg_;
  via_relay.port = relay.port();
  // std::launch::async starts the call at once on its own thread. A deferred call would not run
  // until get(), and wait_for would report deferred instead of timeout.
  auto pending = std::async(std::launch::async, [&] {
    return caller_.call("desktop_fs_list", {{"req", {{"cfg", remote_config_to_json(via_relay)}, {"path", dir_}}}});
  });
  // Give the call time to reach the silent server; it answers either way.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "a silent server answered";
  // True means the call ended within the 5 s; the future then has to be ready, with an error as
  // its result.
  EXPECT_TRUE(caller_.shutdown(std::chrono::milliseconds(5000))) << "the call outlived the shutdown bound";
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
}

// The program's shutdown while a staged write's content is still on its way
// (a slow uplink, and the temporary file already holds bytes): the stop shuts
// the call's connection before the temporary file can be removed on it, so
// the call removes it on a fresh one. The call ends within the shutdown
// bound, the target keeps its old content, and another writer's temporary
// file beside it is left alone.
TEST_F(DesktopFsSshdTest, ShutdownMidWriteLeavesOnlyTheTargetWithItsOldContent) {
  // Shorter than the 8 s or so that the whole content needs, so a shutdown that merely waited for
  // the write to finish would overrun it.
  constexpr auto kShutdownBound = std::chrono::milliseconds(5000);
  // At 1 MiB/s the content takes some 8 s to arrive: the shutdown surely
  // comes while it is under way.
  const std::string content(8u << 20, 'n');
  // The upload reads the same 8 MiB from this local file that the text write carries in its
  // request, so both cases send equally long.
  const fs::path local = home_.path() / "target";
  std::ofstream(local, std::ios::binary) << content;
  // It fits the pattern '.target.*.tmp' used below to find the write's own file. A cleanup that
  // removed files by such a pattern would take this one too, and the last check would fail.
  const std::string kForeign = ".target.0123456789abcdef.tmp";
  struct Case {
    const char* command;
    const char* folder;
  };
  const Case kCases[] = {{"desktop_fs_write_text", "text"}, {"desktop_fs_upload", "upload"}};
  // Each round has its own folder, relay and caller, so nothing left by the first command can
  // affect the second.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    const std::string folder = c.folder;
    sh("mkdir " + quoted(folder) + " && printf old > " + quoted(folder + "/target") + " && printf other > " +
       quoted(folder + "/" + kForeign));
    testing::TcpRelay relay(cfg_.port, {1u << 20, 16384});
    RemoteConfig via_relay = cfg_;
    via_relay.port = relay.port();
    const Json cfg_json = remote_config_to_json(via_relay);
    // The two records differ: the upload names a local file, a remote folder and a name, the text
    // write a full path and the content. The string_view makes the comparison one of characters,
    // where two const char* would compare addresses.
    const Json args = std::string_view(c.command) == "desktop_fs_upload"
                          ? Json{{"req",
                                  {{"cfg", cfg_json},
                                   {"localPath", local.string()},
                                   {"remoteDir", at(folder)},
                                   {"remoteName", "target"}}}}
                          : Json{{"req", {{"cfg", cfg_json}, {"path", at(folder + "/target")}, {"content", content}}}};
    // A caller for this round alone, because the round ends by shutting it down.
    testing::CommandCaller program;
    auto pending = std::async(std::launch::async, [&] { return program.call(c.command, args); });
    // Until the write's own temporary file holds bytes (bounded wait).
    const std::string staged_bytes = "cd " + quoted(folder) + " && find . -maxdepth 1 -name '.target.*.tmp' ! -name " +
                                     ssh::shell_quote(kForeign) + " -size +0c | wc -l";
    // Set when exactly one file other than the foreign one matches the pattern and is larger than
    // 0 bytes. The foreign file has to be left out by name, as it matches and holds bytes too.
    bool flowing = false;
    // Up to 300 rounds with a pause of 20 ms, about 6 s plus the time of the commands.
    for (int i = 0; i < 300 && !flowing; ++i) {
      flowing = sh(staged_bytes) == "1";
      if (!flowing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The time is taken here as well, so the bound does not rest on the return value of shutdown()
    // alone.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(program.shutdown(kShutdownBound)) << "the call outlived the shutdown bound";
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShutdownBound);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    const Reply r = pending.get();
    // Checked after the shutdown and not before it, because a failed ASSERT leaves the test at
    // once and the call would still be running. An error reply counts for something only if
    // content was really on its way.
    ASSERT_TRUE(flowing) << "the write's temporary file never held bytes";
    ASSERT_FALSE(r.has_value()) << "the write ended before the shutdown";
    EXPECT_EQ(remote_text(folder + "/target"), "old");
    // In byte order the dot sorts before "t", so the foreign file comes first. Exactly these two
    // names may remain.
    EXPECT_EQ(sh("cd " + quoted(folder) + " && ls -A | LC_ALL=C sort | tr '\\n' ' '"), kForeign + " target")
        << "the write's temporary file is left behind, or another file is gone";
    EXPECT_EQ(remote_text(folder + "/" + kForeign), "other");
  }
}

// Both commands must fail on a name that is taken and leave what is there untouched.
TEST_F(DesktopFsSshdTest, MkdirAndRenameNeverReplaceAnything) {
  // The blanks around the name are trimmed, so the folder is called "new".
  ASSERT_TRUE(call("desktop_fs_mkdir", {{"req", req(dir_)}, {"name", " new "}}).has_value());
  EXPECT_EQ(sh("test -d " + quoted("new") + " && echo dir"), "dir");
  EXPECT_EQ(error_of("desktop_fs_mkdir", {{"req", req(dir_)}, {"name", "a/b"}}), dt::kBadFileName);
  // The general status "Failure" is all the server says about a name that already exists.
  EXPECT_EQ(error_of("desktop_fs_mkdir", {{"req", req(dir_)}, {"name", "new"}}), at("new") + ": Failure");

  sh("cd " + quoted("") + " && printf a > a && printf b > b && ln -s missing dangling");
  auto rename = [&](const std::string& from, const std::string& to) {
    return call("desktop_fs_rename", {{"req", {{"cfg", cfg()}, {"fromPath", at(from)}, {"toPath", at(to)}}}});
  };
  // A file, a link to nothing and a folder. The dangling link is the subtle one: a check that
  // follows links would find no file there and take the name for free.
  for (const std::string target : {"b", "dangling", "new"}) {
    SCOPED_TRACE(target);
    const Reply r = rename("a", target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), dt::kTargetExists + at(target));
  }
  // Both files still hold their own text, so none of the refused renames moved or replaced
  // anything.
  EXPECT_EQ(remote_text("a"), "a");
  EXPECT_EQ(remote_text("b"), "b");
  ASSERT_TRUE(rename("a", "c").has_value());
  EXPECT_EQ(remote_text("c"), "a");
  EXPECT_EQ(listing(""), "b c dangling new");
  EXPECT_NE(log().find(" desktop_fs_rename host=" + cfg_.host + " from=" + at("a") + " to=" + at("c") + "\n"),
            std::string::npos);
}

// The home and the root must be refused under each spelling in the table, also where the server
// has to resolve the path first. After that come the ordinary rules for files, folders and links.
TEST_F(DesktopFsSshdTest, DeleteRemovesOneEntryAndRefusesTheHomeAndTheRootHoweverSpelled) {
  // The + 1 skips the slash after the home. The cases with "/.." below also need the test's folder
  // to lie directly in the home, so that one step up ends there.
  const std::string rel_dir = dir_.substr(home().size() + 1);  // the folder's name inside the home
  sh("cd " + quoted("") + " && printf x > file && mkdir -p full/sub empty && ln -s " + ssh::shell_quote(home()) +
     " homelink");
  auto del = [&](const std::string& path, bool is_dir) {
    return call("desktop_fs_delete", {{"req", req(path)}, {"isDir", is_dir}});
  };
  struct Case {
    std::string path;
    std::string want;
  };
  // Several rows look harmless as text. From the folder "full", two steps up pass the test's
  // folder and end at the home, and "/.." is the root because the root is its own parent. "~/"
  // with the folder's name and "/.." needs the tilde expanded as well.
  const Case kCases[] = {
      {home(), dt::kDeleteHome},
      {home() + "/", dt::kDeleteHome},
      {home() + "/.", dt::kDeleteHome},
      {home() + "//", dt::kDeleteHome},
      {dir_ + "/..", dt::kDeleteHome},
      {"~/" + rel_dir + "/..", dt::kDeleteHome},
      {dir_ + "/full/../..", dt::kDeleteHome},
      {"/..", dt::kDeleteRoot},
      {"/.//", dt::kDeleteRoot},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // The refusal must not depend on what the caller says the entry is.
    for (bool is_dir : {true, false}) {
      const Reply r = del(c.path, is_dir);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);
    }
  }
  EXPECT_EQ(sh("test -d " + ssh::shell_quote(home()) + " && test -d " + quoted("") + " && echo intact"), "intact");

  // "full" still holds "sub", so removing it as a folder has to fail. The next two lines ask for
  // the wrong kind of entry, and the listing then shows that all four entries are still there.
  ASSERT_FALSE(del(at("full"), true).has_value()) << "nothing is recursive";
  ASSERT_FALSE(del(at("empty"), false).has_value()) << "a folder is no file";
  ASSERT_FALSE(del(at("file"), true).has_value()) << "a file is no folder";
  EXPECT_EQ(listing(""), "empty file full homelink");
  ASSERT_TRUE(del(at("file"), false).has_value());
  // A trailing slash is accepted for a folder.
  ASSERT_TRUE(del(at("empty/"), true).has_value());
  // A link to the home is only a link: removing it is allowed and leaves the home alone.
  ASSERT_TRUE(del(at("homelink"), false).has_value());
  EXPECT_EQ(listing(""), "full");
  EXPECT_EQ(sh("test -d " + ssh::shell_quote(home()) + " && echo intact"), "intact");
}

// The local folder already holds a file and a link under names that two of the downloads would
// take. Both must survive, and each download goes to the next free name.
TEST_F(DesktopFsSshdTest, DownloadsIntoAFreshFileUnderAFreeName) {
  sh("cd " + quoted("") + " && printf pdfdata > report.pdf && : > empty.bin && mkdir folder && "
     "ln -s folder folderlink && mkfifo pipe && printf secret > data.bin");
  const fs::path downloads = home_.path() / "Downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / "report.pdf") << "mine";
  // A link planted under the name the download would take: it must not be written through.
  const fs::path outside = home_.path() / "outside.txt";
  std::ofstream(outside) << "untouched";
  fs::create_symlink(outside, downloads / "data.bin");

  const Reply report = call("desktop_fs_download", {{"req", req(at("report.pdf"))}});
  ASSERT_TRUE(report.has_value()) << report.error();
  // The number goes before the extension, and 7 is the length of "pdfdata".
  EXPECT_EQ(report->dump(), R"({"path":")" + (downloads / "report-1.pdf").string() + R"(","bytes":7})");
  EXPECT_EQ(read_local(downloads / "report-1.pdf"), "pdfdata");
  EXPECT_EQ(read_local(downloads / "report.pdf"), "mine");

  const Reply data = call("desktop_fs_download", {{"req", req(at("data.bin"))}});
  ASSERT_TRUE(data.has_value()) << data.error();
  // The link takes up the name data.bin, so the download becomes data-1.bin. The file the link
  // points to keeps its text.
  EXPECT_EQ((*data)["path"], (downloads / "data-1.bin").string());
  EXPECT_EQ(read_local(outside), "untouched");

  const Reply empty = call("desktop_fs_download", {{"req", req(at("empty.bin"))}});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ((*empty)["bytes"], 0);

  EXPECT_EQ(error_of("desktop_fs_download", {{"req", req(at("folder"))}}), dt::kDownloadDir);
  // The link is followed here, so a link to a folder gets the same answer as the folder.
  EXPECT_EQ(error_of("desktop_fs_download", {{"req", req(at("folderlink"))}}), dt::kDownloadDir);
  EXPECT_EQ(error_of("desktop_fs_download", {{"req", req(at("pipe"))}}), dt::kDownloadNotRegular);
  EXPECT_EQ(error_of("desktop_fs_download", {{"req", req(at("nowhere"))}}), at("nowhere") + ": No such file");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order. After sorting, data-1.bin stands before
  // data.bin because "-" comes before "." in byte order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data-1.bin", "data.bin", "empty.bin", "report-1.pdf", "report.pdf"}))
      << "no temporary file is left behind";
}

// Covers where the remote name comes from (null, blank or given) and what an upload over an
// existing file keeps.
TEST_F(DesktopFsSshdTest, UploadsARegularFileAndReplacesOnlyWhenComplete) {
  const fs::path local = home_.path() / "notes.txt";
  std::ofstream(local) << "local content";
  fs::create_symlink(local, home_.path() / "notes-link");
  sh("printf old > " + quoted("existing.txt") + " && chmod 600 " + quoted("existing.txt"));
  // The name is passed as Json so that the cases can send null as well as a text.
  auto upload = [&](const std::string& local_path, Json remote_name) {
    return call("desktop_fs_upload", {{"req",
                                       {{"cfg", cfg()},
                                        {"localPath", local_path},
                                        {"remoteDir", dir_},
                                        {"remoteName", remote_name}}}});
  };
  // A null name takes the local file's name, and the tilde stands for the test's HOME. The 13
  // bytes are the length of "local content".
  const Reply plain = upload("~/notes.txt", nullptr);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->dump(), R"({"path":")" + at("notes.txt") + R"(","bytes":13})");
  EXPECT_EQ(remote_text("notes.txt"), "local content");

  const Reply blank = upload((home_.path() / "notes-link").string(), "  ");
  ASSERT_TRUE(blank.has_value()) << blank.error();
  // A blank name counts as none. The name then comes from the path that was given, "notes-link",
  // and not from the file the link points to.
  EXPECT_EQ((*blank)["path"], at("notes-link"));

  const Reply replaced = upload(local.string(), " existing.txt ");
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ((*replaced)["path"], at("existing.txt"));
  EXPECT_EQ(remote_text("existing.txt"), "local content");
  // The mode 600 belongs to the old file and must survive its replacement.
  EXPECT_EQ(sh("stat -c %a " + quoted("existing.txt")), "600");

  // A name with a slash would leave the chosen folder, so it is refused; the listing after it
  // shows no new entry.
  EXPECT_EQ(error_of("desktop_fs_upload", {{"req",
                                            {{"cfg", cfg()},
                                             {"localPath", local.string()},
                                             {"remoteDir", dir_},
                                             {"remoteName", "../escape"}}}}),
            dt::kBadFileName);
  EXPECT_EQ(listing(""), "existing.txt notes-link notes.txt");
  EXPECT_NE(log().find(" desktop_fs_upload host=" + cfg_.host + " local=~/notes.txt remote_dir=" + dir_ + "\n"),
            std::string::npos);
}

// The longest names a folder takes (255 bytes): the hidden temporary file of
// a save or an upload, and a download's temporary file, are longer still
// unless cut, so these names must save, upload and download all the same.
TEST_F(DesktopFsSshdTest, NamesOfTheLongestLengthSaveUploadAndDownload) {
  // The character takes 3 bytes in UTF-8, so 85 of them make 255 bytes. A cut at a fixed number of
  // bytes may fall inside such a character, which the ASCII name cannot show.
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "名";
  const std::string kNames[] = {std::string(251, 'a') + ".txt", cjk};
  const fs::path local = home_.path() / "upload.txt";
  std::ofstream(local) << "uploaded";
  const fs::path downloads = home_.path() / "Downloads";
  for (const auto& name : kNames) {
    SCOPED_TRACE(name);
    // The limit counts bytes, not characters; both names have to meet it exactly for the test to
    // mean anything.
    ASSERT_EQ(name.size(), 255u);
    const Reply saved =
        call("desktop_fs_write_text", {{"req", {{"cfg", cfg()}, {"path", at(name)}, {"content", "saved"}}}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(remote_text(name), "saved");
    // Over the existing file, so through a replace.
    const Reply uploaded = call("desktop_fs_upload", {{"req",
                                                       {{"cfg", cfg()},
                                                        {"localPath", local.string()},
                                                        {"remoteDir", dir_},
                                                        {"remoteName", name}}}});
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    EXPECT_EQ(remote_text(name), "uploaded");
    const Reply downloaded = call("desktop_fs_download", {{"req", req(at(name))}});
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    // The name is still free in the local folder, so it comes back unchanged, without a number.
    EXPECT_EQ((*downloaded)["path"], (downloads / name).string());
    EXPECT_EQ(read_local(downloads / name), "uploaded");
  }
  EXPECT_EQ(sh("cd " + quoted("") + " && ls -A | LC_ALL=C sort | tr '\\n' ' '"), kNames[0] + " " + cjk)
      << "no temporary file is left behind";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Byte order puts the ASCII name before the one whose bytes start above 0x7F, the same order as
  // in kNames.
  EXPECT_EQ(names, (std::vector<std::string>{kNames[0], cjk}));
}

// Runs one command in a separate process and checks its standard output, exit code and log line.
TEST_F(DesktopFsSshdTest, OneCallThroughOrvaneDevInvoke) {
  sh("printf hi > " + quoted("hello.txt"));
  const Json args = {{"req", req(at("hello.txt"))}};
  const std::string args_file = (home_.path() / "args.json").string();
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // shell reads it.
  std::ofstream(args_file) << args.dump();
  // Inside double quotes the result of $(cat ...) stays one argument, whatever blanks or quotes
  // the JSON holds. Standard error is dropped so that the output holds the reply alone.
  const std::string command =
      std::string(ORVANE_DEV_INVOKE) + " desktop_fs_read_text \"$(cat " + ssh::shell_quote(args_file) + ")\" 2>/dev/null";
  // The child inherits this process's environment, and its log line is looked for in the test's
  // own HOME at the end.
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status, from which WEXITSTATUS takes the exit code.
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out, R"({"path":")" + at("hello.txt") + R"(","content":"hi","size":2,"truncated":false})" "\n");
  EXPECT_NE(log().find(" desktop_fs_read_text host=" + cfg_.host + " path=" + at("hello.txt") + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::remote_fs
