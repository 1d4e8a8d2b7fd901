/*
 * Runs the HTTP client against loopback servers and checks what it sends, what it hands back and
 * how it fails. get_streaming passes the head to one callback and then the body to another in
 * pieces, and either can end the transfer by returning false; get collects the body into a string,
 * optionally up to a size. An HTTP error status counts as an answer, so a 404 is a result.
 * Failures carry a kind that separates a refused address, a transport problem and a transfer
 * stopped by the receiver.
 */
#include "util/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/loopback_http_server.h"
#include "support/open_port.h"

namespace orvane::http {
namespace {

using orvane::testing::CannedResponse;
using orvane::testing::LoopbackHttpServer;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 that accepts no connection and so never answers:
// connecting succeeds (the kernel queues it), the request gets no reply.
struct SilentListener {
  orvane::testing::OpenPort port;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port.port()) + "/x"; }
};

CannedResponse redirect_to(const std::string& location) {
  // The redirect has a body of its own, so a client that kept it would show it in front of the
  // final one.
  CannedResponse r{302, "moved along"};
  r.headers = {{"Location", location}};
  return r;
}

TEST(HttpClient, StreamsTheAnswerWithItsHeadAndSendsTheGivenHeaders) {
  LoopbackHttpServer server;
  server.set("/p", {200, std::string(300'000, 'x')});
  RequestOptions options;
  options.headers = {{"cache-control", "no-cache"}, {"X-Test", "1"}};
  std::optional<ResponseHead> seen_head;
  uint64_t received = 0;
  auto head = get_streaming(
      server.base_url() + "/p", options,
      [&](const ResponseHead& h) {
        EXPECT_EQ(received, 0u);  // before the first byte
        seen_head = h;
        return true;
      },
      [&](std::span<const char> piece) {
        EXPECT_FALSE(piece.empty());
        EXPECT_LE(piece.size(), 1024u * 1024u);
        // Piece sizes are up to the client, so only their sum is compared with the 300,000 bytes
        // served.
        received += piece.size();
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, 300'000u);
  EXPECT_EQ(seen_head->status, 200);
  EXPECT_EQ(received, 300'000u);
  const auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\ncache-control: no-cache"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nX-Test: 1"), std::string::npos) << heads[0];
}

TEST(HttpClient, StatusesAreAnswersWithTheirStandardPhrase) {
  LoopbackHttpServer server;
  // Without a declared length the client must report content_length as absent, not as 0.
  CannedResponse odd{299, "body", /*with_length=*/false};
  odd.reason = "Fine\x01 Thanks";
  server.set("/odd", odd);
  const struct {
    std::string path;
    long status;
    std::string text;
    std::optional<uint64_t> length;
  } cases[] = {
      {"/missing", 404, "404 Not Found", 9},        // the server says "X"; the standard phrase wins
      {"/odd", 299, "299 Fine Thanks", std::nullopt},  // no standard phrase: the server's, printable only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(server.base_url() + c.path, {});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->head.status, c.status);
    EXPECT_EQ(status_text(r->head), c.text);
    EXPECT_EQ(r->head.content_length, c.length);
  }
}

TEST(HttpClient, RedirectsAreFollowedWithinTheLimitAndTheWebSchemes) {
  LoopbackHttpServer server;
  const std::string base = server.base_url();
  server.set("/a", redirect_to(base + "/b"));
  server.set("/b", redirect_to(base + "/final"));
  server.set("/final", {200, "the package"});
  server.set("/to-file", redirect_to("file:///etc/passwd"));
  server.set("/to-ftp", redirect_to("ftp://127.0.0.1/x"));
  server.set("/loop", redirect_to(base + "/loop"));

  auto followed = get(base + "/a", {});
  ASSERT_TRUE(followed.has_value()) << followed.error().text;
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "the package");  // no redirect body in front

  RequestOptions one;
  // From /a it takes two redirects to reach /final. A limit of 1 is used up on the way to /b, and
  // the second 302 becomes an error instead of an answer.
  one.max_redirects = 1;
  auto too_many = get(base + "/a", one);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind, Failure::Kind::kTransport);

  // A forbidden scheme met in a redirect is a transport failure, while the same scheme in the
  // caller's own address gives kBadUrl. /loop points at itself and ends only through the default
  // redirect limit.
  for (const char* path : {"/to-file", "/to-ftp", "/loop"}) {
    SCOPED_TRACE(path);
    auto r = get(base + path, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Failure::Kind::kTransport);
  }
}

TEST(HttpClient, OnlyWebAddressesAreAsked) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "127.0.0.1/x", ""}) {
    SCOPED_TRACE(url);
    auto r = get(url, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Failure::Kind::kBadUrl);
  }
  RequestOptions https_only;
  https_only.allow_plain_http = false;
  LoopbackHttpServer server;
  auto plain = get(server.base_url() + "/x", https_only);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, Failure::Kind::kBadUrl);
  // The address is refused before anything is sent, so the server has seen no request.
  EXPECT_TRUE(server.requested_paths().empty());
}

TEST(HttpClient, TheReceiverCanStopATransfer) {
  LoopbackHttpServer server;
  server.set("/p", {404, "not the package"});
  bool body_seen = false;
  // The head callback turns down the 404, so the body callback must not run, not even for the
  // first piece.
  auto r = get_streaming(
      server.base_url() + "/p", {}, [](const ResponseHead& h) { return h.status == 200; },
      [&](std::span<const char>) {
        body_seen = true;
        return true;
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Failure::Kind::kAborted);
  EXPECT_FALSE(body_seen);

  server.set("/big", {200, std::string(5000, 'b')});
  // The third argument caps the body in bytes and is inclusive: 5000 bytes fail under a cap of
  // 4096 but pass under one of exactly 5000.
  auto capped = get(server.base_url() + "/big", {}, 4096);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().kind, Failure::Kind::kAborted);
  EXPECT_TRUE(get(server.base_url() + "/big", {}, 5000).has_value());
}

// A peer that never answers ends the request at the whole-request time-out,
// or, without one, at the stall time-out.
TEST(HttpClient, ASilentPeerEndsInTheTimeOut) {
  SilentListener silent;
  RequestOptions whole;
  whole.timeout = 800ms;
  RequestOptions stall;
  stall.stall_timeout = 1s;
  for (const auto& [name, options, bound] :
       {std::tuple{"whole", whole, 800ms}, std::tuple{"stall", stall, std::chrono::milliseconds(1000)}}) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    auto r = get(silent.url(), options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Failure::Kind::kTransport);
    // The lower bound shows that the time-out ended the request and not an early error; 50 ms
    // allow for timer rounding. The 800 ms case must end between 750 ms and 5.8 s.
    EXPECT_GE(elapsed, bound - 50ms);
    EXPECT_LT(elapsed, bound + 5s);
  }
}

}  // namespace
}  // namespace orvane::http
