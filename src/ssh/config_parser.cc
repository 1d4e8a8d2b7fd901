/*
 * Parses OpenSSH client configuration into concrete hosts. A file is read whole and checked as
 * UTF-8, then each line loses its comment, is split into keyword and value, and the value into
 * words. Settings gather in the current Host block, which becomes hosts when the next Host line or
 * the end of the file closes it. Include lines recurse into the reader, with one visited set and a
 * depth count to end cycles, and only paths lexically inside the ssh folder are followed.
 */
#include "ssh/config_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/texts.h"
#include "ssh/keys.h"
#include "ssh/text_util.h"
#include "util/file_read.h"
#include "util/utf8.h"
#include "util/ascii.h"

namespace orvane::ssh {
namespace {

namespace fs = std::filesystem;

// Length of the UTF-8 sequence starting with `lead` (the texts here are
// valid UTF-8).
size_t sequence_length(unsigned char lead) {
  // Tested from the highest down, since a lead byte of 0xE6 also passes the 0xC0 test but begins 3
  // bytes.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// One character of `text` at byte `i`, as a view.
std::string_view char_at(std::string_view text, size_t i) {
  // Needs i < text.size(), as the lead byte is read first; the min keeps the view inside the text.
  return text.substr(i, std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i));
}

bool is_space(std::string_view ch) { return trim_unicode(ch).empty(); }

// The line up to a "#" that stands outside quotes; quotes and escapes are
// kept for the word splitter.
std::string_view strip_comment(std::string_view line) {
  char quote = 0;
  bool escaped = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // Going byte by byte is enough here: quotes, backslash and "#" are ASCII and never occur
    // inside a multi-byte UTF-8 character.
    const char c = line[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '\'' || c == '"') {
      if (quote == 0) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
    } else if (c == '#' && quote == 0) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Keyword and value of a trimmed line: around the first "=" when both sides
// are non-empty, else around the first white-space character.
std::pair<std::string_view, std::string_view> split_keyword(std::string_view line) {
  if (const size_t eq = line.find('='); eq != std::string_view::npos) {
    const std::string_view keyword = trim_unicode(line.substr(0, eq));
    const std::string_view value = trim_unicode(line.substr(eq + 1));
    if (!keyword.empty() && !value.empty()) return {keyword, value};
  }
  for (size_t i = 0; i < line.size();) {
    const std::string_view ch = char_at(line, i);
    if (is_space(ch)) return {line.substr(0, i), trim_unicode(line.substr(i + ch.size()))};
    i += ch.size();
  }
  return {line, {}};
}

// An unsigned 16-bit decimal number, optionally after one "+".
std::optional<uint16_t> parse_port(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow however long the
    // word is. "70000" is refused at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<std::string> first_word(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  return words.front();
}

// The whole file as text; nullopt when it does not exist, or when it is not
// a regular file nor a folder: a FIFO would hold the import until something
// writes to it, a device might never end.
std::expected<std::optional<std::string>, DesktopError> read_text_file(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) {
    if (text.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(DesktopError::io(text.error()));
  }
  // The splitters below step by lead byte and rely on this check.
  if (*text && !is_valid_utf8(**text)) return std::unexpected(DesktopError::io_message(orvane::texts::kNotUtf8));
  return std::move(*text);
}

// Where each "*" stands for any run of characters and nothing else is
// special: the first piece begins the text, every later piece is found after
// the previous one, and the last piece ends the text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t star = pattern.find('*', start);
    pieces.push_back(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  size_t pos = 0;
  if (!pieces.front().empty()) {
    if (!text.starts_with(pieces.front())) return false;
    pos = pieces.front().size();
  }
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    // Taking the earliest occurrence leaves the most text for later pieces. Searching from pos
    // also prevents overlap: "a*a" does not match "a", because the first piece has used up the
    // only character.
    const size_t at = text.find(pieces[i], pos);
    if (at == std::string_view::npos) return false;
    pos = at + pieces[i].size();
  }
  return pieces.back().empty() || text.ends_with(pieces.back());
}

// The normalised components, the root included as its own component.
std::vector<std::string> normal_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // ".." never removes the root, so "/../a" becomes "/a". In a relative path, a ".." with
      // nothing before it is dropped.
      if (!out.empty() && out.back() != "/") out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Returns false for a path already seen. Empty and "." components are skipped, so "a/./b" and
// "a//b" share a key, while ".." is kept as written. The NUL after each component cannot occur in
// a file name, so different component lists cannot produce the same key.
bool VisitedConfigFiles::insert(const fs::path& path) {
  std::string key;
  for (const auto& part : path) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    key += s;
    key += '\0';
  }
  return keys_.insert(std::move(key)).second;
}

fs::path normalize_path_lexically(const fs::path& path) {
  fs::path out;
  for (const auto& c : normal_components(path)) out /= c;
  return out;
}

bool path_within_dir(const fs::path& dir, const fs::path& path) {
  const auto d = normal_components(dir);
  const auto p = normal_components(path);
  // Whole components are compared, so "/h/.sshx" is not inside "/h/.ssh". The size test must come
  // first, or std::equal could read past the end of p.
  return p.size() >= d.size() && std::equal(d.begin(), d.end(), p.begin());
}

std::vector<std::string> split_ssh_config_words(std::string_view value) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool escaped = false;
  for (size_t i = 0; i < value.size();) {
    const std::string_view ch = char_at(value, i);
    i += ch.size();
    if (escaped) {
      word += ch;
      escaped = false;
    } else if (ch == "\\") {
      escaped = true;
    } else if (ch == "'" || ch == "\"") {
      if (quote == 0) {
        quote = ch[0];
      } else if (quote == ch[0]) {
        quote = 0;
      } else {
        word += ch;
      }
    } else if (quote == 0 && is_space(ch)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before the next word.
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Patterns "web", "*.lan" and "!db" yield one host, web, since wildcards and negations name no
// single machine. A block without patterns adds nothing, so the flush before the first Host line
// is harmless.
void flush_ssh_host_block(std::vector<LocalSshHost>& hosts, const SshHostBlock& block) {
  for (const auto& pattern : block.patterns) {
    if (pattern.empty() || pattern.starts_with('!') || pattern.find_first_of("*?") != std::string::npos) continue;
    hosts.push_back(LocalSshHost{pattern, block.host_name.value_or(pattern), block.user, block.port,
                                 block.identity_file});
  }
}

std::vector<fs::path> expand_ssh_include(std::string_view argument, const fs::path& base_dir,
                                         const fs::path& ssh_dir) {
  fs::path path;
  if (argument == "~" || argument.starts_with("~/")) {
    path = expand_local_tilde(argument);
  } else if (fs::path(argument).is_absolute()) {
    path = fs::path(argument);
  } else {
    path = base_dir / fs::path(argument);
  }
  // Checked before the folder is listed, so a pattern leading outside the ssh folder never causes
  // a directory read.
  if (!path_within_dir(ssh_dir, path)) return {};
  const std::string text = path.string();
  if (!is_valid_utf8(text)) return {};
  if (text.find('*') == std::string::npos) return {path};

  // Only this one folder is listed, under its literal name, so a star in a folder's name is not
  // expanded.
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  // A folder that cannot be opened counts as no matches, not as an error.
  if (ec) return {};
  std::vector<fs::path> matches;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = parent / it->path().filename();
    const std::string candidate_text = candidate.string();
    if (!is_valid_utf8(candidate_text)) continue;
    if (wildcard_match(text, candidate_text)) matches.push_back(candidate);
  }
  // Directory order is unspecified; sorting makes the host order repeatable, and with it which
  // duplicate the import keeps.
  std::sort(matches.begin(), matches.end());
  return matches;
}

std::expected<std::vector<LocalSshHost>, DesktopError> read_ssh_config_file(const fs::path& path,
                                                                             const fs::path& ssh_dir,
                                                                             VisitedConfigFiles& visited, int depth) {
  if (depth > kMaxSshIncludeDepth || !path_within_dir(ssh_dir, path)) return std::vector<LocalSshHost>{};
  // Recorded before parsing, so a file that includes itself, directly or through others, gets an
  // empty list the second time.
  if (!visited.insert(path)) return std::vector<LocalSshHost>{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<LocalSshHost>{};
  const fs::path base_dir = path.has_parent_path() ? path.parent_path() : ssh_dir;

  std::vector<LocalSshHost> hosts;
  // Local to this call: an included file starts outside any block, and its settings cannot alter
  // the including file's block.
  SshHostBlock block;
  // The line, keyword and value views all point into text, which must stay unchanged during the
  // loop.
  const std::string_view all = **text;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    // Worked out before end is replaced: npos + 1 would wrap to 0 and restart the scan.
    const size_t next = end == std::string_view::npos ? all.size() : end + 1;
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    if (end < all.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = next;

    const std::string_view content = trim_unicode(strip_comment(line));
    if (content.empty()) continue;
    const auto [raw_keyword, value] = split_keyword(content);
    if (raw_keyword.empty() || value.empty()) continue;
    const std::string keyword = ascii_lower(raw_keyword);
    const std::vector<std::string> words = split_ssh_config_words(value);
    const bool in_block = !block.patterns.empty();

    if (keyword == "host") {
      flush_ssh_host_block(hosts, block);
      block = SshHostBlock{};
      block.patterns = words;
    } else if (keyword == "hostname") {
      if (in_block) block.host_name = first_word(words);
    } else if (keyword == "user") {
      if (in_block) block.user = first_word(words);
    } else if (keyword == "port") {
      // The last Port decides even when it is invalid: "Port 2222" followed by "Port x" leaves no
      // port.
      if (in_block) block.port = words.empty() ? std::nullopt : parse_port(words.front());
    } else if (keyword == "identityfile") {
      if (in_block && !block.identity_file && !words.empty()) block.identity_file = words.front();
    } else if (keyword == "include") {
      // Included hosts join at once, so an Include inside a Host block puts
      // them before that block's own hosts.
      for (const auto& word : words) {
        for (const auto& included : expand_ssh_include(word, base_dir, ssh_dir)) {
          auto more = read_ssh_config_file(included, ssh_dir, visited, depth + 1);
          // One unreadable included file fails the whole read, and hosts gathered so far are
          // discarded.
          if (!more) return std::unexpected(more.error());
          hosts.insert(hosts.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
        }
      }
    }
  }
  // No Host line follows the last block, so without this its hosts would be lost.
  flush_ssh_host_block(hosts, block);
  return hosts;
}

}  // namespace orvane::ssh
