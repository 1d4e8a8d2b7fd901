/*
 * Tests the updater from finding a release to replacing the program on disk. A loopback server
 * offers a manifest and a package signed by a fresh TestSigner, whose public key goes into the
 * configuration. check_for_update yields an UpdateInfo, download_update turns that into verified
 * bytes, and install_update accepts only such a verified update. Signature checking, reading the
 * settings and installing are also tested on their own, without a server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "manifest/app_config.h"
#include "manifest/updater_key.h"
#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_texts.h"
#include "support/loopback_http_server.h"
#include "updater/test_signer.h"

namespace orvane::updater {
namespace {

namespace fs = std::filesystem;
using orvane::testing::CannedResponse;
using orvane::testing::LoopbackHttpServer;
using orvane::testing::TestSigner;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Writes a manifest with a single platform entry. Naming another platform gives a manifest that is
// well formed but has nothing for the configured machine.
std::string manifest_json(std::string_view version, std::string_view url, std::string_view signature,
                          std::string_view platform = "linux-x86_64") {
  Json m = Json::object();
  m["version"] = version;
  m["notes"] = "修复若干问题";
  m["pub_date"] = "2025-01-02T03:04:05Z";
  m["platforms"] = Json::object();
  m["platforms"][std::string(platform)] = {{"signature", signature}, {"url", url}};
  return m.dump();
}

// The release server of a test: two endpoints in the configured form, and the
// package with its signature.
class UpdaterFixture : public ::testing::Test {
 protected:
  // With these values the first endpoint becomes /linux/x86_64/bin/latest.json, while the second
  // has no placeholders. Offered versions are compared with 0.4.18.
  UpdaterConfig config(bool allow_plain_http = true) const {
    UpdaterConfig c;
    c.endpoints = {server_.base_url() + "/{{target}}/{{arch}}/{{bundle_type}}/latest.json",
                   server_.base_url() + "/latest.json"};
    c.public_key = signer_.public_key_file_base64();
    c.allow_plain_http = allow_plain_http;
    c.current_version = "0.4.18";
    c.arch = "x86_64";
    c.bundle_type = "bin";
    return c;
  }

  // Publishes the package and a manifest that points to it, by default at the second endpoint.
  // Tests that need a bad package call this first and then set the package path again.
  void offer(std::string_view version, const std::string& path = "/latest.json") {
    server_.set("/pkg/orvane-dev", {200, std::string(package_.begin(), package_.end())});
    server_.set(path, {200, manifest_json(version, server_.base_url() + "/pkg/orvane-dev", signer_.sign(package_))});
  }

  LoopbackHttpServer server_;
  TestSigner signer_;
  std::vector<uint8_t> package_ = bytes_of(std::string(200000, 'p') + "#!new program");
};

TEST_F(UpdaterFixture, OffersANewerReleaseFromTheFirstEndpointThatAnswers) {
  offer("0.5.0");
  // The result has two layers: the outer one tells success from error, the inner one whether there
  // is an update. Being up to date is therefore a success with an empty inner value.
  const auto found = check_for_update(config());
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  const UpdateInfo& info = **found;
  EXPECT_EQ(info.version, "0.5.0");
  EXPECT_EQ(info.current_version, "0.4.18");
  EXPECT_EQ(info.notes, "修复若干问题");
  EXPECT_EQ(info.pub_date, "2025-01-02T03:04:05Z");
  EXPECT_EQ(info.download_url, server_.base_url() + "/pkg/orvane-dev");
  // The first endpoint (placeholders filled in) answered 404, so the second was asked.
  EXPECT_EQ(server_.requested_paths(), (std::vector<std::string>{"/linux/x86_64/bin/latest.json", "/latest.json"}));
}

TEST_F(UpdaterFixture, TheFirstEndpointWinsWhenItAnswers) {
  offer("0.4.19", "/linux/x86_64/bin/latest.json");
  // The second endpoint has the higher version, yet 0.4.19 must win: the search stops at the first
  // usable answer and does not compare endpoints. The single recorded request confirms it.
  offer("9.9.9", "/latest.json");
  const auto found = check_for_update(config());
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->version, "0.4.19");
  EXPECT_EQ(server_.requested_paths().size(), 1u);
}

TEST_F(UpdaterFixture, SameOrOlderVersionIsNoUpdate) {
  // In semantic versioning a pre-release ranks below its release, so 0.4.18-beta.1 is older than
  // 0.4.18. Build metadata does not count, so 0.4.18+rebuild is the same version.
  for (auto version : {"0.4.18", "0.4.17", "0.1.0", "0.4.18-beta.1", "0.4.18+rebuild"}) {
    SCOPED_TRACE(version);
    offer(version);
    const auto found = check_for_update(config());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());
  }
}

TEST_F(UpdaterFixture, UnusableManifestsAreErrors) {
  struct Case {
    std::string_view name;
    CannedResponse response;
    std::string_view error_part;
  };
  const std::string url = server_.base_url() + "/pkg/x";
  // The well-formed versions are 1.0.0, newer than 0.4.18, so those cases cannot pass as "no
  // update". The first endpoint has no manifest here, and the error must still carry the reason
  // found at the second.
  const Case cases[] = {
      {"server error", {500, "oops"}, "HTTP status 500"},
      {"not json", {200, "<html>"}, "not JSON"},
      {"no version", {200, R"({"platforms": {}})"}, "missing version"},
      {"bad version", {200, manifest_json("v1", url, "c2ln")}, "invalid update manifest"},
      {"other platform", {200, manifest_json("1.0.0", url, "c2ln", "windows-x86_64")}, "linux-x86_64"},
      {"no signature", {200, R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "x"}}})"}, "signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    server_.set("/latest.json", c.response);
    const auto found = check_for_update(config());
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().find(c.error_part), std::string::npos) << found.error();
  }
}

TEST_F(UpdaterFixture, PlainHttpEndpointsNeedTheSetting) {
  offer("0.5.0");
  const auto found = check_for_update(config(/*allow_plain_http=*/false));
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().find(texts::kInsecureTransport), std::string::npos);
  // The refusal has to come before any connection is made, so the server must not have seen a
  // single request.
  EXPECT_TRUE(server_.requested_paths().empty());
}

TEST_F(UpdaterFixture, UnreachableEndpointsAreAnError) {
  UpdaterConfig c = config();
  // Nothing normally listens on port 1 of the loopback address, so the connection is refused
  // without leaving the machine.
  c.endpoints = {"http://127.0.0.1:1/latest.json"};
  EXPECT_FALSE(check_for_update(c).has_value());
}

TEST_F(UpdaterFixture, DownloadReportsProgressAndVerifies) {
  offer("0.5.0");
  const auto found = check_for_update(config());
  ASSERT_TRUE(found.has_value() && found->has_value());

  std::vector<DownloadEvent> events;
  const auto update = download_update(config(), **found, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(update.has_value()) << update.error();
  EXPECT_EQ(update->version(), "0.5.0");
  EXPECT_EQ(update->bytes(), package_);

  // At least three events: the start, one or more chunks, and the finish.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::kStarted);
  EXPECT_EQ(events.front().content_length, package_.size());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::kFinished);
  uint64_t received = 0;
  // Walks the events between the first and the last. Writing i + 1 < size() avoids size() - 1,
  // which would wrap around for an empty list.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, DownloadEvent::Kind::kProgress);
    received += events[i].chunk_length;
  }
  // chunk_length is the size of one piece and not a running total, so the pieces must add up to
  // the whole package.
  EXPECT_EQ(received, package_.size());
}

TEST_F(UpdaterFixture, DownloadOfUnknownLengthStartsWithoutOne) {
  offer("0.5.0");
  server_.set("/pkg/orvane-dev", {200, std::string(package_.begin(), package_.end()), /*with_length=*/false});
  const auto found = check_for_update(config());
  ASSERT_TRUE(found.has_value() && found->has_value());
  // Begins with a value, so finding it empty afterwards proves that the start event arrived and
  // carried no length.
  std::optional<uint64_t> started_length = 1;
  const auto update = download_update(config(), **found, [&](const DownloadEvent& e) {
    if (e.kind == DownloadEvent::Kind::kStarted) started_length = e.content_length;
  });
  ASSERT_TRUE(update.has_value()) << update.error();
  EXPECT_FALSE(started_length.has_value());
}

TEST_F(UpdaterFixture, TamperedDownloadIsRefused) {
  offer("0.5.0");
  auto served = package_;
  // Flips the lowest bit of the last byte, turning the final 'm' into 'l'. The length stays the
  // same, so only the signature can reveal the change.
  served.back() ^= 1;
  server_.set("/pkg/orvane-dev", {200, std::string(served.begin(), served.end())});
  const auto found = check_for_update(config());
  ASSERT_TRUE(found.has_value() && found->has_value());
  // The progress callback may be null.
  const auto update = download_update(config(), **found, nullptr);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error(), texts::kSignatureMismatch);
}

TEST_F(UpdaterFixture, MissingPackageIsAnError) {
  offer("0.5.0");
  server_.set("/pkg/orvane-dev", {404, "gone"});
  const auto found = check_for_update(config());
  ASSERT_TRUE(found.has_value() && found->has_value());
  bool started = false;
  const auto update = download_update(config(), **found, [&](const DownloadEvent&) { started = true; });
  ASSERT_FALSE(update.has_value());
  EXPECT_NE(update.error().find("404"), std::string::npos);
  // The status is looked at before the download is announced, so a listener never sees a start for
  // a package that is not there.
  EXPECT_FALSE(started);
}

TEST(UpdateSignature, OnlyTheConfiguredKeysSignatureOverTheseBytesIsAccepted) {
  const TestSigner key;
  const TestSigner other;
  const auto data = bytes_of("the new program");
  // Options holds a pointer to the claimed id, so the id needs a named object that is still alive
  // when sign() reads it.
  const auto id = key.key_id();
  struct Case {
    std::string_view name;
    std::string signature;
    std::vector<uint8_t> data;
    std::optional<std::string_view> error;
  };
  // Each case fails at a different stage. A foreign key is stopped by its key id. Once it claims
  // our id, the signature over the data stops it, hashed or legacy. A changed trusted comment
  // passes both and fails only the global signature.
  const Case cases[] = {
      {"hashed", key.sign(data, {.prehashed = true}), data, std::nullopt},
      {"legacy", key.sign(data, {.prehashed = false}), data, std::nullopt},
      {"other bytes", key.sign(data), bytes_of("the new programX"), texts::kSignatureMismatch},
      {"empty bytes", key.sign(data), {}, texts::kSignatureMismatch},
      {"other key", other.sign(data), data, texts::kKeyIdMismatch},
      {"other key claiming our id", other.sign(data, {.key_id = &id}), data, texts::kSignatureMismatch},
      {"legacy by other key claiming our id", other.sign(data, {.prehashed = false, .key_id = &id}), data,
       texts::kSignatureMismatch},
      {"trusted comment changed", key.sign(data, {.tamper_trusted_comment = true}), data,
       texts::kGlobalSignatureMismatch},
      {"not base64", "%%%", data, texts::kBadSignature},
      {"empty", "", data, texts::kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto result = verify_minisign(c.data, c.signature, key.public_key_file_base64());
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(*c.error), std::string::npos) << result.error();
    }
  }
}

TEST(UpdateSignature, BadPublicKeysAreErrors) {
  const TestSigner key;
  const auto data = bytes_of("x");
  const auto sig = key.sign(data);
  // The default key is well formed, as the last check of this test shows. It fails here because
  // the signature was made with another key.
  for (std::string_view pubkey : {"", "%%", "bm90IGEga2V5", kDefaultUpdaterPublicKey}) {
    SCOPED_TRACE(std::string(pubkey));
    EXPECT_FALSE(verify_minisign(data, sig, pubkey).has_value());
  }
  EXPECT_TRUE(parse_minisign_public_key(kDefaultUpdaterPublicKey).has_value());
}

TEST(UpdaterConfigTest, ReadsThePluginSettings) {
  const auto config = updater_config_from_settings(updater_plugin_settings(), "0.4.18");
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_EQ(config->endpoints.size(), 2u);
  EXPECT_TRUE(config->endpoints[0].ends_with("/{{target}}/{{arch}}/{{bundle_type}}/latest.json"));
  EXPECT_TRUE(config->allow_plain_http);
  EXPECT_EQ(config->public_key, updater_public_key());
  EXPECT_EQ(config->current_version, "0.4.18");
  // This is the key looked up under "platforms" in a manifest, for example linux-x86_64.
  EXPECT_EQ(platform_key(*config), "linux-" + config->arch);

  // Settings without the updater's entries are an error, whereas a missing transport flag below
  // just means that plain HTTP is not allowed.
  EXPECT_FALSE(updater_config_from_settings(Json::object(), "0.4.18").has_value());
  auto no_insecure = updater_plugin_settings();
  no_insecure.erase("dangerousInsecureTransportProtocol");
  EXPECT_FALSE(updater_config_from_settings(no_insecure, "0.4.18")->allow_plain_http);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give each test its own folder, so tests running in parallel do
    // not touch each other's files. Whatever an earlier run left under the same name is removed
    // first.
    dir_ = fs::temp_directory_path() / ("orvane-install-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Goes through the real verification with a matching key and signature to get a VerifiedUpdate.
  // The result is dereferenced without a check because the content was signed just above. No
  // endpoint or URL is needed for this.
  VerifiedUpdate verified(std::string_view content) {
    UpdaterConfig config;
    config.public_key = signer_.public_key_file_base64();
    UpdateInfo info;
    info.version = "0.5.0";
    info.signature = signer_.sign(bytes_of(content));
    return *verify_update(config, info, bytes_of(content));
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  TestSigner signer_;
};

TEST_F(InstallTest, ReplacesTheProgramKeepingItsPermissions) {
  const fs::path program = dir_ / "bin" / "orvane-dev";
  std::ofstream(program) << "old program";
  // The mode 0750 is unlikely to be what a newly created file gets by default, so finding it after
  // the install shows that it was carried over from the old program.
  fs::permissions(program, fs::perms(0750));

  ASSERT_TRUE(install_update(verified("new program"), program).has_value());
  EXPECT_EQ(read(program), "new program");
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::mask, fs::perms(0750));
  // The program must be the only entry left in its folder, with no temporary or backup file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 1);
}

TEST_F(InstallTest, ReplacesTheFileBehindASymbolicLink) {
  const fs::path program = dir_ / "bin" / "orvane-dev-0.4.18";
  // The link sits in a different folder from the program. The install has to replace the file it
  // points to and leave the link itself in place, or the versioned file would keep the old
  // content.
  const fs::path link = dir_ / "orvane-dev";
  std::ofstream(program) << "old";
  fs::create_symlink(program, link);

  ASSERT_TRUE(install_update(verified("new"), link).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(program), "new");
}

TEST_F(InstallTest, MissingOrOddTargetsAreErrorsAndLeaveNothingBehind) {
  // One target does not exist and the other is a folder. Since SetUp creates bin empty, the check
  // after the loop finds anything that either failed attempt left in it.
  for (const fs::path& target : {dir_ / "bin" / "absent", dir_ / "bin"}) {
    SCOPED_TRACE(target.string());
    const auto result = install_update(verified("new"), target);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(texts::kInstallFailed));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "bin"));
}

}  // namespace
}  // namespace orvane::updater
