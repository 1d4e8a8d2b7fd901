/*
 * Checks that the files of a front end hang together, by scanning text rather than by fully
 * parsing HTML or JavaScript. check_front_end has the page's script, style sheet and preload
 * references collected tag by tag, and turns each into a key that must name a non-empty file. The
 * scripts and preloaded modules then seed a queue: the import specifiers of each module are
 * resolved against that module's own key, checked the same way and queued once. The first problem
 * found ends the check and becomes the error text.
 */
#include "manifest/front_end_check.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace orvane {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Maps one byte to one byte, so the result is as long as the input and an offset found in one is
// valid in the other. front_end_page_loads relies on that.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Tag {
  std::string name;  // lower case
  std::vector<std::pair<std::string, std::string>> attributes;  // names in lower case
  size_t end = 0;  // just after the closing ">"
};

// Reads the tag that starts with "<" at `at`.
Tag read_tag(std::string_view page, size_t at) {
  Tag tag;
  size_t i = at + 1;
  while (i < page.size() && (std::isalnum(static_cast<unsigned char>(page[i])) != 0 || page[i] == '-')) ++i;
  tag.name = lower(page.substr(at + 1, i - at - 1));
  // Each round skips one separator or takes one attribute. A closing tag such as "</script>" has
  // an empty name, because "/" stops the name loop at once, and its "script" is read here as an
  // attribute.
  while (i < page.size() && page[i] != '>') {
    if (is_space(page[i]) || page[i] == '/') {
      ++i;
      continue;
    }
    const size_t name_start = i;
    while (i < page.size() && !is_space(page[i]) && page[i] != '=' && page[i] != '>' && page[i] != '/') ++i;
    std::string name = lower(page.substr(name_start, i - name_start));
    // Looks past spaces with a second index, so "src = x" still finds its "=", while an attribute
    // without a value leaves `i` right behind its name.
    size_t j = i;
    while (j < page.size() && is_space(page[j])) ++j;
    std::string value;
    if (j < page.size() && page[j] == '=') {
      ++j;
      while (j < page.size() && is_space(page[j])) ++j;
      if (j < page.size() && (page[j] == '"' || page[j] == '\'')) {
        // A quoted value runs to the next quote of the same kind, so a ">" inside it does not end
        // the tag. Without a closing quote it takes the rest of the page.
        const size_t close = page.find(page[j], j + 1);
        const size_t stop = close == std::string_view::npos ? page.size() : close;
        value = std::string(page.substr(j + 1, stop - j - 1));
        j = close == std::string_view::npos ? page.size() : close + 1;
      } else {
        // An unquoted value may hold "/", so src=/a.js keeps its whole path.
        const size_t value_start = j;
        while (j < page.size() && !is_space(page[j]) && page[j] != '>') ++j;
        value = std::string(page.substr(value_start, j - value_start));
      }
      i = j;
    }
    // A stray "=" gives an empty name. It is consumed with its value, so the loop moves on, but it
    // is not recorded.
    if (!name.empty()) tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  // A tag cut off by the end of the page ends at page.size(), where the caller's next search for
  // "<" finds nothing.
  tag.end = i < page.size() ? i + 1 : page.size();
  return tag;
}

// The first attribute wins when a name is repeated. `name` must be in lower case, and the pointer
// is good only as long as `tag` lives.
const std::string* attribute(const Tag& tag, std::string_view name) {
  for (const auto& [n, v] : tag.attributes) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Compares whole words: "alternate StyleSheet" holds "stylesheet", but "stylesheets" does not.
// `word` must be in lower case.
bool rel_holds(std::string_view rel, std::string_view word) {
  const std::string words = lower(rel);
  for (size_t start = 0; start < words.size();) {
    while (start < words.size() && is_space(words[start])) ++start;
    size_t end = start;
    while (end < words.size() && !is_space(words[end])) ++end;
    if (words.substr(start, end - start) == word) return true;
    start = end;
  }
  return false;
}

// Bytes from 0x80 up belong to UTF-8 encoded characters. Counting them as name characters keeps a
// keyword that touches such a letter from being taken as standing alone.
bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The keyword `word` stands at `at` on its own: not part of a longer name and
// not a property (`x.from`).
bool keyword_at(std::string_view text, size_t at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  if (at > 0 && (is_identifier_char(text[at - 1]) || text[at - 1] == '.')) return false;
  const size_t after = at + word.size();
  return after >= text.size() || !is_identifier_char(text[after]);
}

size_t skip_spaces(std::string_view text, size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// The contents of the string literal whose opening quote is at `at`; nothing
// for an unterminated one or a template with a substitution, whose value is
// not known before it runs.
std::optional<std::string> literal_at(std::string_view text, size_t at) {
  const char quote = text[at];
  std::string value;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == quote) return value;
    // An escape adds the character behind the backslash as it is, so an escaped quote does not end
    // the literal.
    if (text[i] == '\\') {
      if (++i < text.size()) value += text[i];
      continue;
    }
    if (quote == '`' && text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') return std::nullopt;
    value += text[i];
  }
  return std::nullopt;
}

bool is_path_specifier(std::string_view spec) {
  return spec.starts_with('/') || spec.starts_with("./") || spec.starts_with("../");
}

std::string loads_error(std::string_view who, std::string_view verb, std::string_view reference, bool missing) {
  return std::string(who) + " " + std::string(verb) + " \"" + std::string(reference) + "\", which is " +
         (missing ? "not in the front end" : "an empty file");
}

}  // namespace

FrontEndPageLoads front_end_page_loads(std::string_view page) {
  FrontEndPageLoads loads;
  const std::string lowered = lower(page);
  for (size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at)) {
    // Has to come before read_tag, because tags inside a comment load nothing. A comment that does
    // not close hides the rest of the page, so the scan ends.
    if (page.substr(at).starts_with("<!--")) {
      const size_t close = page.find("-->", at + 4);
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    const Tag tag = read_tag(page, at);
    at = tag.end;
    if (tag.name == "script") {
      if (const auto* src = attribute(tag, "src")) loads.scripts.push_back(*src);
      // The body of a script is not markup: a "<link" inside it loads nothing.
      const size_t close = lowered.find("</script", at);
      if (close == std::string_view::npos) break;
      // Goes on at "</script" itself, which the next round reads as a tag without a name and
      // passes over.
      at = close;
    } else if (tag.name == "link") {
      const auto* rel = attribute(tag, "rel");
      const auto* href = attribute(tag, "href");
      // Two separate tests rather than a choice: a rel with both words puts the href in both
      // lists.
      if (rel != nullptr && href != nullptr && rel_holds(*rel, "stylesheet")) loads.style_sheets.push_back(*href);
      if (rel != nullptr && href != nullptr && rel_holds(*rel, "modulepreload")) loads.module_preloads.push_back(*href);
    }
  }
  return loads;
}

std::string front_end_key_of_reference(std::string_view reference) {
  // "//host/a.js" also begins with "/", so it has to be turned away before the test for a leading
  // "/" below.
  if (reference.empty() || reference.starts_with("//")) return {};
  if (reference.find_first_of("?#:") != std::string_view::npos) return {};
  if (reference.starts_with('/')) return std::string(reference);
  return "/" + std::string(reference);
}

std::vector<std::string> front_end_script_imports(std::string_view script) {
  std::vector<std::string> specs;
  for (size_t at = 0; at < script.size(); ++at) {
    const char c = script[at];
    if (c != 'f' && c != 'i') continue;
    size_t i;
    // In import{a}from"./b.js" the "import" is followed by "{" and yields nothing; the scan goes
    // on character by character and takes the path at "from". Spaces are optional, as minified
    // code leaves them out.
    if (keyword_at(script, at, "from")) {
      i = skip_spaces(script, at + 4);
    } else if (keyword_at(script, at, "import")) {
      i = skip_spaces(script, at + 6);
      if (i < script.size() && script[i] == '(') i = skip_spaces(script, i + 1);
    } else {
      continue;
    }
    if (i >= script.size() || !is_quote(script[i])) continue;
    // Bare names and literals without a fixed value, such as `./${name}.js`, are passed over
    // without an error.
    if (auto spec = literal_at(script, i); spec && is_path_specifier(*spec)) specs.push_back(std::move(*spec));
  }
  return specs;
}

std::string front_end_key_of_import(std::string_view importer_key, std::string_view specifier) {
  if (!is_path_specifier(specifier) || specifier.starts_with("//")) return {};
  if (specifier.find_first_of("?#:") != std::string_view::npos) return {};
  std::string path(specifier);
  if (!specifier.starts_with('/')) {
    // Puts the importer's folder in front: "../b.js" in "/assets/a.js" becomes "/assets/../b.js",
    // whose parts reduce to "/b.js". An importer directly below the root has an empty folder, so
    // the path still begins with "/".
    const size_t slash = importer_key.rfind('/');
    path = std::string(importer_key.substr(0, slash == std::string_view::npos ? 0 : slash)) + "/" + path;
  }
  std::vector<std::string_view> parts;
  const std::string_view whole(path);
  // `start` may equal the length once, for the empty part after a trailing "/". The parts are
  // views into `path`, which must stay unchanged until the key is built.
  for (size_t start = 0; start <= whole.size();) {
    size_t end = whole.find('/', start);
    if (end == std::string_view::npos) end = whole.size();
    const std::string_view part = whole.substr(start, end - start);
    if (part == "..") {
      // "../../b.js" in "/assets/a.js" drops "assets" and then has nothing left to drop, so it
      // leaves the root and names no key.
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string key;
  for (const auto part : parts) key += "/" + std::string(part);
  return key;
}

std::expected<void, std::string> check_front_end(const std::vector<FrontEndFile>& files) {
  // Holds views into `files`, not copies, so it must not outlive them. When a key is repeated, the
  // first file counts.
  std::map<std::string_view, std::string_view> by_key;
  for (const auto& f : files) by_key.emplace(f.key, f.plain);
  const auto page = by_key.find(kFrontEndPageKey);
  if (page == by_key.end()) return std::unexpected(std::string("no page ") + kFrontEndPageKey);
  const FrontEndPageLoads loads = front_end_page_loads(page->second);
  if (loads.scripts.empty()) return std::unexpected(std::string(kFrontEndPageKey) + " loads no script");
  if (loads.style_sheets.empty()) return std::unexpected(std::string(kFrontEndPageKey) + " loads no style sheet");
  std::vector<std::string> loaded = loads.scripts;
  loaded.insert(loaded.end(), loads.style_sheets.begin(), loads.style_sheets.end());
  loaded.insert(loaded.end(), loads.module_preloads.begin(), loads.module_preloads.end());
  for (const auto& reference : loaded) {
    const auto it = by_key.find(front_end_key_of_reference(reference));
    if (it == by_key.end() || it->second.empty()) {
      return std::unexpected(loads_error(kFrontEndPageKey, "loads", reference, it == by_key.end()));
    }
  }
  // Every module the page's scripts reach, through static imports and the
  // imports of the views that load on first use.
  std::deque<std::string> modules;
  // The loop above has found each of these keys in by_key, and imports are queued only after the
  // same test, so by_key.at below cannot throw.
  for (const auto* list : {&loads.scripts, &loads.module_preloads}) {
    for (const auto& reference : *list) modules.push_back(front_end_key_of_reference(reference));
  }
  std::set<std::string> seen(modules.begin(), modules.end());
  while (!modules.empty()) {
    const std::string importer = std::move(modules.front());
    modules.pop_front();
    for (const auto& spec : front_end_script_imports(by_key.at(importer))) {
      const std::string key = front_end_key_of_import(importer, spec);
      const auto it = by_key.find(key);
      if (it == by_key.end() || it->second.empty()) {
        return std::unexpected(loads_error(importer, "imports", spec, it == by_key.end()));
      }
      // Queues a module on first sight only, so modules that import each other do not keep the
      // loop going.
      if (seen.insert(key).second) modules.push_back(key);
    }
  }
  return {};
}

}  // namespace orvane
