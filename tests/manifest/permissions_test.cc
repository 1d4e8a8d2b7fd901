/*
 * Checks which commands a window may call, decided by the window's label, the address of the page
 * it shows and the command's name. Permission manifests and capabilities are resolved into a table
 * from command to grants, and a call is allowed only if a grant of that command fits both window
 * and page. Several tests share one such table built for a fixed release host, while one test asks
 * the program's own table, which takes the host from the release server setting. The rest cover
 * the table's shape, references that cannot be resolved, the addresses the opener accepts and the
 * refusal text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/settings.h"
#include "manifest/acl_data.h"
#include "manifest/permissions.h"

namespace orvane {
namespace {

// Fixing the host keeps the expectations independent of the settings. The same name is spelled out
// in the addresses and URL patterns below, so they have to change together.
constexpr char kReleaseHost[] = "releases.example.test";

// Resolved once, on the first call, and then shared. It is handed out as const so that one test
// cannot alter what another sees.
const ResolvedCommandTable& table() {
  static const ResolvedCommandTable t = *resolve_command_table(permission_manifests(), capabilities(kReleaseHost));
  return t;
}

// Asks the fixed table above. The overload of command_allowed without a table argument asks the
// program's own table instead, which is what the release server test is for.
bool allowed(std::string_view label, std::string_view url, std::string_view command) {
  return command_allowed(table(), label, url, command);
}

constexpr char kMainPage[] = "orvane://localhost/index.html";

// Many rows differ from an allowed one in a single part, label, address or command, so a wrong
// answer points to the part that was matched too loosely or too strictly.
TEST(CommandPermissions, WhoMayCallWhat) {
  struct Case {
    std::string_view label, url, command;
    bool allowed;
  };
  // Hosts compare without regard to case, so LOCALHOST passes, but labels and commands do not, so
  // "Main" and CONNECT_AND_LAUNCH fail. The whole host must match: "127.0.0.1.evil.test" only
  // begins with an allowed one, and an allowed address inside a query counts for nothing. The star
  // in "remote-*" may stand for no characters, so "remote-" matches while "remote" lacks the
  // hyphen. An address without a port also fits a pattern that takes every port.
  const Case cases[] = {
      // The main window on the program's own pages.
      {"main", kMainPage, "connect_and_launch", true},
      {"main", "orvane://localhost/", "write_desktop_log", true},
      {"main", "orvane://localhost", "desktop_log_file", true},
      {"main", "orvane://localhost/assets/x.js?y#z", "desktop_download_url", true},
      {"main", kMainPage, "plugin:event|listen", true},
      {"main", kMainPage, "plugin:dialog|open", true},
      {"main", kMainPage, "plugin:updater|check", true},
      {"main", kMainPage, "plugin:opener|open_url", true},
      {"main", kMainPage, "plugin:process|restart", true},
      {"main", kMainPage, "plugin:window|is_maximized", true},
      {"main", kMainPage, "return_to_manager", false},
      {"main", kMainPage, "ensure_tunnel", false},
      {"main", kMainPage, "plugin:window|set_title", false},  // only queries of the window module
      {"main", kMainPage, "no_such_command", false},
      {"main", kMainPage, "CONNECT_AND_LAUNCH", false},
      {"main", kMainPage, "plugin:dialog|", false},
      // Not our pages: another host or port of our scheme, a user name, another scheme.
      {"main", "orvane://evil/index.html", "desktop_log_file", false},
      {"main", "orvane://localhost:8080/index.html", "desktop_log_file", false},
      {"main", "orvane://x@localhost/index.html", "desktop_log_file", false},
      {"main", "file:///index.html", "desktop_log_file", false},
      {"main", "", "desktop_log_file", false},
      // The main window after navigating to a service page may call nothing.
      {"main", "http://127.0.0.1:8080/", "write_desktop_log", false},
      {"main", "http://127.0.0.1:8080/", "desktop_download_url", false},
      {"main", "http://127.0.0.1:8080/", "return_to_manager", false},
      {"main", "http://127.0.0.1:8080/", "plugin:event|listen", false},
      // Remote windows on loopback service pages, any port, path or query.
      {"remote-a1", "http://127.0.0.1:1234/any", "return_to_manager", true},
      {"remote-a1", "http://127.0.0.1:1234/any?desktop_token=x#f", "desktop_download_url", true},
      {"remote-a1", "http://localhost:5/", "write_desktop_log", true},
      {"remote-a1", "http://LOCALHOST:5/", "write_desktop_log", true},
      {"remote-a1", "http://localhost/", "write_desktop_log", true},
      {"remote-manual", "http://releases.example.test:32775/x", "desktop_download_url", true},
      {"remote-manual", "http://releases.example.test:9/", "return_to_manager", true},
      {"remote-", "http://127.0.0.1:1/", "return_to_manager", true},
      // Only those three commands.
      {"remote-a1", "http://127.0.0.1:1234/", "connect_and_launch", false},
      {"remote-a1", "http://127.0.0.1:1234/", "secret_get", false},
      {"remote-a1", "http://127.0.0.1:1234/", "ensure_tunnel", false},
      // No framework or plugin command at all.
      {"remote-a1", "http://127.0.0.1:1234/", "plugin:event|listen", false},
      {"remote-a1", "http://127.0.0.1:1234/", "plugin:dialog|open", false},
      {"remote-a1", "http://127.0.0.1:1234/", "plugin:opener|open_url", false},
      {"remote-a1", "http://127.0.0.1:1234/", "plugin:updater|check", false},
      {"remote-a1", "http://127.0.0.1:1234/", "plugin:process|restart", false},
      // Plain http only, the three hosts only.
      {"remote-a1", "https://127.0.0.1/", "write_desktop_log", false},
      {"remote-a1", "https://localhost:8443/", "write_desktop_log", false},
      {"remote-a1", "http://example.org:80/", "write_desktop_log", false},
      {"remote-a1", "http://127.0.0.2:1234/", "write_desktop_log", false},
      {"remote-a1", "http://127.0.0.1.evil.test:1234/", "write_desktop_log", false},
      {"remote-a1", "http://evil.test/?u=http://127.0.0.1:1/", "write_desktop_log", false},
      {"remote-a1", "http://releases.example.test.evil:1/", "write_desktop_log", false},
      // A remote window on the program's own pages: its grants are for remote pages.
      {"remote-a1", kMainPage, "write_desktop_log", false},
      {"remote-a1", kMainPage, "return_to_manager", false},
      // Labels: "remote" without the hyphen and others match no pattern.
      {"remote", "http://127.0.0.1:1234/", "write_desktop_log", false},
      {"remote", kMainPage, "write_desktop_log", false},
      {"xremote-a", "http://127.0.0.1:1234/", "write_desktop_log", false},
      {"Main", kMainPage, "desktop_log_file", false},
      {"main2", kMainPage, "desktop_log_file", false},
      {"", kMainPage, "desktop_log_file", false},
  };
  for (const auto& c : cases) {
    // The rows have no names, so all three inputs go into the trace to identify a failing one.
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.url) + " " + std::string(c.command));
    EXPECT_EQ(allowed(c.label, c.url, c.command), c.allowed);
  }
}

// The labels and pages are crossed, twelve pairs in all, so that a grant slipping in for an
// unusual pair, such as main on a loopback page, is noticed as well.
TEST(CommandPermissions, EnsureTunnelIsRefusedEverywhere) {
  for (auto label : {"main", "remote-x", "remote"}) {
    for (auto url : {kMainPage, "http://127.0.0.1:1/", "http://localhost:2/", "http://releases.example.test:3/"}) {
      SCOPED_TRACE(std::string(label) + " " + url);
      EXPECT_FALSE(allowed(label, url, "ensure_tunnel"));
    }
  }
}

TEST(CommandPermissions, ResolvedTableHasTheGrantsOfEachCommand) {
  const auto& t = table();
  // The counts belong together: 167 commands less the 104 of plugins leaves 63, the number of the
  // program's own granted commands checked further down. Granting or removing a command means
  // updating them in step.
  EXPECT_EQ(t.size(), 167u);
  size_t plugin_keys = 0;
  for (const auto& [key, grants] : t) {
    SCOPED_TRACE(key);
    if (key.starts_with("plugin:")) {
      ++plugin_keys;
      // The size is asserted before any element is read; a wrong size ends the test instead of
      // indexing past the end.
      ASSERT_EQ(grants.size(), 1u);
      EXPECT_EQ(grants[0].kind, PageKind::kLocal);
      EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    } else if (key == "desktop_download_url" || key == "write_desktop_log") {
      ASSERT_EQ(grants.size(), 4u);
      EXPECT_EQ(grants[0].kind, PageKind::kLocal);
      EXPECT_EQ(grants[1].url->text(), "http://127.0.0.1:*");
      EXPECT_EQ(grants[2].url->text(), "http://localhost:*");
      EXPECT_EQ(grants[3].url->text(), "http://releases.example.test:*");
    } else if (key == "return_to_manager") {
      // One grant fewer than the commands above, because the main window has no grant for this one
      // on the program's own pages.
      ASSERT_EQ(grants.size(), 3u);
      for (const auto& g : grants) {
        EXPECT_EQ(g.kind, PageKind::kRemote);
        EXPECT_EQ(g.windows, std::vector<std::string>{"remote-*"});
      }
    } else {
      ASSERT_EQ(grants.size(), 1u);
      EXPECT_EQ(grants[0].kind, PageKind::kLocal);
    }
  }
  EXPECT_EQ(plugin_keys, 104u);
  EXPECT_FALSE(t.contains("ensure_tunnel"));
  EXPECT_EQ(granted_program_commands().size(), 63u);
  // Putting the names into a set drops duplicates, so an equal count proves that no command is
  // listed twice, which the size alone would not show.
  EXPECT_EQ(std::set<std::string_view>(granted_program_commands().begin(), granted_program_commands().end()).size(),
            63u);
}

TEST(CommandPermissions, ProgramManifestHoldsOnlyAllowPermissions) {
  const auto manifests = permission_manifests();
  ASSERT_FALSE(manifests.empty());
  // The program's own manifest is expected at the front of the list, ahead of those of the
  // plugins.
  const auto& app = manifests.front();
  EXPECT_EQ(app.key, "__app-acl__");
  EXPECT_TRUE(app.sets.empty());
  ASSERT_EQ(app.permissions.size(), 63u);
  for (const auto& p : app.permissions) {
    // One command for each permission lets the identifier be derived from the command, as the next
    // check does.
    ASSERT_EQ(p.commands.size(), 1u);
    EXPECT_EQ(p.identifier, allow_permission_id(p.commands[0]));
  }
  // Shows the rule on a name with several underscores and a digit: the prefix "allow-" is added
  // and each underscore becomes a hyphen.
  EXPECT_EQ(allow_permission_id("remote_fs_list_v2"), "allow-remote-fs-list-v2");
}

// A single unknown reference must make the whole resolving fail. Dropping it quietly would leave a
// table that lacks a grant somebody asked for, with nothing to show why.
TEST(CommandPermissions, UnresolvableReferenceIsAnError) {
  auto caps = capabilities(kReleaseHost);
  caps[0].permissions.push_back("allow-ensure-tunnel");
  EXPECT_FALSE(resolve_command_table(permission_manifests(), caps).has_value());

  // The capabilities are built afresh, because the bad reference added above would make this case
  // fail whatever the next line adds.
  caps = capabilities(kReleaseHost);
  caps[1].permissions.push_back("dialog:no-such-set");
  EXPECT_FALSE(resolve_command_table(permission_manifests(), caps).has_value());

  // Here the references are intact and only the host is bad: it becomes part of the URL patterns,
  // where a slash cannot belong to a host.
  EXPECT_FALSE(resolve_command_table(permission_manifests(), capabilities("bad/host")).has_value());
}

// The program's table trusts the release server setting's host on every port
// (ctest runs this binary with a host and port of its own; alone it sees the
// default). Only the host counts: a page on another host at the release
// server's port gets nothing.
TEST(CommandPermissions, ProgramTableUsesTheReleaseServerSetting) {
  const ReleaseServer server = release_server();
  // The fixed ports stand beside the configured one to show that the grant is not tied to the port
  // in the setting.
  for (const std::string port : {std::to_string(server.port), std::string("9"), std::string("32775")}) {
    const std::string url = "http://" + server.host + ":" + port + "/downloads";
    SCOPED_TRACE(url);
    EXPECT_TRUE(command_allowed("remote-p1", url, "desktop_download_url"));
    // The same page and command are refused to the main window: the grant for this host belongs to
    // windows labelled "remote-*", so the page alone is not enough.
    EXPECT_FALSE(command_allowed("main", url, "desktop_download_url"));
  }
  EXPECT_FALSE(command_allowed("remote-p1", "http://elsewhere.example.test:" + std::to_string(server.port) + "/",
                               "desktop_download_url"));
  // The program's table must also hold the grants for local pages, not just those that depend on
  // the setting.
  EXPECT_TRUE(command_allowed("main", "orvane://localhost/index.html", "plugin:event|listen"));
  EXPECT_FALSE(command_allowed("main", "orvane://localhost/index.html", "ensure_tunnel"));
}

TEST(OpenerScope, OpensOnlyMailTelephoneAndWebAddresses) {
  // The scheme is compared without regard to case, and web addresses need both slashes, so
  // "https:/x" is refused. Mail and telephone addresses have no slashes but do need the colon, so
  // "mailto" alone is refused. The program's own scheme is not opened either.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.org/x", true}, {"http://127.0.0.1:8/", true}, {"HTTPS://example.org", true},
      {"mailto:a@b.c", true},          {"tel:+123", true},            {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},  {"ftp://x/", false},           {"orvane://localhost/", false},
      {"https:/x", false},             {"", false},                   {"mailto", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(std::string(url));
    EXPECT_EQ(opener_url_allowed(url), ok);
  }
}

TEST(CommandPermissions, RefusalText) {
  // The sentence is compared word for word, with the command's name put in without quotation
  // marks.
  EXPECT_EQ(acl_refusal_text("ensure_tunnel"), "Command ensure_tunnel not allowed by ACL");
}

}  // namespace
}  // namespace orvane
