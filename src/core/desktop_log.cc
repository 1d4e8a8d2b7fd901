#include "core/desktop_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/app_data_dir.h"
#include "core/texts.h"
#include "util/time_format.h"
#include "util/url_form.h"
#include "util/utf8.h"

namespace orvane {

namespace {

// Appends `text` with CR and LF written as the two characters "\r" and "\n".
// Messages carry outside text (URLs, host names, paths, remote errors, what a
// page sends); escaping here keeps each call to one line that no such text
// can end early or follow with a forged timestamp.
void append_escaping_line_breaks(std::string& line, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
}

// True when `text` begins with `lower_prefix` (lower-case ASCII), whatever the
// case of its ASCII letters.
bool starts_with_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path desktop_log_path() { return app_data_dir() / texts::kDesktopLogName; }

std::string log_timestamp() { return format_utc_now("%Y-%m-%dT%H:%M:%SZ"); }

void desktop_log(std::string_view message) {
  const auto path = desktop_log_path();
  ensure_app_data_dir(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = log_timestamp();
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  append_escaping_line_breaks(line, message);
  line += '\n';
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string redact_url_for_log(std::string_view url) {
  const UrlQuerySplit split = split_url_query(url);
  if (!split.has_query) return std::string(url);
  FormPairs pairs = form_decode(split.query);
  bool redacted = false;
  for (auto& [key, value] : pairs) {
    if (key == "desktop_token" || key == "ticket") {
      value = texts::kRedacted;
      redacted = true;
    }
  }
  if (!redacted) return std::string(url);
  std::string out(split.before);
  out += '?';
  out += form_encode(pairs);
  out.append(split.fragment);
  return out;
}

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (starts_with_ci(text.substr(i), "http://") || starts_with_ci(text.substr(i), "https://")) {
      size_t end = i;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '"' &&
             text[end] != '\'' && text[end] != '<' && text[end] != '>') {
        ++end;
      }
      out += redact_url_for_log(text.substr(i, end - i));
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void write_desktop_log(std::string_view kind, std::string_view message) {
  std::string line = "frontend ";
  line.append(kind);
  line += ": ";
  line.append(message);
  desktop_log(line);
}

std::string desktop_log_file() { return utf8_lossy(desktop_log_path().string()); }

}  // namespace orvane
