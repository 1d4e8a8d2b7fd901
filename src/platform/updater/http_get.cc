/*
 * Fetches one address into memory with libcurl and reports progress on the way. http_get sets up
 * the handle and blocks in curl_easy_perform, which calls on_body for each piece received; the
 * Transfer on its stack links that callback to the options and the response. Only a 2xx answer
 * fills the body or triggers callbacks, while other statuses come back with an empty body.
 */
#include "platform/updater/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace orvane::updater {
namespace {

// These are long because curl_easy_setopt is variadic and reads its numeric options as long; an
// int would not be converted.
constexpr long kMaxRedirects = 5;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;

struct Transfer {
  CURL* curl = nullptr;
  const HttpGetOptions* options = nullptr;
  HttpResponse* response = nullptr;
  // Set at the first successful piece, so that on_start runs once however many pieces follow.
  bool started = false;
};

// libcurl's write callback. It must return the full n even for bytes it ignores, since any other
// count makes libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status < 300;
  if (success && !t->started) {
    t->started = true;
    curl_off_t length = -1;
    // libcurl gives -1 when the length is unknown, which on_start receives as nullopt.
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->options->on_start) {
      t->options->on_start(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
    }
  }
  // Only the final answer's body is kept: redirects and errors are not content.
  if (!success) return n;
  t->response->body.insert(t->response->body.end(), data, data + n);
  if (t->options->on_chunk) t->options->on_chunk(n);
  return n;
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_plain_http(std::string_view url) {
  if (url.size() < 7) return false;
  std::string scheme(url.substr(0, 7));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http://";
}

std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpGetOptions& options) {
  init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot create an HTTP client");

  HttpResponse response;
  Transfer transfer{curl.get(), &options, &response};
  const char* protocols = options.allow_plain_http ? "http,https" : "https";
  curl_slist* headers = nullptr;
  if (!options.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + options.accept).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects need their own limit: without it an https address could lead to a scheme that
  // `protocols` leaves out.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (options.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  } else {
    // Under 1 byte per second for 60 seconds ends the transfer, so a large but moving download may
    // take as long as it needs.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  }
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status >= 200 && response.status < 300 && !transfer.started && options.on_start) {
    options.on_start(0);  // an empty body: started and done at once
  }
  return response;
}

}  // namespace orvane::updater
