// Requests with a method and a body (http::request): what goes on the wire,
// and the method and body of each hop of a redirect.
#include <gtest/gtest.h>

#include <mutex>

#include "launch/scripted_server.h"
#include "util/http_client.h"

namespace orvane::http {
namespace {

using orvane::testing::head_header;
using orvane::testing::read_exact;
using orvane::testing::read_http_head;
using orvane::testing::ScriptedServer;
using orvane::testing::send_all;

// One request as it arrived: method and path are cut out of the request line, while head stays
// whole for header lookups.
struct Seen {
  std::string method;
  std::string path;
  std::string head;
  std::string body;
};

// Records every request; "/redirect/<status>" answers that status towards
// "/final", everything else 200 "done".
class EchoServer {
 public:
  EchoServer()
      : server_([this](int fd) {
          auto got = read_http_head(fd);
          if (!got) return;
          Seen s;
          s.head = got->head;
          s.method = got->head.substr(0, got->head.find(' '));
          // In "POST /x HTTP/1.1" the first space is at 4, so the path starts at 5 and runs to the
          // space at 7, which gives "/x".
          const size_t start = got->head.find(' ') + 1;
          s.path = got->head.substr(start, got->head.find(' ', start) - start);
          // Part of the body may have come in with the head. The declared length then says how
          // much there must be; if it can't be read, the request is neither recorded nor answered.
          s.body = got->rest;
          const std::string length = head_header(got->head, "Content-Length");
          if (!length.empty() && !read_exact(fd, s.body, std::stoul(length))) return;
          {
            // Recording comes before the reply, so a client that has its answer finds its request
            // in seen(). The lock is released before the sending starts.
            std::lock_guard lock(mutex_);
            seen_.push_back(s);
          }
          if (s.path.starts_with("/redirect/")) {
            // "/redirect/" has 10 characters, so "/redirect/307" leaves "307" for the status line.
            send_all(fd, "HTTP/1.1 " + s.path.substr(10) + " Moved\r\nLocation: /final\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n");
          } else {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
          }
        }) {}

  std::string url(const std::string& path) const { return server_.base_url() + path; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  // Declared last because its handler uses mutex_ and seen_: they exist before the server starts
  // and outlive it, as members are destroyed in reverse order.
  ScriptedServer server_;
};

RequestOptions quick() {
  RequestOptions o;
  o.timeout = std::chrono::seconds(10);
  return o;
}

TEST(HttpRequest, SendsTheMethodAndTheBodyAsGiven) {
  EchoServer server;
  const std::string big(200'000, 'b');  // beyond libcurl's "Expect: 100-continue" size
  struct Case {
    Outgoing outgoing;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string length;        // Content-Length sent, "" for none
    std::string content_type;  // Content-Type sent, "" for none
  };
  // {"a":1} is 7 bytes. A POST without a body still declares length 0, while a DELETE without one
  // sends no length at all. A body without a given type must go out without Content-Type, not with
  // libcurl's form default.
  const Case cases[] = {
      {{"POST", R"({"a":1})"}, {{"Content-Type", "application/json"}}, "7", "application/json"},
      {{"POST", std::nullopt}, {}, "0", ""},
      {{"PATCH", big}, {}, "200000", ""},
      {{"PUT", ""}, {}, "0", ""},
      {{"DELETE", std::nullopt}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outgoing.method);
    RequestOptions o = quick();
    o.headers = c.headers;
    auto r = request(server.url("/x"), c.outgoing, o);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->head.status, 200);
    EXPECT_EQ(r->body, "done");
    const Seen s = server.seen().back();
    EXPECT_EQ(s.method, c.outgoing.method);
    // A missing and an empty body look alike here; the length check below tells DELETE from PUT.
    EXPECT_EQ(s.body, c.outgoing.body.value_or(""));
    EXPECT_EQ(head_header(s.head, "Content-Length"), c.length);
    EXPECT_EQ(head_header(s.head, "Content-Type"), c.content_type);
    EXPECT_EQ(s.head.find("Expect:"), std::string::npos);
  }
}

TEST(HttpRequest, RedirectsChangeToGetOnlyWhereBrowsersDo) {
  struct Case {
    std::string method;
    int status;
    std::string next_method;
    bool body_again;
  };
  // 303 turns both methods into GET and drops the body, 301 and 302 do so only for POST, and 307
  // and 308 repeat method and body. PATCH with 302 is therefore sent again whole.
  const Case cases[] = {
      {"POST", 302, "GET", false}, {"POST", 301, "GET", false}, {"POST", 303, "GET", false},
      {"PATCH", 303, "GET", false}, {"POST", 307, "POST", true}, {"PATCH", 308, "PATCH", true},
      {"PATCH", 302, "PATCH", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    // A new server for each case, so the two requests counted below are the original and its one
    // redirect.
    EchoServer server;
    auto r = request(server.url("/redirect/" + std::to_string(c.status)), {c.method, "payload"}, quick());
    ASSERT_TRUE(r) << r.error().text;
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/final");
    EXPECT_EQ(seen[1].method, c.next_method);
    EXPECT_EQ(seen[1].body, c.body_again ? "payload" : "");
  }

  // The redirect limit holds for requests with a body too.
  EchoServer server;
  RequestOptions none = quick();
  // A limit of 0 hands the redirect itself back as the answer, with status 307 and no error.
  none.max_redirects = 0;
  auto r = request(server.url("/redirect/307"), {"POST", "payload"}, none);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->head.status, 307);
  RequestOptions one = quick();
  one.max_redirects = 1;
  // The limit of 1 would allow this hop, so the failure comes from the check, and its kind differs
  // from that of a transport failure.
  one.redirect_check = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("not there"));
  };
  auto refused = request(server.url("/redirect/307"), {"POST", "payload"}, one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::kRedirectRefused);
}

}  // namespace
}  // namespace orvane::http
