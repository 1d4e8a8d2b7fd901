// sync_api_download through the command table: the body as base64, the
// response headers by lower-cased name, the status passed through, and a
// catalog version fetched the way the front end installs it.
#include <gtest/gtest.h>

#include "sync/sync_api_test_util.h"
#include "util/base64.h"
#include "util/sha256.h"

namespace orvane::sync {
namespace {

using testing::call_args;
using testing::SyncApiRig;

TEST(SyncApiDownload, ReturnsTheBodyAsBase64AndThePrintableHeaders) {
  SyncApiRig rig;
  // A header sent twice keeps its last value; one with a byte above 126 is
  // left out; names arrive in lower case.
  const Json control = {{"mode", "answer"},
                        {"status", 404},
                        {"body_b64", "AAEC/w=="},
                        {"content_type", "application/octet-stream"},
                        {"headers", Json::array({Json::array({"X-Orvane-Content-SHA256", "abc"}),
                                                 Json::array({"X-Twice", "first"}), Json::array({"X-Twice", "second"}),
                                                 Json::array({"X-Latin", "caf\xC3\xA9"}),
                                                 Json::array({"X-Tab", "a\tb"})})}};
  ASSERT_TRUE(rig.server().set(control.dump()));
  Reply reply = rig.download(call_args("get", "/v1/teams/1/catalog/x/v1"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], 404);
  EXPECT_EQ((*reply)["body_b64"], "AAEC/w==");
  const Json& headers = (*reply)["headers"];
  EXPECT_EQ(headers["x-orvane-content-sha256"], "abc");
  EXPECT_EQ(headers["x-twice"], "second");
  EXPECT_EQ(headers["x-tab"], "a\tb");
  EXPECT_FALSE(headers.contains("x-latin"));
  EXPECT_EQ(headers["content-type"], "application/octet-stream");
  for (const auto& [name, value] : headers.items()) {
    EXPECT_EQ(name, [&] {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
  }
  // Keys in their order: status, body_b64, headers.
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "body_b64", "headers"}));

  // Only the bearer header of its own: no Accept, no body.
  const auto seen = rig.server().requests_for("/sync/v1/teams/1/catalog/x/v1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_NE(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(rig.log(), (std::vector<std::string>{
                           "sync_api_download method=GET url=" + rig.url("/v1/teams/1/catalog/x/v1") + " authed=false",
                           "sync_api_download done status=404 url=" + rig.url("/v1/teams/1/catalog/x/v1") + " size=4"}));
}

TEST(SyncApiDownload, FetchesACatalogVersionWithItsHash) {
  SyncApiRig rig;
  const auto owner = rig.server().sign_in("olga");
  ASSERT_EQ(rig.server().api("POST", "/v1/teams", owner.access_token, R"({"name":"Ops"})").status, 201);
  std::string bundle(300000, '\0');
  for (size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>(i * 31 % 251);
  const Json publish = {{"kind", "skill"}, {"item_id", "deploy helper"}, {"version", "1.2"},
                        {"content_b64", base64_encode(std::string_view(bundle))}};
  ASSERT_EQ(rig.server().api("POST", "/v1/teams/1/catalog", owner.access_token, publish.dump()).status, 201);

  Reply reply = rig.download(
      call_args("GET", "/v1/teams/1/catalog/deploy%20helper/v1.2", {{"accessToken", " " + owner.access_token}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], 200);
  EXPECT_EQ((*reply)["body_b64"], base64_encode(std::string_view(bundle)));
  EXPECT_EQ((*reply)["headers"]["x-orvane-content-sha256"], sha256_hex(bundle));
  EXPECT_EQ(rig.log().back(),
            "sync_api_download done status=200 url=" + rig.url("/v1/teams/1/catalog/deploy%20helper/v1.2") +
                " size=300000");

  // Signed out: the server's 401 comes back as a result.
  Reply signed_out = rig.download(call_args("GET", "/v1/teams/1/catalog/deploy%20helper/v1.2"));
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ((*signed_out)["status"], 401);
  EXPECT_EQ((*signed_out)["body_b64"], base64_encode(std::string_view(R"({"detail": "not authenticated"})")));
}

}  // namespace
}  // namespace orvane::sync
