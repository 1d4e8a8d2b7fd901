/*
 * Sends requests through libcurl and hands each answer to callbacks as it arrives. The public get
 * and request functions end in request_streaming, which checks the input and then either lets
 * libcurl follow redirects within one transfer or runs a loop that vets each hop first. A hop is
 * one call of perform, whose Transfer object is the state shared by the header, body and progress
 * callbacks. Those leave flags in it, and perform reads them once libcurl returns, to tell a stop
 * from a transport error or a redirect.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::http {
namespace {

// A piece of the body is never larger than this.
constexpr long kReceiveBufferBytes = 1024 * 1024;

// The first caller runs the global set-up, and threads arriving meanwhile wait in call_once until
// it is done. Must come before the first handle is created, so perform calls it each time.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An empty result means the code has no entry here, and current_head then falls back on the
// server's own phrase. The phrases are string literals, so a returned view never dangles.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 402: return "Payment Required";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The phrase after the code of a status line ("HTTP/1.1 404 Not Found\r\n"),
// keeping only printable ASCII: it is outside text bound for error messages.
std::string reason_of_status_line(std::string_view line) {
  // The first blank ends the version, the second the code: in the example above they sit at 8 and
  // 12, so the phrase starts at 13. A line without a second blank, such as "HTTP/2 200", gives an
  // empty phrase.
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  sp = line.find(' ', sp + 1);
  if (sp == std::string_view::npos) return {};
  std::string out;
  for (char c : line.substr(sp + 1)) {
    // This also drops the CR and LF that end the line.
    if (c >= 0x20 && c < 0x7f) out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Only `text` is lowered, so `prefix` must be given in lower case or its capitals never match. The
// cast matters: tolower is undefined for the negative values a plain char may hold.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// State of one perform call, reached by the libcurl callbacks through their user pointer. Its
// pointers refer to perform's handle and arguments, so it must not outlive that call.
struct Transfer {
  CURL* curl = nullptr;
  const HeadCallback* on_head = nullptr;
  const BodyCallback* on_body = nullptr;
  const std::stop_token* stop = nullptr;
  std::string last_status_line_reason;
  // Header lines of the answer being received (reset by each status line).
  std::vector<std::pair<std::string, std::string>> headers;
  // Redirects are followed by get_streaming itself (redirect_check is set):
  // set once the head of a redirect answer (3xx with a Location) has ended.
  // Its body is not passed on; its target is read after the transfer, when
  // libcurl has resolved it.
  bool manual_redirects = false;
  bool redirect_pending = false;
  // Keeps on_head to one call: on_write delivers the head before the first body piece, perform
  // does so after a transfer without a body.
  bool head_delivered = false;
  // A head or body callback returned false; libcurl's own result would show no more than a write
  // error.
  bool aborted = false;
  bool stopped = false;
  // Snapshot taken by deliver_head. Trailer lines that arrive after the body has begun go to
  // `headers` but not in here.
  ResponseHead head;
};

// Combines what libcurl knows of the latest answer with the lines on_header gathered, so it gives
// a full picture only once the header block has ended.
ResponseHead current_head(Transfer& t) {
  ResponseHead head;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &head.status);
  const std::string_view standard = reason_phrase(head.status);
  head.reason = standard.empty() ? t.last_status_line_reason : std::string(standard);
  // libcurl reports -1 for an unknown length, which leaves content_length at nullopt; 0 is kept as
  // a real length.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) head.content_length = static_cast<uint64_t>(length);
  head.headers = t.headers;
  return head;
}

// Sets the flag before calling out, so on_head is not called again even when it refuses. An empty
// callback accepts any answer.
bool deliver_head(Transfer& t) {
  t.head_delivered = true;
  t.head = current_head(t);
  if (*t.on_head && !(*t.on_head)(t.head)) {
    t.aborted = true;
    return false;
  }
  return true;
}

// Strips CR and LF from the end alone, where a raw header line carries its line break. A value of
// nothing but blanks becomes empty.
std::string_view trim_header_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// True when the answer whose head just ended is a redirect to follow.
bool is_redirect_answer(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 300 || status > 399) return false;
  for (const auto& [name, value] : t.headers) {
    // With the length fixed at 8 the prefix test is a full comparison, so "Location-Hint" does not
    // count.
    if (name.size() == 8 && starts_with_ci(name, "location")) return true;
  }
  // A 3xx without a Location, as a 304 usually is, counts as a final answer and reaches the
  // callbacks.
  return false;
}

// libcurl calls this once per complete line, for the status line and the empty closing line too.
// Any result but the full size would fail the transfer, so a line that fits no branch is passed
// over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Every answer (redirects included) starts with its status line; the last
  // one seen belongs to the answer whose body follows.
  if (starts_with_ci(line, "http/")) {
    // Starting afresh here drops the headers of an earlier redirect or 100 Continue answer, which
    // would otherwise mix with the final ones.
    t->last_status_line_reason = reason_of_status_line(line);
    t->headers.clear();
    t->redirect_pending = false;
  } else if (line == "\r\n" || line == "\n") {
    // Decided only at the empty line, because Location may stand anywhere in the block; the body
    // pieces come after it.
    if (t->manual_redirects) t->redirect_pending = is_redirect_answer(*t);
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous header's value.
    if (!t->headers.empty()) t->headers.back().second += " " + std::string(trim_header_blanks(line));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so the value may hold more of them: "Via: 1.1 h:80" gives "Via"
    // and "1.1 h:80".
    t->headers.emplace_back(std::string(trim_header_blanks(line.substr(0, colon))),
                            std::string(trim_header_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

// A nonzero result makes libcurl give up the transfer; `stopped` lets perform report kAborted in
// place of libcurl's error.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop->stop_requested()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// A result other than the size given makes libcurl fail the transfer. A refusal therefore returns
// 0, and `aborted` tells perform the reason.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Claiming these bytes as taken lets the transfer end normally, which perform needs in order to
  // return the redirect's target.
  if (t->redirect_pending) return n;  // the body of a redirect answer
  if (!t->head_delivered && !deliver_head(*t)) return 0;
  // For an empty piece 0 is the full size, so the transfer goes on and on_body never sees an empty
  // span.
  if (n == 0) return 0;
  if (*t->on_body && !(*t->on_body)(std::span<const char>(data, n))) {
    t->aborted = true;
    return 0;
  }
  return n;
}

Failure failure(Failure::Kind kind, std::string text) { return Failure{kind, std::move(text)}; }

}  // namespace

std::string status_text(const ResponseHead& head) {
  std::string out = std::to_string(head.status);
  if (!head.reason.empty()) out += " " + head.reason;
  return out;
}

bool is_http_url(std::string_view url) { return starts_with_ci(url, "http://") || starts_with_ci(url, "https://"); }

bool is_plain_http(std::string_view url) { return starts_with_ci(url, "http://"); }

namespace {

// One answer's worth of a request: the final one, or (when get_streaming
// follows redirects itself) a redirect whose target is returned.
struct Hop {
  ResponseHead head;
  // Set only for a redirect still to be followed; libcurl has already made it absolute.
  std::optional<std::string> redirect_target;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// `name` must be lower case, as starts_with_ci requires; the size test turns its prefix match into
// a full one.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return header.first.size() == name.size() && starts_with_ci(header.first, name);
  });
}

// tchar of RFC 9110: the characters a header name may hold.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Tab is let through because header values may hold it. Bytes from 0x80 up pass as well, so UTF-8
// text is not refused.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Checked before anything is sent: libcurl would put a CR or LF in a header
// on the wire as a line break of its own (a forged header or request), and a
// NUL would cut the header or URL short at the C string's end.
std::optional<Failure> check_request(const std::string& url, const RequestOptions& options) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    return failure(Failure::Kind::kBadUrl, "the URL holds a control character");
  }
  // Both lists are checked up front, even though a later hop may leave the origin headers out.
  for (const HeaderList* list : {&options.headers, &options.origin_headers}) {
    for (const auto& [name, value] : *list) {
      // The empty name needs its own test, since all_of is true for an empty range.
      if (name.empty() || !std::all_of(name.begin(), name.end(),
                                       [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
        return failure(Failure::Kind::kBadHeader, "invalid HTTP header name");
      }
      if (std::any_of(value.begin(), value.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
        // The value itself is left out: it may be a credential.
        return failure(Failure::Kind::kBadHeader, "invalid value for the HTTP header " + name);
      }
    }
  }
  return std::nullopt;
}

// "scheme://host:port" of an absolute URL (the port filled in from the
// scheme), or nullopt when libcurl cannot read it.
std::optional<std::string> origin_of(const std::string& url) {
  // The result is for comparing only, not a URL: the parts are lower-cased and each is followed by
  // a bar. Scheme HTTPS and host H without a port give "https|h|443|", the same as with port 443
  // written out.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out;
  for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    // Without this flag libcurl reports an error when the URL names no port, and the origin would
    // come out as nullopt.
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    // libcurl allocated the text, so it is copied and then released with curl_free.
    std::string piece(text);
    curl_free(text);
    std::transform(piece.begin(), piece.end(), piece.begin(), [](unsigned char c) { return std::tolower(c); });
    out += piece;
    out += '|';
  }
  return out;
}

// Runs one transfer to its end on the calling thread. With `manual_redirects`, a redirect whose
// target libcurl can resolve comes back in Hop::redirect_target and neither callback is called;
// otherwise libcurl follows redirects itself within this call. A `timeout` of zero sets no limit
// on the whole transfer.
std::expected<Hop, Failure> perform(const std::string& url, const Outgoing& outgoing, const RequestOptions& options,
                                    bool manual_redirects, bool with_origin_headers,
                                    std::chrono::milliseconds timeout, const HeadCallback& on_head,
                                    const BodyCallback& on_body) {
  if (!is_http_url(url)) return std::unexpected(failure(Failure::Kind::kBadUrl, "URL scheme is not http or https"));
  if (!options.allow_plain_http && is_plain_http(url)) {
    return std::unexpected(failure(Failure::Kind::kBadUrl, "plain http is not allowed here"));
  }
  init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::unexpected(failure(Failure::Kind::kNoClient, "cannot create an HTTP client"));
  CURL* c = handle.get();

  HeaderList sent = options.headers;
  if (with_origin_headers) sent.insert(sent.end(), options.origin_headers.begin(), options.origin_headers.end());
  curl_slist* list = nullptr;
  // curl_slist_append copies the string, so the temporary may go at once.
  for (const auto& [name, value] : sent) list = curl_slist_append(list, (name + ": " + value).c_str());
  const bool posting = outgoing.method == "POST";
  // A POST without a body counts too, so that it goes out with an empty body and a length of 0.
  const bool sends_body = outgoing.body.has_value() || posting;
  if (sends_body) {
    // libcurl would add "Expect: 100-continue" to larger bodies (a second's
    // wait on servers that ignore it) and a form Content-Type of its own.
    list = curl_slist_append(list, "Expect:");
    // A name with nothing after the colon tells libcurl to leave out its own header. `sent`
    // includes the origin headers of this hop, so a type given there is kept.
    if (!has_header(sent, "content-type")) list = curl_slist_append(list, "Content-Type:");
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  Transfer transfer;
  transfer.curl = c;
  transfer.on_head = &on_head;
  transfer.on_body = &on_body;
  transfer.stop = &options.stop;
  transfer.manual_redirects = manual_redirects;
  char error_buffer[CURL_ERROR_SIZE] = {};

  const char* protocols = options.allow_plain_http ? "http,https" : "https";
  // In manual mode libcurl must stop at each 3xx, and request_streaming does the counting; the
  // limit set below matters only while `follow` is true.
  const bool follow = !manual_redirects && options.max_redirects > 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Holds the redirects libcurl follows itself to the schemes allowed for the first URL; the loop
  // in request_streaming makes its own check.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  // Keeps libcurl from using signals for time-outs, which do not go together with transfers on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options.stall_timeout.count() > 0) {
    // libcurl takes this limit in whole seconds, so it is rounded up: 1500 ms gives (1500 + 999) /
    // 1000 = 2, and 1 ms gives 1, not the 0 that would switch the check off.
    const long seconds = std::max<long>(1, static_cast<long>((options.stall_timeout.count() + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  // A default stop_token can never be triggered, so the progress callback is installed only when a
  // stop is possible.
  if (options.stop.stop_possible()) {
    // libcurl calls this at least once a second, also while nothing arrives.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (posting) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (outgoing.method != "GET") {
    // Replaces just the method word of the request; the body of a PUT or PATCH still goes through
    // the POST fields below.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, outgoing.method.c_str());
  }
  if (sends_body) {
    // Without a body libcurl would read one from standard input.
    static const char kEmpty[] = "";
    const char* data = outgoing.body ? outgoing.body->data() : kEmpty;
    const curl_off_t size = outgoing.body ? static_cast<curl_off_t>(outgoing.body->size()) : 0;
    // Given explicitly because the body may hold NUL bytes; without a size libcurl would measure
    // it with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    // libcurl keeps this pointer without copying the data, so the body must stay in place and
    // unchanged until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(c);
  // The flags are looked at before `rc`, because a stop or a refusal also ends in a libcurl error
  // and would otherwise pass for a transport failure.
  if (transfer.stopped) return std::unexpected(failure(Failure::Kind::kAborted, "transfer stopped"));
  if (transfer.aborted) return std::unexpected(failure(Failure::Kind::kAborted, "transfer stopped by the receiver"));
  if (rc != CURLE_OK) {
    const Failure::Kind kind = rc == CURLE_URL_MALFORMAT ? Failure::Kind::kBadUrl : Failure::Kind::kTransport;
    // libcurl does not fill the buffer for every error; the general text for the code is used when
    // it stayed empty.
    return std::unexpected(failure(kind, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)));
  }
  if (transfer.redirect_pending) {
    // Points into memory owned by the handle, which is why the Hop gets a copy.
    char* target = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      return Hop{current_head(transfer), std::string(target)};
    }
    // A Location libcurl could not read: the answer is final after all (its
    // body is lost).
  }
  // An answer without a body may never have reached on_write, so its head is delivered here. A
  // refusal still counts as an abort although the transfer is over.
  if (!transfer.head_delivered && !deliver_head(transfer)) {
    return std::unexpected(failure(Failure::Kind::kAborted, "transfer stopped by the receiver"));
  }
  return Hop{transfer.head, std::nullopt};
}

}  // namespace

// Lowers both sides, so unlike starts_with_ci it takes `name` in any case.
std::optional<std::string> header_value(const ResponseHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return std::nullopt;
}

std::string_view standard_reason(long status) { return reason_phrase(status); }

std::expected<ResponseHead, Failure> get_streaming(const std::string& url, const RequestOptions& options,
                                                   const HeadCallback& on_head, const BodyCallback& on_body) {
  return request_streaming(url, Outgoing{}, options, on_head, on_body);
}

// Uses a single transfer when no hop has to be looked at. Otherwise calls perform once per hop and
// carries the URL, the method and body, and the origin state from one to the next.
std::expected<ResponseHead, Failure> request_streaming(const std::string& url, const Outgoing& outgoing,
                                                       const RequestOptions& options, const HeadCallback& on_head,
                                                       const BodyCallback& on_body) {
  if (auto refused = check_request(url, options)) return std::unexpected(std::move(*refused));
  const bool plain_get = outgoing.method == "GET" && !outgoing.body;
  const bool vet_hops = options.redirect_check || !options.origin_headers.empty();
  // Another method or a body needs the loop, because libcurl would repeat a custom method on
  // redirects, even after a 303. With a redirect limit of zero nothing is followed here, and a 3xx
  // answer is itself the result.
  if (!vet_hops && (plain_get || options.max_redirects <= 0)) {
    auto hop = perform(url, outgoing, options, false, true, options.timeout, on_head, on_body);
    if (!hop) return std::unexpected(hop.error());
    return std::move(hop->head);
  }
  // When this is nullopt the origin headers are not sent at all, not even to the first URL.
  const std::optional<std::string> first_origin = origin_of(url);
  bool on_first_origin = true;
  // Each redirect target is vetted before it is requested, and the method of
  // the next hop chosen here, so libcurl does not follow them itself; the
  // whole-request time-out spans every hop.
  const auto started = std::chrono::steady_clock::now();
  std::string current = url;
  Outgoing sending = outgoing;
  for (long redirects = 0;; ++redirects) {
    std::chrono::milliseconds timeout{0};
    if (options.timeout.count() > 0) {
      // Each hop gets what is left: with a limit of 5000 ms and 3200 ms gone, perform gets 1800. A
      // remainder of zero must fail here, since perform takes zero as no limit.
      timeout = options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started);
      if (timeout.count() <= 0) {
        return std::unexpected(failure(Failure::Kind::kTransport, "Operation timed out after " +
                                                                      std::to_string(options.timeout.count()) +
                                                                      " milliseconds"));
      }
    }
    // Checked between hops too, so that a stop requested by then does not start another request.
    if (options.stop.stop_requested()) return std::unexpected(failure(Failure::Kind::kAborted, "transfer stopped"));
    // Once off the first origin, the origin headers stay off, also when a
    // later redirect leads back.
    on_first_origin = on_first_origin && first_origin && origin_of(current) == first_origin;
    auto hop = perform(current, sending, options, true, on_first_origin, timeout, on_head, on_body);
    if (!hop) return std::unexpected(hop.error());
    if (!hop->redirect_target) return std::move(hop->head);
    // `redirects` counts those already followed: with a limit of 10, ten are followed and the
    // eleventh redirect answer fails the call.
    if (redirects >= options.max_redirects) {
      return std::unexpected(failure(Failure::Kind::kTransport,
                                     "Maximum (" + std::to_string(options.max_redirects) + ") redirects followed"));
    }
    std::expected<std::string, std::string> next = *hop->redirect_target;
    // The check may return a URL other than the one it was given; that one is used from here on,
    // including for the scheme test below.
    if (options.redirect_check) next = options.redirect_check(*hop->redirect_target);
    if (!next) return std::unexpected(failure(Failure::Kind::kRedirectRefused, next.error()));
    const long status = hop->head.status;
    // The change lasts for later hops: a POST answered with 302 goes on as a GET, and a 307 after
    // that repeats the GET. A PUT answered with 301 keeps its method and body.
    if (status == 303 || ((status == 301 || status == 302) && sending.method == "POST")) sending = Outgoing{};
    // perform tests the scheme as well, but would report kBadUrl; tested here, a bad target counts
    // as kTransport.
    if (!is_http_url(*next) || (!options.allow_plain_http && is_plain_http(*next))) {
      return std::unexpected(failure(Failure::Kind::kTransport, "redirect to a scheme that is not allowed"));
    }
    current = std::move(*next);
  }
}

std::expected<Response, Failure> get(const std::string& url, const RequestOptions& options, uint64_t max_body_bytes) {
  return request(url, Outgoing{}, options, max_body_bytes);
}

std::expected<Response, Failure> request(const std::string& url, const Outgoing& outgoing,
                                         const RequestOptions& options, uint64_t max_body_bytes) {
  Response response;
  // Tells the size limit from other stops, since request_streaming reports each of them as
  // kAborted.
  bool too_large = false;
  auto head = request_streaming(
      url, outgoing, options, nullptr, [&](std::span<const char> piece) {
        // Tested before appending, so the body never grows past the limit: with a limit of 10 and
        // 8 bytes held, a piece of 2 is taken and one of 3 refused.
        if (max_body_bytes > 0 && response.body.size() + piece.size() > max_body_bytes) {
          too_large = true;
          return false;
        }
        response.body.append(piece.data(), piece.size());
        return true;
      });
  if (!head) {
    if (too_large) {
      return std::unexpected(failure(Failure::Kind::kAborted, "response body is larger than " +
                                                                   std::to_string(max_body_bytes) + " bytes"));
    }
    // The part of the body received before the failure is dropped with `response`.
    return std::unexpected(head.error());
  }
  response.head = std::move(*head);
  return response;
}

}  // namespace orvane::http
