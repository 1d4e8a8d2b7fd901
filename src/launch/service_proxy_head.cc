#include "launch/service_proxy_head.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "util/utf8.h"
#include "util/ascii.h"

namespace orvane::launch {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// The head split at line feeds, each line without its trailing CR and LF
// characters.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    lines.push_back(strip_line_end(head.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The value of a header line "Name: value" when its name is `lower_name`.
bool is_header(std::string_view line, std::string_view lower_name_with_colon) {
  return ascii_lower(line.substr(0, lower_name_with_colon.size())) == lower_name_with_colon;
}

std::string_view header_value(std::string_view line) {
  const size_t colon = line.find(':');
  return trim_blanks(line.substr(colon + 1));
}

// The header lines of a head: after the first line, up to the first empty one.
std::vector<std::string_view> header_lines(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) out.push_back(lines[i]);
  return out;
}

bool has_token(std::string_view list, std::string_view lower_token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (ascii_lower(trim_blanks(list.substr(start, end - start))) == lower_token) return true;
    start = end + 1;
  }
  return false;
}

bool is_upgrade_request(const std::vector<std::string_view>& headers) {
  bool upgrade = false, connection_upgrade = false;
  for (auto line : headers) {
    if (is_header(line, "upgrade:")) upgrade = true;
    if (is_header(line, "connection:") && has_token(header_value(line), "upgrade")) connection_upgrade = true;
  }
  return upgrade && connection_upgrade;
}

// Scans `buffer` from `line_start` for the end of an HTTP head (a line that
// is exactly "\n" or "\r\n"); returns the offset just past it, or npos.
size_t find_head_end(std::string_view buffer, size_t& line_start) {
  for (;;) {
    const size_t lf = buffer.find('\n', line_start);
    if (lf == std::string_view::npos) return std::string_view::npos;
    const std::string_view line = buffer.substr(line_start, lf + 1 - line_start);
    line_start = lf + 1;
    if (line == "\n" || line == "\r\n") return line_start;
  }
}

int response_status(std::string_view status_line) {
  if (!status_line.starts_with("HTTP/")) return -1;
  const size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > status_line.size()) return -1;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return -1;
    code = code * 10 + (status_line[i] - '0');
  }
  return code;
}

}  // namespace

RequestHeadReader::State RequestHeadReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  for (;;) {
    const size_t lf = buffer_.find('\n', line_start_);
    if (lf == std::string::npos) break;
    const std::string_view line = std::string_view(buffer_).substr(line_start_, lf + 1 - line_start_);
    line_start_ = lf + 1;
    if (line == "\n" || line == "\r\n") {
      head_ = buffer_.substr(0, line_start_);
      leftover_ = buffer_.substr(line_start_);
      buffer_.clear();
      return State::kComplete;
    }
    if (line_start_ > kProxyHeadLimitBytes) return State::kTooLarge;
  }
  // A line that has not ended yet can only be allowed when it turns out to be
  // the blank line (two bytes at most) after a head within the limit.
  if (buffer_.size() > kProxyHeadLimitBytes + 2) return State::kTooLarge;
  return State::kNeedMore;
}

void RequestHeadReader::finish() {
  head_ = std::move(buffer_);
  buffer_.clear();
  leftover_.clear();
}

bool request_host_allowed(std::string_view head, uint16_t proxy_port) {
  const auto lines = head_lines(head);
  std::optional<std::string> host;
  for (auto line : header_lines(lines)) {
    if (!is_header(line, "host:")) continue;
    if (host) return false;  // two Host lines: which one counts is up to each reader
    host = ascii_lower(header_value(line));
  }
  if (!host) return false;
  const std::string port = std::to_string(proxy_port);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (*host == std::string(name) + ":" + port) return true;
    if (proxy_port == 80 && *host == name) return true;
  }
  return false;
}

std::string rebuild_request_head(std::string_view head, std::string_view service_host, uint16_t service_port) {
  const std::string text = utf8_lossy(head);
  const auto lines = head_lines(text);
  if (lines.empty()) return {};
  const bool upgrade = is_upgrade_request(header_lines(lines));

  std::string out(lines[0]);
  out += "\r\n";
  const std::string close_line = upgrade ? "" : "Connection: close\r\n";
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) {
      out += close_line + "\r\n";
      return out;
    }
    if (is_header(line, "host:")) {
      out += fmt::format("Host: {}:{}\r\n", service_host, service_port);
    } else if (is_header(line, "origin:") || is_header(line, "referer:")) {
      continue;
    } else if (!upgrade && (is_header(line, "connection:") || is_header(line, "keep-alive:"))) {
      continue;
    } else {
      out.append(line);
      out += "\r\n";
    }
  }
  // The client's stream ended inside the head: it stays without its blank
  // line, as the client sent it.
  return out + close_line;
}

bool ResponseHeadRewriter::feed(std::string_view bytes, std::string& out) {
  if (passing_) {
    out.append(bytes);
    return true;
  }
  buffer_.append(bytes);
  for (;;) {
    size_t line_start = 0;
    const size_t end = find_head_end(buffer_, line_start);
    if (end == std::string::npos) {
      // Not HTTP/1 at all (no status line): nothing to rewrite.
      if (buffer_.size() >= 5 && !buffer_.starts_with("HTTP/")) {
        passing_ = true;
        out += std::move(buffer_);
        buffer_.clear();
        return true;
      }
      return buffer_.size() <= kProxyHeadLimitBytes;
    }
    const std::string_view head = std::string_view(buffer_).substr(0, end);
    const auto lines = head_lines(head);
    const int status = response_status(lines.empty() ? std::string_view() : lines[0]);
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer; the final one follows.
      out.append(head);
      buffer_.erase(0, end);
      continue;
    }
    if (status < 0 || status == 101) {
      out.append(head);
    } else {
      out.append(lines[0]);
      out += "\r\n";
      for (auto line : header_lines(lines)) {
        if (is_header(line, "connection:") || is_header(line, "keep-alive:")) continue;
        out.append(line);
        out += "\r\n";
      }
      out += "Connection: close\r\n\r\n";
    }
    out.append(std::string_view(buffer_).substr(end));
    buffer_.clear();
    passing_ = true;
    return true;
  }
}

void ResponseHeadRewriter::finish(std::string& out) {
  out += std::move(buffer_);
  buffer_.clear();
  passing_ = true;
}

}  // namespace orvane::launch
