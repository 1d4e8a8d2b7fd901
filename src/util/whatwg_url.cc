/*
 * Turns a URL text into a Url record with a state machine, and writes the record back as text.
 * parse_url cleans the input and gives it to a Parser, whose run() moves p_ over the bytes and
 * passes one at a time to step(), which fills url_ and picks the next state. buffer_ carries the
 * unfinished piece (scheme, userinfo, host, port, segment or query) between steps, so a state that
 * hands over empties it unless the next state is to go on with it. Encoding happens while the
 * record is filled, so href() just joins the parts.
 */
#include "util/whatwg_url.h"

#include <cstddef>

#include "util/url_form.h"
#include "util/url_host.h"
#include "util/url_texts.h"
#include "util/utf8.h"

namespace orvane {
namespace {

// The end of input as a character of its own. at() gives bytes as 0 to 255, so -1 cannot be
// mistaken for one, and a state can close its unfinished piece on it.
constexpr int kEof = -1;

// The percent-encode sets: which bytes a part of the URL writes as %XX.
// Every byte of a non-ASCII character is above 0x7e, so working on UTF-8
// bytes encodes whole characters.
bool in_c0_set(int b) { return b < 0x20 || b > 0x7e; }
bool in_fragment_set(int b) { return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`'; }
// The sets build on one another: a byte added here is also encoded in special queries, paths and
// userinfo, but not in fragments. None of the sets holds "%", so "%41" in the input stays "%41"
// and is not encoded twice.
bool in_query_set(int b) { return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; }
bool in_special_query_set(int b) { return in_query_set(b) || b == '\''; }
bool in_path_set(int b) { return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_set(int b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
}

// Writes the high four bits first, then the low four: a space (0x20) becomes "%20", and the two
// bytes 0xc3 0xa9 of one character become "%C3%A9" in two calls.
void append_encoded(std::string& out, int b, bool (*in_set)(int)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(b)) {
    out += '%';
    out += kHex[(b >> 4) & 0xf];
    out += kHex[b & 0xf];
  } else {
    out += static_cast<char>(b);
  }
}

// ASCII letters alone, whatever the locale. kEof is negative and fails both ranges, so callers
// need not test for the end first.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// lower_text must be in lower case already, since just s is folded.
bool equals_lower(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(static_cast<unsigned char>(s[i])) != lower_text[i]) return false;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
// A dot may also be written "%2e" in either case, so "/a/%2E./b" climbs exactly as "/a/../b" does.
bool double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

// "C:" or "C|".
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// shorten_path() can ask for this stricter form because path() has already turned a leading "C|"
// into "C:" when it stored the segment.
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

// Leading and trailing C0 controls and spaces go, and tabs and line breaks
// anywhere: a URL copied with a line break in it still reads as one.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // The repair comes last: a character split by a removed line break is whole again before it is
  // judged, and the parser then works on valid UTF-8.
  return utf8_lossy(out);
}

// kPath and kOpaquePath exclude each other in one parse; the ":" after the scheme decides which of
// them can be reached.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Serves a single parse: run() moves url_ out and the flags are not reset. p_ is signed because a
// state steps back with --p_ to have the next state read the same character again, which at the
// first character makes it -1 until the loop adds one.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  std::expected<Url, std::string> run() {
    for (p_ = 0; p_ <= static_cast<std::ptrdiff_t>(in_.size()); ++p_) {
      const int c = at(p_);
      // Copied into a string here, as the text may lie in error_, which ends with the Parser.
      if (auto error = step(c)) return std::unexpected(std::string(error));
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view remaining() const {
    const auto next = static_cast<size_t>(p_ + 1);
    // At the end of input next is size() + 1, where substr would throw.
    return next <= in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  // The characters that end an authority or host: EOF, "/", "?", "#", and
  // "\" for special schemes.
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && normalized_windows_drive_letter(url_.path[0])) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  // One character (or EOF) in the current state; an error text ends the parse.
  const char* step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer_ += lower(c);
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --p_;
        }
        return nullptr;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(c);
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::kFile;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::kPathOrAuthority;
            ++p_;
          } else {
            url_.has_opaque_path = true;
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all ("127.0.0.1:8080"): without a base URL
          // nothing else can make it absolute.
          buffer_.clear();
          state_ = State::kNoScheme;
          p_ = -1;
        }
        return nullptr;

      case State::kNoScheme:
        return url_texts::kRelativeUrlWithoutBase;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return nullptr;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --p_;
        }
        return nullptr;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return nullptr;

      case State::kAuthority:
        return authority(c);

      case State::kHost:
        return host(c);

      case State::kPort:
        return port(c);

      case State::kFile:
        url_.scheme = "file";
        url_.host = "";
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return nullptr;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return nullptr;

      case State::kFileHost:
        return file_host(c);

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --p_;
        }
        return nullptr;

      case State::kPath:
        path(c);
        return nullptr;

      case State::kOpaquePath:
        if (c == '?') {
          url_.query = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          append_encoded(url_.opaque_path, c, in_c0_set);
        }
        return nullptr;

      case State::kQuery:
        if (c == kEof || c == '#') {
          // The query is kept raw until it ends and encoded in one go. A "'" becomes "%27" under a
          // special scheme and stays as it is under others.
          for (unsigned char b : buffer_) {
            append_encoded(*url_.query, b, special() ? in_special_query_set : in_query_set);
          }
          buffer_.clear();
          if (c == '#') {
            url_.fragment = "";
            state_ = State::kFragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return nullptr;

      case State::kFragment:
        if (c != kEof) append_encoded(*url_.fragment, c, in_fragment_set);
        return nullptr;
    }
    return nullptr;
  }

  // Reads the whole authority to find out whether an "@" splits off a username and password. The
  // last "@" counts: in "a@b@h" the first one stores "a", the second adds "%40b" to the username,
  // and "h" is left for the host. The first ":" starts the password; later ones are encoded into
  // it as "%3A".
  const char* authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (unsigned char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, b, in_userinfo_set);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return url_texts::kEmptyHost;
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return nullptr;
  }

  const char* host(int c) {
    // inside_brackets_ keeps the colons of "[::1]:80" from ending the host; the one after "]" does
    // end it.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return url_texts::kEmptyHost;
      auto parsed = parse_url_host(buffer_, special());
      if (!parsed) return error_text(parsed.error());
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::kPort;
    } else if (ends_authority(c)) {
      // kPathStart reads the ending character again, as it has to tell "/", "?" and "#" apart.
      --p_;
      if (special() && buffer_.empty()) return url_texts::kEmptyHost;
      auto parsed = parse_url_host(buffer_, special());
      if (!parsed) return error_text(parsed.error());
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::kPathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return nullptr;
  }

  const char* port(int c) {
    if (is_digit(c)) {
      // Leading zeros are allowed, so only the value is bounded.
      if (!(buffer_.empty() && c == '0')) buffer_ += static_cast<char>(c);
      // With five digits at most, std::stoul below cannot overflow. "000080" is held as "80",
      // "123456" fails here, and "70000" fails the range test.
      if (buffer_.size() > 5) return url_texts::kInvalidPort;
      port_seen_ = true;
    } else if (ends_authority(c)) {
      // Tells "h:0", whose zero was skipped and left the buffer empty, from "h:", which gives no
      // port and is accepted.
      if (port_seen_) {
        const unsigned long value = buffer_.empty() ? 0 : std::stoul(buffer_);
        if (value > 65535) return url_texts::kInvalidPort;
        const auto port = static_cast<uint16_t>(value);
        if (default_port(url_.scheme) == port) {
          url_.port.reset();
        } else {
          url_.port = port;
        }
        buffer_.clear();
      }
      state_ = State::kPathStart;
      --p_;
    } else {
      return url_texts::kInvalidPort;
    }
    return nullptr;
  }

  const char* file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --p_;
      if (windows_drive_letter(buffer_)) {
        // "file://C:/x" names a drive, not a host: the buffer becomes the
        // path's first segment.
        state_ = State::kPath;
      } else if (buffer_.empty()) {
        url_.host = "";
        state_ = State::kPathStart;
      } else {
        auto parsed = parse_url_host(buffer_, true);
        if (!parsed) return error_text(parsed.error());
        url_.host = *parsed == "localhost" ? "" : std::move(*parsed);
        buffer_.clear();
        state_ = State::kPathStart;
      }
    } else {
      buffer_ += static_cast<char>(c);
    }
    return nullptr;
  }

  // Closes a segment at a slash, "?", "#" or the end. A dot segment that ends the path leaves an
  // empty segment behind, which keeps the final slash: "/a/b/.." gives "a" and "", written "/a/".
  void path(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
      if (double_dot(buffer_)) {
        shorten_path();
        if (!slash) url_.path.emplace_back();
      } else if (single_dot(buffer_) && !slash) {
        url_.path.emplace_back();
      } else if (!single_dot(buffer_)) {
        if (url_.scheme == "file" && url_.path.empty() && windows_drive_letter(buffer_)) buffer_[1] = ':';
        url_.path.push_back(buffer_);
      }
      buffer_.clear();
      if (c == '?') {
        url_.query = "";
        state_ = State::kQuery;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::kFragment;
      }
    } else {
      append_encoded(buffer_, c, in_path_set);
    }
  }

  // Host errors are texts of their own; keep them alive past the call.
  const char* error_text(const std::string& text) {
    error_ = text;
    return error_.c_str();
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Stays set across later "@" signs, so everything after the first ":" goes to the password.
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  bool port_seen_ = false;
  std::string error_;
  Url url_;
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::path_text() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // "web+x:/.//p": without it the path's empty first segment would read
    // back as an authority.
    out += "/.";
  }
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) { return Parser(clean_input(input)).run(); }

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
  std::string& query = url.query ? *url.query : url.query.emplace();
  if (!query.empty()) query += '&';
  query += form_encode_component(name);
  query += '=';
  query += form_encode_component(value);
}

// Makes one pass and does not look at its own output: "%2541" becomes "%41", not "A". The result
// can hold any byte, so it need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace orvane
