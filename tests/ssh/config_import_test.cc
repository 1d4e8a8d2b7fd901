// The ssh config import, through the command table, over small home folders
// under tests/fixtures/ssh_config/<case>/ copied into a temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "core/desktop_state.h"
#include "lib/command_table.h"
#include "lib/dispatcher.h"
#include "lib/headless_host.h"
#include "ssh/config_import.h"
#include "ssh/config_import_texts.h"
#include "ssh_test_util.h"
#include "support/fifo.h"
#include "support/temp_home.h"

namespace orvane::ssh {
namespace {

namespace fs = std::filesystem;

// Runs the ssh config import over throwaway home folders and compares the hosts it returns, the
// error text and the lines it adds to the log. Table rows describe a home by a fixture folder,
// extra files or both. This helper sends the import as a named command through the dispatcher and
// blocks on a future until the command responds, so its locals outlive the response that refers to
// them. The FIFO test calls the import function directly instead, under a helper that reports
// whether it finished in time. Both tests build a new home for each row, so neither files nor log
// lines carry over.
Reply call_import() {
  static const CommandTable table = build_command_table();
  HeadlessHost host;
  DesktopState state;
  Dispatcher dispatcher(table, host, state);
  std::promise<Reply> reply;
  Call call;
  call.name = "import_local_ssh_hosts";
  call.respond = [&](Reply r) { reply.set_value(std::move(r)); };
  EXPECT_TRUE(dispatcher.dispatch_command(std::move(call)));
  return reply.get_future().get();
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One home folder and what the import must answer for it. The first character of the expected text
// decides how it is checked: "[" means a JSON result, anything else an error.
struct Case {
  const char* name;
  const char* fixture;  // folder under tests/fixtures/ssh_config copied as HOME; null for none
  std::vector<std::pair<const char*, std::string>> files;  // more files, relative to HOME
  // The JSON result, or (when it is not JSON) the exact error text with
  // {config} for the path of ~/.ssh/config.
  const char* expect;
  // Must agree with the number of objects in the expected JSON. Rows that expect an error leave it
  // at 0, as it is read only after a successful import.
  size_t hosts = 0;  // for the log line
};

// Order and repeats count: "dup" is expected three times, and "Dup" beside it as a host of its
// own. A host without a HostName takes its alias, as "crlf" does, and keywords that were not given
// come out as null. In the UTF-8 row the byte 0xff, which no valid UTF-8 holds, sits in bad.conf,
// yet the error names ~/.ssh/config, and the valid host "fine" is not returned either.
const Case kCases[] = {
    {"host blocks, keywords and wildcards",
     "blocks",
     {},
     R"([
      {"alias":"alpha","hostName":"shared.example","user":"second","port":2222,"identityFile":"~/.ssh/id_first"},
      {"alias":"beta","hostName":"shared.example","user":"second","port":2222,"identityFile":"~/.ssh/id_first"},
      {"alias":"gamma","hostName":"gamma","user":"gamma-user","port":null,"identityFile":null},
      {"alias":"nohostname","hostName":"nohostname","user":"after-match","port":null,"identityFile":null},
      {"alias":"equals1","hostName":"eq1.example","user":null,"port":null,"identityFile":null},
      {"alias":"equals2","hostName":"eq2.example","user":null,"port":null,"identityFile":null},
      {"alias":"equals3","hostName":"caps.example","user":"stays-with-equals3","port":22,"identityFile":null}])",
     7},
    {"quotes, escapes and comments",
     "quoting",
     {},
     R"([
      {"alias":"quoted alias","hostName":"with # hash","user":"a","port":null,"identityFile":"~/.ssh/my key"},
      {"alias":"plain","hostName":"with # hash","user":"a","port":null,"identityFile":"~/.ssh/my key"},
      {"alias":"esc aped","hostName":"esc aped","user":"single \"inner\" quotes","port":null,"identityFile":null},
      {"alias":"empties","hostName":"empties","user":null,"port":2022,"identityFile":null}])",
     4},
    // Globs sorted, relative to the including file; loops read once; nothing
    // outside ~/.ssh; depth stops after the fifth file; an Include inside a
    // block puts its hosts before the block's own.
    {"includes",
     "includes",
     {},
     R"([
      {"alias":"from-a","hostName":"from-a","user":null,"port":null,"identityFile":null},
      {"alias":"from-b","hostName":"from-b","user":null,"port":null,"identityFile":null},
      {"alias":"extra","hostName":"extra","user":"extra-user","port":null,"identityFile":null},
      {"alias":"chain4","hostName":"chain4","user":null,"port":null,"identityFile":null},
      {"alias":"chain3","hostName":"chain3","user":null,"port":null,"identityFile":null},
      {"alias":"chain2","hostName":"chain2","user":null,"port":null,"identityFile":null},
      {"alias":"chain1","hostName":"chain1","user":null,"port":null,"identityFile":null},
      {"alias":"inner","hostName":"inner","user":null,"port":null,"identityFile":null},
      {"alias":"main","hostName":"main.example","user":null,"port":null,"identityFile":null}])",
     9},
    {"duplicates",
     "duplicates",
     {},
     R"([
      {"alias":"dup","hostName":"d.example","user":null,"port":null,"identityFile":"~/.ssh/one"},
      {"alias":"dup","hostName":"d.example","user":null,"port":2222,"identityFile":null},
      {"alias":"Dup","hostName":"d.example","user":null,"port":null,"identityFile":null},
      {"alias":"dup","hostName":"d.example","user":"someone","port":null,"identityFile":null}])",
     4},
    {"no config file", nullptr, {}, "[]", 0},
    {"CRLF line ends", nullptr, {{".ssh/config", "Host crlf\r\n  User u\r\n  Port 2201\r\n"}},
     R"([{"alias":"crlf","hostName":"crlf","user":"u","port":2201,"identityFile":null}])", 1},
    {"an included file that is not UTF-8",
     nullptr,
     {{".ssh/config", "Host fine\nInclude bad.conf\n"}, {".ssh/bad.conf", "Host \xff\n"}},
     "读取 SSH 配置失败: {config} (stream did not contain valid UTF-8)"},
    {"a wildcard that matches a folder", "include_dir", {}, "读取 SSH 配置失败: {config} (Is a directory (os error 21))"},
};

// The macro is turned into a path first, because two string literals cannot be joined with "/".
const fs::path kConfigFixtures = fs::path(ORVANE_TEST_FIXTURES) / "ssh_config";

TEST(SshConfigImport, ImportTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    orvane::testing::TempHome home;
    if (c.fixture != nullptr) {
      // Without the recursive option the .ssh folder inside the fixture would not be copied.
      fs::copy(kConfigFixtures / c.fixture, home.path(), fs::copy_options::recursive);
    }
    for (const auto& [rel, text] : c.files) orvane::testing::write_file(home.path() / rel, text);
    const std::string config = (home.path() / ".ssh" / "config").string();

    const Reply reply = call_import();
    const std::string expect = c.expect;
    if (expect.starts_with("[")) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      // Both sides are dumped by the same code, so the line breaks and indentation of the raw
      // strings above do not matter.
      EXPECT_EQ(reply->dump(), Json::parse(expect).dump());
      const std::string log = orvane::testing::read_file(home.app_data() / "desktop.log");
      EXPECT_NE(log.find(config_import_texts::kLogCommand + config + "\n"), std::string::npos) << log;
      // The words before the number and after it pin the whole count: 7 expected hosts are not
      // satisfied by a line that says 17.
      EXPECT_NE(log.find("import_local_ssh_hosts found " + std::to_string(c.hosts) + " hosts\n"), std::string::npos)
          << log;
    } else {
      ASSERT_FALSE(reply.has_value()) << reply->dump();
      // The home's path is known only at run time, so it is filled in here and the whole error
      // text can be compared exactly.
      EXPECT_EQ(reply.error(), replace_all(expect, "{config}", config));
    }
  }
}

// What is neither a regular file nor a folder is skipped, never opened for
// reading: a FIFO would hold the import (and the serial worker behind every
// synchronous command) until something wrote to it.
TEST(SshConfigImport, SkipsFifosInsteadOfWaitingForAWriter) {
  struct FifoCase {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;  // relative to HOME
    std::vector<const char*> fifos;                          // relative to HOME
    const char* expect;                                      // the JSON result
    // Defaults to empty so that rows without links can leave it out.
    std::vector<std::pair<const char*, const char*>> links = {};  // link, target; relative to HOME
  };
  // Each row checks that what surrounds the FIFO survives: a.conf and c.conf are both read
  // although b.conf sorts between them, and "User kept" still belongs to "before" after the
  // skipped Include. A config that is itself a FIFO gives an empty list, as a missing one does.
  const FifoCase cases[] = {
      {"matched by a wildcard Include, between two files",
       {{".ssh/config", "Include conf.d/*\nHost main\n"},
        {".ssh/conf.d/a.conf", "Host a\n"},
        {".ssh/conf.d/c.conf", "Host c\n  User cu\n"}},
       {".ssh/conf.d/b.conf"},
       R"([{"alias":"a","hostName":"a","user":null,"port":null,"identityFile":null},
           {"alias":"c","hostName":"c","user":"cu","port":null,"identityFile":null},
           {"alias":"main","hostName":"main","user":null,"port":null,"identityFile":null}])"},
      {"named by an Include inside a Host block",
       {{".ssh/config", "Host before\n  Include pipe\n  User kept\nHost after\n"}},
       {".ssh/pipe"},
       R"([{"alias":"before","hostName":"before","user":"kept","port":null,"identityFile":null},
           {"alias":"after","hostName":"after","user":null,"port":null,"identityFile":null}])"},
      {"reached through a link", {{".ssh/config", "Include linked\nHost h\n"}}, {".ssh/real-pipe"},
       R"([{"alias":"h","hostName":"h","user":null,"port":null,"identityFile":null}])",
       {{".ssh/linked", ".ssh/real-pipe"}}},
      {"~/.ssh/config itself", {}, {".ssh/config"}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::TempHome home;
    for (const auto& [rel, text] : c.files) orvane::testing::write_file(home.path() / rel, text);
    std::vector<fs::path> fifos;
    for (const char* rel : c.fifos) {
      // Kept as full paths, since the helper that runs the import needs to know which FIFOs to
      // stand beside.
      fifos.push_back(home.path() / rel);
      ASSERT_TRUE(orvane::testing::make_fifo(fifos.back()));
    }
    // The target is made a full path because a relative one would be resolved from the link's own
    // folder: ".ssh/real-pipe" would lead to .ssh/.ssh/real-pipe.
    for (const auto& [link, target] : c.links) fs::create_symlink(home.path() / target, home.path() / link);

    const auto [hosts, in_time] = orvane::testing::run_beside_fifos(import_local_ssh_hosts, fifos);
    // Only an expectation, so that the result and the log are still compared when the import was
    // late.
    EXPECT_TRUE(in_time) << "the import waited for a writer to a FIFO";
    ASSERT_TRUE(hosts.has_value()) << display_desktop_error(hosts.error());
    // Starts as an array so that no hosts dumps as "[]", which the last row expects, and not as
    // null.
    Json got = Json::array();
    for (const auto& h : *hosts) got.push_back(local_ssh_host_to_json(h));
    EXPECT_EQ(got.dump(), Json::parse(c.expect).dump());
    const std::string log = orvane::testing::read_file(home.app_data() / "desktop.log");
    // The count comes from the result itself, whose contents were compared just above, so these
    // rows carry no number of their own.
    EXPECT_NE(log.find("import_local_ssh_hosts found " + std::to_string(hosts->size()) + " hosts\n"),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace orvane::ssh
