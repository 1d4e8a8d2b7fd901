#include "manifest/front_end_check.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace orvane {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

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
  while (i < page.size() && page[i] != '>') {
    if (is_space(page[i]) || page[i] == '/') {
      ++i;
      continue;
    }
    const size_t name_start = i;
    while (i < page.size() && !is_space(page[i]) && page[i] != '=' && page[i] != '>' && page[i] != '/') ++i;
    std::string name = lower(page.substr(name_start, i - name_start));
    size_t j = i;
    while (j < page.size() && is_space(page[j])) ++j;
    std::string value;
    if (j < page.size() && page[j] == '=') {
      ++j;
      while (j < page.size() && is_space(page[j])) ++j;
      if (j < page.size() && (page[j] == '"' || page[j] == '\'')) {
        const size_t close = page.find(page[j], j + 1);
        const size_t stop = close == std::string_view::npos ? page.size() : close;
        value = std::string(page.substr(j + 1, stop - j - 1));
        j = close == std::string_view::npos ? page.size() : close + 1;
      } else {
        const size_t value_start = j;
        while (j < page.size() && !is_space(page[j]) && page[j] != '>') ++j;
        value = std::string(page.substr(value_start, j - value_start));
      }
      i = j;
    }
    if (!name.empty()) tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  tag.end = i < page.size() ? i + 1 : page.size();
  return tag;
}

const std::string* attribute(const Tag& tag, std::string_view name) {
  for (const auto& [n, v] : tag.attributes) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool rel_holds_stylesheet(std::string_view rel) {
  const std::string words = lower(rel);
  for (size_t start = 0; start < words.size();) {
    while (start < words.size() && is_space(words[start])) ++start;
    size_t end = start;
    while (end < words.size() && !is_space(words[end])) ++end;
    if (words.substr(start, end - start) == "stylesheet") return true;
    start = end;
  }
  return false;
}

}  // namespace

FrontEndPageLoads front_end_page_loads(std::string_view page) {
  FrontEndPageLoads loads;
  const std::string lowered = lower(page);
  for (size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at)) {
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
      at = close;
    } else if (tag.name == "link") {
      const auto* rel = attribute(tag, "rel");
      const auto* href = attribute(tag, "href");
      if (rel != nullptr && href != nullptr && rel_holds_stylesheet(*rel)) loads.style_sheets.push_back(*href);
    }
  }
  return loads;
}

std::string front_end_key_of_reference(std::string_view reference) {
  if (reference.empty() || reference.starts_with("//")) return {};
  if (reference.find_first_of("?#:") != std::string_view::npos) return {};
  if (reference.starts_with('/')) return std::string(reference);
  return "/" + std::string(reference);
}

std::expected<void, std::string> check_front_end(const std::vector<FrontEndFile>& files) {
  std::map<std::string_view, std::string_view> by_key;
  for (const auto& f : files) by_key.emplace(f.key, f.plain);
  const auto page = by_key.find(kFrontEndPageKey);
  if (page == by_key.end()) return std::unexpected(std::string("no page ") + kFrontEndPageKey);
  const FrontEndPageLoads loads = front_end_page_loads(page->second);
  if (loads.scripts.empty()) return std::unexpected(std::string(kFrontEndPageKey) + " loads no script");
  if (loads.style_sheets.empty()) return std::unexpected(std::string(kFrontEndPageKey) + " loads no style sheet");
  std::vector<std::string> loaded = loads.scripts;
  loaded.insert(loaded.end(), loads.style_sheets.begin(), loads.style_sheets.end());
  for (const auto& reference : loaded) {
    const auto it = by_key.find(front_end_key_of_reference(reference));
    if (it == by_key.end()) {
      return std::unexpected(std::string(kFrontEndPageKey) + " loads \"" + reference + "\", which is not in the front end");
    }
    if (it->second.empty()) {
      return std::unexpected(std::string(kFrontEndPageKey) + " loads \"" + reference + "\", which is an empty file");
    }
  }
  return {};
}

}  // namespace orvane
