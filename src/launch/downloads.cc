/*
 * Fetches one permitted URL into the download folder and answers the page with the saved path and
 * size. The command handler passes its arguments to run_download, which runs download_url_to_file
 * on a registry thread; that checks the address and hands over to a Download object. While the
 * transfer runs, on_head opens a part file and on_body fills it, both recording what happened in
 * the shared Transfer. Once the transfer has ended, run reads that record to choose between an
 * error and finish, which gives the file its final name.
 */
#include "launch/downloads.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <span>

#include "core/blocking.h"
#include "core/desktop_log.h"
#include "core/settings.h"
#include "launch/downloads_names.h"
#include "launch/downloads_texts.h"
#include "ssh/text_util.h"
#include "util/http_client.h"
#include "util/try.h"
#include "util/utf8.h"

namespace orvane::launch {
namespace fs = std::filesystem;
namespace {

namespace dt = download_texts;

// The excerpt of an error body in desktop.log, in characters; enough bytes
// are kept to know whether there are more (4 bytes per character at most).
constexpr size_t kErrorExcerptChars = 1200;
// That is 1202 * 4 = 4808 bytes. Even if every character took 4 bytes, this many hold more than
// 1200 characters, so error_excerpt can tell that the text goes on.
constexpr size_t kErrorBodyKeepBytes = (kErrorExcerptChars + 2) * 4;
constexpr std::chrono::milliseconds kConnectTimeout{30'000};
constexpr long kMaxRedirects = 10;

DesktopError fail(std::string text) { return DesktopError::message(std::move(text)); }

std::string io_text(const std::error_code& ec) { return DesktopError::io(ec).text(); }

// "200 OK"; a code without a standard reason gets "<unknown status code>".
std::string status_with_reason(long status) {
  const std::string_view reason = http::standard_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view(dt::kUnknownStatus) : reason);
}

// The download id as a header value: a page could otherwise add header lines
// of its own through line breaks in it.
std::string header_safe(std::string_view text) {
  // Control bytes other than tab become "_", so "a\r\nb" is sent as "a__b". The cast matters:
  // where char is signed, the bytes of non-ASCII UTF-8 text would compare as negative and be
  // replaced too.
  std::string out(text);
  for (char& c : out) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = '_';
  }
  return out;
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx). The cut falls on the first
// byte of character 1201, so no character is split, and a text of exactly 1200 characters comes
// back whole and without the truncation mark.
std::string error_excerpt(const std::string& body) {
  const std::string text = utf8_lossy(body);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kErrorExcerptChars) return text.substr(0, i) + dt::kTruncated;
    ++chars;
  }
  return text;
}

// Everything one download learns while libcurl's callbacks run.
struct Transfer {
  // Stays empty when the request ended before a response was accepted; run tells a failed request
  // from a failed response by it.
  std::optional<http::ResponseHead> head;
  // Set only for a 2xx response whose part file could be created. on_body decides by it whether
  // bytes go to the file or to error_body.
  std::optional<DownloadPart> part;
  std::optional<DesktopError> error;  // logged where it happened
  std::string error_body;
  // Marks that on_body itself stopped the transfer because it had enough text, so http_error does
  // not take the stop for a read failure.
  bool error_body_capped = false;
  // Grows only after a whole piece is written, so a write error's log line does not count the
  // piece that failed.
  uint64_t bytes = 0;
};

// One object serves one download: t_ is never reset, and run moves its error out. url_ and
// filename_ are references, so the caller's values must outlive run.
class Download {
 public:
  Download(const Url& url, std::string id, const std::optional<std::string>& filename)
      : url_(url), id_(std::move(id)), filename_(filename), logged_url_(redact_url_for_log(url.href())) {}

  std::expected<SavedFile, DesktopError> run(const DownloadOptions& options) {
    desktop_log(fmt::format(dt::kLogStart, id_, logged_url_, filename_.value_or("-")));
    auto result = http::get_streaming(
        url_.href(), request_options(options), [this](const http::ResponseHead& head) { return on_head(head); },
        [this](std::span<const char> piece) { return on_body(piece); });
    // The order of these checks matters, because a callback that returns false also cuts the
    // transfer short. An error recorded by a callback is therefore reported before the status, and
    // the status before a transport failure, which only counts when a 2xx body broke off.
    if (!t_.head) return request_failed(result);
    if (t_.error) return std::unexpected(std::move(*t_.error));
    if (t_.head->status < 200 || t_.head->status > 299) return http_error(result);
    if (!result) return std::unexpected(fail(fmt::format(dt::kReadFailed, redact_urls_in_text(result.error().text))));
    return finish();
  }

 private:
  http::RequestOptions request_options(const DownloadOptions& options) const {
    http::RequestOptions request;
    request.allow_plain_http = true;
    request.max_redirects = kMaxRedirects;
    request.timeout = options.timeout;
    // Connecting may not take longer than the whole download: a timeout of 5 s also limits
    // connecting to 5 s, while one of 120 s leaves it at 30 s.
    request.connect_timeout = std::min(kConnectTimeout, options.timeout);
    request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}, {dt::kDownloadIdHeader, header_safe(id_)}};
    request.stop = options.stop;
    // A redirect may lead anywhere; only the same endpoints are followed.
    request.redirect_check = [this](const std::string& target) -> std::expected<std::string, std::string> {
      auto next = parse_url(target);
      if (!next || !download_url_allowed(*next)) {
        desktop_log(fmt::format(dt::kLogReject, id_, redact_url_for_log(next ? next->href() : target)));
        return std::unexpected(std::string(dt::kNotAllowed));
      }
      // The parsed form goes back, so the address handed on is the one that was checked.
      return next->href();
    };
    return request;
  }

  // The caller's name wins, then the response's Content-Disposition, then the last path segment of
  // the address first requested (not of a redirect target), then the default name. The caller's
  // name and the path segment are passed through download_file_name; the header's name is used as
  // content_disposition_file_name returns it.
  std::string chosen_name(const http::ResponseHead& head) const {
    if (filename_) return download_file_name(*filename_);
    if (auto value = http::header_value(head, "Content-Disposition")) {
      if (auto name = content_disposition_file_name(*value)) return *name;
    }
    if (!url_.has_opaque_path && !url_.path.empty()) return download_file_name(url_.path.back());
    return dt::kDefaultFileName;
  }

  // Returning false ends the transfer. Each such return sets t_.error first, so that run reports
  // the real cause rather than the broken transfer.
  bool on_head(const http::ResponseHead& head) {
    t_.head = head;
    const std::string length = head.content_length ? fmt::format("Some({})", *head.content_length) : "None";
    desktop_log(fmt::format(dt::kLogResponse, id_, status_with_reason(head.status), length));
    if (head.status < 200 || head.status > 299) return true;  // its body is read for the log

    const std::string name = chosen_name(head);
    const auto dir = download_dir();
    if (!dir) {
      t_.error = fail(dt::kNoDownloadDir);
      return false;
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      desktop_log(fmt::format(dt::kLogMkdirError, id_, dir->string(), io_text(ec)));
      t_.error = fail(fmt::format(dt::kMkdirFailed, dir->string(), io_text(ec)));
      return false;
    }
    auto part = create_download_part(*dir, name);
    if (!part) {
      const std::string text = io_text(part.error().error);
      desktop_log(fmt::format(dt::kLogCreateError, id_, part.error().part.string(), text));
      t_.error = fail(fmt::format(dt::kCreateFailed, part.error().part.string(), text));
      return false;
    }
    // Logged before the move below, which takes the paths out of part.
    desktop_log(fmt::format(dt::kLogDestination, id_, part->path.string(), part->part.string()));
    t_.part = std::move(*part);
    return true;
  }

  // No part file here means a non-2xx response, since a 2xx head without one has already ended the
  // transfer.
  bool on_body(std::span<const char> piece) {
    if (!t_.part) {
      t_.error_body.append(piece.data(), piece.size());
      if (t_.error_body.size() < kErrorBodyKeepBytes) return true;
      t_.error_body_capped = true;
      return false;  // enough for the excerpt
    }
    // write may take fewer bytes than asked: if 4096 of 16384 are written, the next round
    // continues at offset 4096. A call interrupted by a signal is repeated from the same offset.
    for (size_t written = 0; written < piece.size();) {
      const ssize_t n = ::write(t_.part->fd.get(), piece.data() + written, piece.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so it is reported as a full disk; without this
        // case the loop would never advance.
        const std::string text = n < 0 ? DesktopError::io(errno).text() : DesktopError::io(ENOSPC).text();
        desktop_log(fmt::format(dt::kLogWriteError, id_, t_.part->part.string(), t_.bytes, text));
        t_.error = fail(fmt::format(dt::kWriteFailed, text));
        return false;
      }
      written += static_cast<size_t>(n);
    }
    t_.bytes += piece.size();
    return true;
  }

  // Runs only when no head arrived. A result that claims success even so is treated as a transport
  // failure with the text "no response", so the switch always has a failure to work on.
  std::unexpected<DesktopError> request_failed(const std::expected<http::ResponseHead, http::Failure>& result) {
    const http::Failure failure = result ? http::Failure{http::Failure::Kind::kTransport, "no response"} : result.error();
    switch (failure.kind) {
      case http::Failure::Kind::kNoClient:
        return std::unexpected(fail(fmt::format(dt::kBuildClientFailed, failure.text)));
      case http::Failure::Kind::kRedirectRefused:
        return std::unexpected(fail(dt::kNotAllowed));  // its reject line is written
      default: {
        const std::string text = redact_urls_in_text(failure.text);
        desktop_log(fmt::format(dt::kLogRequestError, id_, logged_url_, text));
        return std::unexpected(fail(fmt::format(dt::kRequestFailed, text)));
      }
    }
  }

  // The body excerpt goes to desktop.log only; the caller's error carries just the status. If
  // reading broke off by itself, the log gets the reason instead of the partial body.
  std::unexpected<DesktopError> http_error(const std::expected<http::ResponseHead, http::Failure>& result) {
    const std::string body = !result && !t_.error_body_capped
                                 ? fmt::format(dt::kErrorBodyUnreadable, redact_urls_in_text(result.error().text))
                                 : error_excerpt(t_.error_body);
    const std::string status = status_with_reason(t_.head->status);
    desktop_log(fmt::format(dt::kLogHttpError, id_, status, body));
    return std::unexpected(fail(fmt::format(dt::kHttpStatus, status)));
  }

  std::expected<SavedFile, DesktopError> finish() {
    // The part is present here: run has ruled out a missing head, a recorded error and a non-2xx
    // status, and on_head leaves no other way to go on without one.
    DownloadPart& part = *t_.part;
    // The descriptor is given up before the rename, as nothing more is written to the file.
    part.fd.reset();
    auto final_path = commit_download_part(part);
    if (!final_path) {
      const std::string text = io_text(final_path.error());
      desktop_log(fmt::format(dt::kLogRenameError, id_, part.part.string(), part.path.string(), text));
      return std::unexpected(fail(fmt::format(dt::kRenameFailed, part.path.string(), text)));
    }
    desktop_log(fmt::format(dt::kLogDone, id_, t_.bytes, final_path->string()));
    return SavedFile{final_path->string(), t_.bytes};
  }

  const Url& url_;
  const std::string id_;
  const std::optional<std::string>& filename_;
  const std::string logged_url_;
  Transfer t_;
};

// Runs the download on a thread of the registry (see downloads.h) and waits
// for its outcome.
std::expected<SavedFile, DesktopError> run_download(ThreadRegistry& threads, std::string url,
                                                    std::optional<std::string> filename,
                                                    std::optional<std::string> download_id) {
  // The closure owns its strings, so the thread does not depend on the caller's. Passing the stop
  // token into the options lets a requested stop reach the running transfer.
  return run_stoppable(threads, "desktop download", dt::kTaskFailed,
                       [url = std::move(url), filename = std::move(filename),
                        download_id = std::move(download_id)](std::stop_token stop) {
                         DownloadOptions options;
                         options.stop = stop;
                         return download_url_to_file(url, filename, download_id, options);
                       });
}

}  // namespace

// Serves both the first address and every redirect target. Host and path must match exactly, so
// "localhost" passes and "localhost.example" does not; port and query are not compared.
bool download_url_allowed(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (!url.host) return false;
  const std::string& host = *url.host;
  if (host != "127.0.0.1" && host != "localhost" && host != release_server_host()) return false;
  const std::string path = url.path_text();
  return path == dt::kFilePath || path == dt::kArchivePath;
}

std::expected<SavedFile, DesktopError> download_url_to_file(std::string_view url,
                                                            const std::optional<std::string>& filename,
                                                            const std::optional<std::string>& download_id,
                                                            const DownloadOptions& options) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(fail(fmt::format(dt::kInvalidUrl, parsed.error())));
  // A missing or blank id becomes "-" in the log lines and in the request header; any other id is
  // kept untrimmed.
  const std::string id = download_id && !ssh::trim_unicode(*download_id).empty() ? *download_id : "-";
  if (!download_url_allowed(*parsed)) {
    desktop_log(fmt::format(dt::kLogReject, id, redact_url_for_log(parsed->href())));
    return std::unexpected(fail(dt::kNotAllowed));
  }
  // The temporary Download lives until run returns, and parsed and filename outlive it, which its
  // references need.
  return Download(*parsed, id, filename).run(options);
}

void register_download_commands(CommandTable& table) {
  table.add("desktop_download_url", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(url, c.args.required<std::string>("url"));
    ORV_TRY(filename, c.args.optional<std::string>("filename"));
    ORV_TRY(download_id, c.args.optional<std::string>("downloadId"));
    return to_reply(run_download(c.state.workers.threads, std::move(url), std::move(filename), std::move(download_id)),
                    serialize_saved_file);
  });
}

}  // namespace orvane::launch
