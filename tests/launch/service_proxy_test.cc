// The service proxy: the head rewriting as tables, the URL and probe rules
// with their exact texts, and the running proxy end to end through the
// program's command table against a fixture service of each test's own:
// rewritten heads both ways, the refused Host, replacement on the same port,
// large bodies, a throttled link, a stalled service and shutdown while data
// is in flight; an idle accept loop that sleeps, and stops that free its port
// at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "launch/service_proxy.h"
#include "launch/service_proxy_head.h"
#include "launch/service_proxy_texts.h"
#include "launch/tunnel.h"
#include "launch/tunnel_listener.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "launch/scripted_server.h"
#include "ssh/tcp_relay.h"
#include "support/dispatch_call.h"
#include "support/loopback_http_server.h"
#include "support/machine_lock.h"
#include "support/temp_home.h"
#include "support/thread_waits.h"
#include "support/wait_until.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::head_header;
using testing::read_exact;
using testing::read_http_head;
using testing::read_to_close;
using testing::ScriptedServer;
using testing::send_all;

// ---- Head rewriting ---------------------------------------------------------

TEST(ProxyHead, RebuildsRequestHeadsForTheService) {
  struct Case {
    const char* name;
    std::string head;
    std::string want;
  };
  const Case kCases[] = {
      {"host rewritten, origin and referer dropped, the rest in the client's case",
       "GET /a?b=1 HTTP/1.1\r\nhost: 127.0.0.1:9000\r\nOrigin: http://evil\r\nREFERER: http://evil/x\r\n"
       "X-Thing: Kept As Sent\r\n\r\n",
       "GET /a?b=1 HTTP/1.1\r\nHost: svc.example:8080\r\nX-Thing: Kept As Sent\r\nConnection: close\r\n\r\n"},
      {"bare line feeds become CRLF",
       "GET / HTTP/1.1\nHost: x\nAccept: */*\n\n",
       "GET / HTTP/1.1\r\nHost: svc.example:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"no Host line gets none",
       "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"keep-alive asked for is replaced by close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: svc.example:8080\r\nConnection: close\r\n\r\n"},
      {"a WebSocket upgrade keeps its Connection line",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /ws HTTP/1.1\r\nHost: svc.example:8080\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n"},
      {"a head cut off by the end of the stream stays without its blank line",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Le",
       "POST /x HTTP/1.1\r\nHost: svc.example:8080\r\nContent-Le\r\nConnection: close\r\n"},
      {"invalid UTF-8 becomes U+FFFD",
       "GET /\xff HTTP/1.1\r\nX-Name: a\xc3\r\n\r\n",
       "GET /\xEF\xBF\xBD HTTP/1.1\r\nX-Name: a\xEF\xBF\xBD\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rebuild_request_head(c.head, "svc.example", 8080), c.want);
  }
  // Port 80 is written too.
  EXPECT_EQ(rebuild_request_head("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "10.1.2.3", 80),
            "GET / HTTP/1.1\r\nHost: 10.1.2.3:80\r\nConnection: close\r\n\r\n");
}

TEST(ProxyHead, AcceptsOnlyRequestsAddressedToTheProxyItself) {
  struct Case {
    std::string host_lines;
    uint16_t port;
    bool allowed;
  };
  const Case kCases[] = {
      {"Host: 127.0.0.1:4100\r\n", 4100, true},
      {"host: LOCALHOST:4100\r\n", 4100, true},
      {"Host:   localhost:4100  \r\n", 4100, true},
      {"Host: 127.0.0.1\r\n", 80, true},
      {"Host: localhost\r\n", 80, true},
      {"Host: 127.0.0.1\r\n", 4100, false},  // the default port is not the proxy's
      {"Host: 127.0.0.1:4101\r\n", 4100, false},
      {"Host: attacker.example:4100\r\n", 4100, false},  // DNS rebinding
      {"Host: 127.0.0.1.attacker.example:4100\r\n", 4100, false},
      {"Host: [::1]:4100\r\n", 4100, false},
      {"", 4100, false},
      {"Host: 127.0.0.1:4100\r\nHost: attacker.example:4100\r\n", 4100, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host_lines);
    const std::string head = "GET / HTTP/1.1\r\nAccept: */*\r\n" + c.host_lines + "\r\n";
    EXPECT_EQ(request_host_allowed(head, c.port), c.allowed);
  }
}

TEST(ProxyHead, ReadsTheHeadInPiecesAndKeepsWhatFollows) {
  RequestHeadReader reader;
  EXPECT_EQ(reader.feed("POST /x HTTP/1.1\r\nHost: a\r"), RequestHeadReader::State::kNeedMore);
  EXPECT_EQ(reader.feed("\nContent-Length: 5\r\n"), RequestHeadReader::State::kNeedMore);
  EXPECT_EQ(reader.feed("\r\nhelloGET / HTTP/1.1\r\n"), RequestHeadReader::State::kComplete);
  EXPECT_EQ(reader.head(), "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(reader.leftover(), "helloGET / HTTP/1.1\r\n");

  RequestHeadReader cut;
  EXPECT_EQ(cut.feed("GET / HTTP/1.1\r\nHost"), RequestHeadReader::State::kNeedMore);
  cut.finish();
  EXPECT_EQ(cut.head(), "GET / HTTP/1.1\r\nHost");
}

TEST(ProxyHead, RefusesHeadsOverOneMebibyte) {
  // Many header lines, never a blank one.
  RequestHeadReader lines;
  const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  RequestHeadReader::State state = lines.feed("GET / HTTP/1.1\r\n");
  size_t sent = 0;
  while (state == RequestHeadReader::State::kNeedMore && sent < 2 * kProxyHeadLimitBytes) {
    state = lines.feed(line);
    sent += line.size();
  }
  EXPECT_EQ(state, RequestHeadReader::State::kTooLarge);
  EXPECT_GT(sent, kProxyHeadLimitBytes - line.size());
  EXPECT_LT(sent, kProxyHeadLimitBytes + 2 * line.size());

  // One endless line is refused as well, instead of being held in memory.
  RequestHeadReader endless;
  state = endless.feed("GET /");
  const std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 40 && state == RequestHeadReader::State::kNeedMore; ++i) state = endless.feed(chunk);
  EXPECT_EQ(state, RequestHeadReader::State::kTooLarge);

  // A head just within the limit passes.
  RequestHeadReader fits;
  std::string head = "GET / HTTP/1.1\r\n";
  while (head.size() + line.size() <= kProxyHeadLimitBytes) head += line;
  EXPECT_EQ(fits.feed(head + "\r\n"), RequestHeadReader::State::kComplete);
}

TEST(ProxyHead, RewritesTheServiceAnswerToClose) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case kCases[] = {
      {"keep-alive answer",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\nhi"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
      {"head split over reads, body passes byte for byte",
       {"HTTP/1.1 404 Not", " Found\r\nX-A: 1\r", "\n\r\nbody", "\r\n\r\nmore"},
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nConnection: close\r\n\r\nbody\r\n\r\nmore"},
      {"interim answers pass, the final one is rewritten",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nConnection: Keep-Alive\r\n\r\nx"},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nConnection: close\r\n\r\nx"},
      {"switching protocols passes unchanged",
       {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x02hi"},
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x02hi"},
      {"not HTTP at all", {"SSH-2.0-x\r\n"}, "SSH-2.0-x\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseHeadRewriter rewriter;
    std::string out;
    for (const auto& piece : c.pieces) ASSERT_TRUE(rewriter.feed(piece, out));
    EXPECT_EQ(out, c.want);
  }
  ResponseHeadRewriter huge;
  std::string out;
  EXPECT_FALSE(huge.feed("HTTP/1.1 200 OK\r\nX: " + std::string(kProxyHeadLimitBytes, 'a'), out));
}

// ---- URL and probe -------------------------------------------------------------

TEST(ServiceProxyUrl, ReadsHttpUrlsAndRefusesTheRest) {
  struct Case {
    std::string url;
    std::string host;  // or the error text
    uint16_t port;
    bool https;
  };
  const Case kCases[] = {
      {"HTTP://Svc.Example.COM:8080/Some/Path?q=1#f", "svc.example.com", 8080, false},
      {"http://10.0.0.7", "10.0.0.7", 80, false},
      {"http://0x7f.1:3000/", "127.0.0.1", 3000, false},
      {"https://svc.example/", "svc.example", 443, true},
      {"http://[::1]:81/", "[::1]", 81, false},
      {"http://user:pw@svc.example:81/", "svc.example", 81, false},
      {"ftp://svc.example/", proxy_texts::kOnlyHttpServices, 0, false},
      {"file:///etc/passwd", proxy_texts::kOnlyHttpServices, 0, false},
      {"not a url", "服务地址无效: relative URL without a base", 0, false},
      {"http://svc.example:99999/", "服务地址无效: invalid port number", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto endpoint = parse_service_url(c.url);
    if (c.port == 0) {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error(), c.host);
      continue;
    }
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->https, c.https);
  }
}

TEST(ServiceProxyProbe, WantsAWebPage) {
  testing::LoopbackHttpServer server;
  const auto page = [](std::string content_type) {
    testing::CannedResponse r{200, "<html></html>"};
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
    return r;
  };
  server.set("/html", page("TEXT/HTML; Charset=UTF-8"));
  server.set("/xhtml", page("application/xhtml+xml"));
  server.set("/untyped", page(""));
  server.set("/latin", page("text/pl\xe9in"));
  server.set("/json", page("Application/JSON"));
  server.set("/missing", testing::CannedResponse{404, "no"});
  testing::CannedResponse moved{302, ""};
  moved.headers.emplace_back("Location", "/html");
  server.set("/moved", moved);
  testing::CannedResponse loop{302, ""};
  loop.headers.emplace_back("Location", "/loop");
  server.set("/loop", loop);

  struct Case {
    std::string path;
    std::string error;  // empty: passes
  };
  const Case kCases[] = {
      {"/html", ""},
      {"/xhtml", ""},
      {"/untyped", ""},
      {"/latin", ""},  // not readable as text: passes
      {"/moved", ""},
      {"/json", "已有服务返回的内容不是网页: application/json"},
      {"/missing", "已有服务返回 HTTP 404，请确认填写的是 Orvane Dev 页面地址，不是更新包下载地址"},
      {"/loop", "无法访问已有服务: Maximum (5) redirects followed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto probed = probe_existing_service(server.base_url() + c.path);
    EXPECT_EQ(probed ? std::string() : probed.error(), c.error);
  }
  const auto paths = server.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/loop"), 6);
  // The probe asks for a page.
  EXPECT_EQ(head_header(server.request_heads().front(), "Accept"), proxy_texts::kProbeAccept);
}

TEST(ServiceProxyProbe, UnreachableAndStalledServicesFailInTime) {
  const uint16_t closed = testing::free_loopback_port();
  auto refused = probe_existing_service("http://127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("无法访问已有服务: ")) << refused.error();

  // A service that takes the request and never answers.
  ScriptedServer stalled([](int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = probe_existing_service(stalled.base_url() + "/", ProbeOptions{500ms, 5});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("无法访问已有服务: ")) << timed_out.error();
}

// ---- The running proxy --------------------------------------------------------

uint8_t pattern_byte(size_t i) { return static_cast<uint8_t>((i * 131 + i / 7) & 0xFF); }

std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(pattern_byte(i));
  return out;
}

// A copy of "the service" for the proxy: answers "/" with a page, echoes the
// body of POST /echo, streams GET /big/<n> bytes, dribbles GET /slow/<chunks>
// in 1 KiB pieces every 50 ms (0: without end), and takes GET /stall without
// ever answering. It records every request head it reads.
class FixtureService {
 public:
  FixtureService() : server_([this](int fd) { serve(fd); }) {}

  uint16_t port() const { return server_.port(); }
  std::string url() const { return server_.base_url() + "/"; }
  int connections() const { return server_.accepted(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::string last_head() const {
    std::lock_guard lock(mutex_);
    return heads_.empty() ? std::string() : heads_.back();
  }

 private:
  void serve(int fd) {
    auto request = read_http_head(fd);
    if (!request) return;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(request->head);
    }
    const std::string line = request->head.substr(0, request->head.find("\r\n"));
    const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    if (path == "/echo") {
      std::string body = request->rest;
      const size_t length = std::stoul(head_header(request->head, "Content-Length"));
      if (!read_exact(fd, body, length)) return;
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    } else if (path.starts_with("/big/")) {
      const size_t n = std::stoul(path.substr(5));
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
      const std::string block = pattern(n);
      send_all(fd, block);
    } else if (path.starts_with("/slow/")) {
      const int chunks = std::stoi(path.substr(6));
      send_all(fd, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n");
      for (int i = 0; (chunks == 0 || i < chunks) && !server_.stopping(); ++i) {
        if (!send_all(fd, std::string(1024, static_cast<char>('a' + i % 26)))) return;
        std::this_thread::sleep_for(50ms);
      }
    } else if (path == "/stall") {
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    } else {
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
               "Content-Length: 13\r\n\r\n<html></html>");
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  ScriptedServer server_;  // last: its handlers use the members above
};

// The program (its command table, dispatcher and threads) on the headless
// host, in a throw-away HOME.
class ProxyRig {
 public:
  ProxyRig() : program_(host_) {}

  Reply call(const std::string& name, const Json& args) {
    auto r = orvane::testing::dispatch_call(program_, name, args);
    EXPECT_TRUE(r) << name;
    return r ? std::move(*r) : Reply(std::unexpected("not handled: " + name));
  }
  Reply open(const std::string& url, std::optional<uint16_t> port) {
    Json args = {{"url", url}};
    args["localPort"] = port ? Json(*port) : Json(nullptr);
    return call("open_service_proxy", args);
  }
  std::string token() const {
    std::ifstream in(home_.app_data() / "desktop-token");
    std::string token;
    in >> token;
    return token;
  }
  bool slot_empty() {
    auto slot = program_.state().service_proxy.lock();
    return slot && !(*slot)->has_value();
  }
  Program& program() { return program_; }

 private:
  testing::TempHome home_;
  HeadlessHost host_;
  Program program_;  // last: shut down before the host and HOME go
};

// Sends `request` on a new connection to the proxy and reads the whole answer.
std::string proxy_round_trip(uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  send_all(fd, request);
  auto answer = read_to_close(fd);
  ::close(fd);
  return answer.value_or("<timed out>");
}

std::string get_request(uint16_t port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

TEST(ServiceProxy, RelaysWithBothHeadsRewritten) {
  FixtureService service;
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  Reply opened = rig.open("HTTP://127.0.0.1:" + std::to_string(service.port()) + "/Some/Path?x=1", port);
  ASSERT_TRUE(opened) << opened.error();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(opened->dump(), Json({{"url", url}, {"embedUrl", url + "?desktop_token=" + rig.token()}, {"localPort", port}}).dump());
  EXPECT_EQ(rig.token().size(), 43u);

  const std::string answer = proxy_round_trip(port,
                                      "GET /x HTTP/1.1\r\nhost: localhost:" + std::to_string(port) +
                                          "\r\nOrigin: http://page.example\r\nReferer: http://page.example/a\r\n"
                                          "Connection: keep-alive\r\nX-Custom: Kept\r\n\r\n");
  EXPECT_EQ(service.last_head(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                                     "\r\nX-Custom: Kept\r\nConnection: close");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(head_header(answer, "Connection"), "close");
  EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("<html></html>"));
}

TEST(ServiceProxy, RefusesRequestsForOtherHosts) {
  FixtureService service;
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(rig.open(service.url(), port));
  const int before = service.connections();
  const std::string p = std::to_string(port);
  const std::vector<std::string> kHostLines = {"Host: attacker.example:" + p + "\r\n", "Host: 127.0.0.1:1\r\n",
                                               std::string(), "Host: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n"};
  for (const auto& host_lines : kHostLines) {
    SCOPED_TRACE(host_lines);
    const std::string answer =
        proxy_round_trip(port, "POST /api HTTP/1.1\r\n" + host_lines + "Content-Length: 4\r\n\r\nbody");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_EQ(head_header(answer, "Connection"), "close");
    EXPECT_NE(answer.find("http://127.0.0.1:" + p + "/"), std::string::npos) << answer;
  }
  EXPECT_EQ(service.connections(), before);  // none reached the service
}

TEST(ServiceProxy, ReplacesTheProxyOnTheSamePortWithoutCuttingRelays) {
  FixtureService first, second;
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(rig.open(first.url(), port));

  // A long answer of the first service is on its way when the proxy is
  // replaced.
  const int long_fd = connect_loopback(port);
  send_all(long_fd, get_request(port, "/slow/30"));
  auto long_head = read_http_head(long_fd);
  ASSERT_TRUE(long_head);

  Reply replaced = rig.open(second.url(), port);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(proxy_round_trip(port, get_request(port, "/second")).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(second.last_head().starts_with("GET /second "));

  std::string rest = long_head->rest;
  ASSERT_TRUE(read_exact(long_fd, rest, 30 * 1024));
  EXPECT_EQ(rest.substr(29 * 1024), std::string(1024, 'a' + 29 % 26));
  ::close(long_fd);

  // The replacement may name another port; the old one is then free.
  const uint16_t other = testing::free_loopback_port();
  ASSERT_TRUE(rig.open(first.url(), other));
  EXPECT_EQ(connect_loopback(port), -1);
}

// While no client comes, the accept loop sleeps on its port: not one wake-up
// in a stretch in which a loop on an 80 ms timer wakes 25 times. It still
// takes the next client at once.
TEST(ServiceProxy, AnIdleProxySleepsUntilAClientComes) {
  FixtureService service;
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  const auto known = testing::thread_waits();
  ASSERT_TRUE(rig.open(service.url(), port));
  const auto from = testing::thread_waits();
  std::this_thread::sleep_for(2s);
  // The accept loop, and the command pool's workers, which wait for work.
  EXPECT_LE(testing::waits_of_new_threads(known, from, testing::thread_waits()), 2);
  EXPECT_TRUE(proxy_round_trip(port, get_request(port, "/")).starts_with("HTTP/1.1 200 OK"));
}

// A replacement stops the accept loop through its handle, the program's
// shutdown through the registry that owns its thread: either way the
// sleeping loop lets go of its port at once, and the port binds again.
TEST(ServiceProxy, AStopOrTheShutdownFreesThePortAtOnce) {
  FixtureService service;
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "the program's shutdown" : "a replacement's stop");
    ThreadRegistry threads;
    const uint16_t port = testing::free_loopback_port();
    auto running = start_service_proxy(service.url(), port, std::make_shared<std::atomic<bool>>(false), threads);
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_TRUE(proxy_round_trip(port, get_request(port, "/")).starts_with("HTTP/1.1 200 OK"));
    if (shutdown) {
      EXPECT_TRUE(threads.shutdown(std::chrono::steady_clock::now() + kListenerReleaseBound));
    } else {
      running->listener->request_stop();
    }
    EXPECT_TRUE(running->listener->wait_released(kListenerReleaseBound));
    EXPECT_EQ(connect_loopback(port), -1);
    ThreadRegistry next_threads;
    auto next = start_service_proxy(service.url(), port, std::make_shared<std::atomic<bool>>(false), next_threads);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(proxy_round_trip(port, get_request(port, "/")).starts_with("HTTP/1.1 200 OK"));
  }
}

TEST(ServiceProxy, FailuresBeforeTheReplacementKeepTheRunningProxy) {
  FixtureService service;
  testing::LoopbackHttpServer missing;  // answers 404 to everything
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(rig.open(service.url(), port));

  struct Case {
    std::string url;
    std::string error;
  };
  const Case kCases[] = {
      {"ftp://127.0.0.1/", proxy_texts::kOnlyHttpServices},
      {"127.0.0.1:8080", "服务地址无效: relative URL without a base"},
      {missing.base_url() + "/", "已有服务返回 HTTP 404，请确认填写的是 Orvane Dev 页面地址，不是更新包下载地址"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    Reply r = rig.open(c.url, port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(proxy_round_trip(port, get_request(port, "/")).starts_with("HTTP/1.1 200 OK"));
  }
}

TEST(ServiceProxy, AFailedStartLeavesNoProxy) {
  FixtureService service;
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(rig.open(service.url(), port));

  // Another program holds the port asked for: the old proxy is stopped and
  // the error is the system's.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  Reply busy = rig.open(service.url(), ntohs(addr.sin_port));
  ::close(holder);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Address already in use (os error 98)");
  EXPECT_TRUE(rig.slot_empty());
  EXPECT_EQ(connect_loopback(port), -1);

  // An https service is refused at the start (no proxy of https yet).
  DesktopState state;
  auto https = start_service_proxy("https://127.0.0.1:1/", port, std::make_shared<std::atomic<bool>>(false),
                                   state.workers.threads);
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().text(), proxy_texts::kHttpsNotSupported);
}

TEST(ServiceProxy, ListensOnTheDefaultPortWhenNoneIsGiven) {
  // The other build's test run may want the same port at the same time.
  testing::MachineLock lock("port-" + std::to_string(launch::kDefaultServiceProxyPort));
  ASSERT_TRUE(lock.held()) << "another test held the default port for two minutes";
  FixtureService service;
  ProxyRig rig;
  // 32877 lies in the range the system draws outgoing ports from, so a
  // connection of another test may hold it for a moment.
  Reply opened;
  ASSERT_TRUE(testing::wait_until([&] {
    opened = rig.open(service.url(), std::nullopt);
    return opened || opened.error().find("Address already in use") == std::string::npos;
  }));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["url"], "http://127.0.0.1:32877/");
  EXPECT_EQ((*opened)["localPort"], 32877);
  EXPECT_TRUE(proxy_round_trip(32877, get_request(32877, "/")).starts_with("HTTP/1.1 200 OK"));
}

TEST(ServiceProxy, LargeBodiesPassBothWaysIntact) {
  FixtureService service;
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(rig.open(service.url(), port));

  // A POST whose body starts in the same write as its head.
  const std::string body = pattern(8 * 1024 * 1024 + 17);
  const int fd = connect_loopback(port);
  std::thread sender([&] {
    send_all(fd, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto echoed = read_to_close(fd, 60s);
  sender.join();
  ::close(fd);
  ASSERT_TRUE(echoed);
  const size_t head_end = echoed->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(echoed->substr(head_end + 4) == body) << "echoed body differs";

  const size_t big = 48 * 1024 * 1024;
  const std::string answer = proxy_round_trip(port, get_request(port, "/big/" + std::to_string(big)));
  const size_t big_head_end = answer.find("\r\n\r\n");
  ASSERT_NE(big_head_end, std::string::npos);
  EXPECT_EQ(answer.size() - big_head_end - 4, big);
  EXPECT_TRUE(answer.substr(big_head_end + 4) == pattern(big)) << "streamed body differs";
}

TEST(ServiceProxy, ASlowLinkToTheServiceLosesNothing) {
  FixtureService service;
  // What the proxy sends the service trickles through at 256 KiB/s.
  testing::TcpRelay slow_link(service.port(), testing::RelayThrottle{256 * 1024, 4096});
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(rig.open("http://127.0.0.1:" + std::to_string(slow_link.port()) + "/", port));

  const std::string body = pattern(300 * 1024);
  const std::string answer = proxy_round_trip(port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                                body);
  ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(answer.substr(answer.find("\r\n\r\n") + 4) == body);
}

TEST(ServiceProxy, ClientsThatSendNothingOrTooMuchNeverReachTheService) {
  FixtureService service;
  ProxyRig rig;
  const uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(rig.open(service.url(), port));
  const int before = service.connections();

  ::close(connect_loopback(port));  // connects and goes

  const int fd = connect_loopback(port);
  std::thread flood([fd, port] {
    send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    const std::string line = "X-Filler: " + std::string(4000, 'a') + "\r\n";
    for (int i = 0; i < 400; ++i) {
      if (!send_all(fd, line)) return;
    }
  });
  auto answer = read_to_close(fd);
  flood.join();
  ::close(fd);
  ASSERT_TRUE(answer);  // closed, not left hanging
  EXPECT_EQ(*answer, "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.connections(), before);
}

TEST(ServiceProxy, ShutdownEndsStalledAndStreamingConnectionsInTime) {
  FixtureService service;
  auto rig = std::make_unique<ProxyRig>();
  const uint16_t port = testing::free_loopback_port();
  ASSERT_TRUE(rig->open(service.url(), port));

  // One request the service never answers, one client that never sends, one
  // endless answer in flight.
  const int stalled = connect_loopback(port);
  send_all(stalled, get_request(port, "/stall"));
  const int silent = connect_loopback(port);
  const int streaming = connect_loopback(port);
  send_all(streaming, get_request(port, "/slow/0"));
  ASSERT_TRUE(read_http_head(streaming));
  std::string some;
  ASSERT_TRUE(read_exact(streaming, some, 4096));
  // The stalled request and the endless answer have reached the service,
  // after the probe of the open.
  ASSERT_TRUE(testing::wait_until([&] { return service.heads().size() >= 3; }));

  // A shutdown that waited for its connections would use up its whole bound.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig->program().shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  for (int fd : {stalled, silent, streaming}) {
    EXPECT_TRUE(read_to_close(fd, 5s)) << "connection still open after shutdown";
    ::close(fd);
  }
  rig.reset();
}

}  // namespace
}  // namespace orvane::launch
