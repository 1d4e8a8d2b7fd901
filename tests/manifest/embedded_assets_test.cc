#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "manifest/brotli_codec.h"
#include "manifest/content_type.h"
#include "manifest/embedded_assets.h"
#include "manifest/front_end_check.h"
#include "manifest/phf.h"

namespace orvane {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// A hand-made table: the keys, their Brotli streams and the layout, with the
// entries stored in the layout's order as the generator writes them.
class HandMadeTable {
 public:
  HandMadeTable(std::vector<std::pair<std::string, std::string>> files, uint64_t hash_key,
                std::vector<PhfDisplacement> displacements)
      : files_(std::move(files)), displacements_(std::move(displacements)) {
    for (const auto& [key, content] : files_) stored_.push_back(brotli_compress(bytes_of(content)));
    for (size_t i = 0; i < files_.size(); ++i) entries_.push_back({files_[i].first, stored_[i]});
    table_ = {hash_key, displacements_, entries_};
  }

  // Lays the files out with a layout chosen by build_phf.
  static HandMadeTable generated(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string_view> keys;
    for (const auto& f : files) keys.push_back(f.first);
    const auto layout = build_phf(keys);
    EXPECT_TRUE(layout.has_value());
    std::vector<std::pair<std::string, std::string>> ordered;
    for (uint32_t k : layout->map) ordered.push_back(files[k]);
    return HandMadeTable(std::move(ordered), layout->hash_key, layout->displacements);
  }

  const EmbeddedAssetTable& table() const { return table_; }
  std::vector<uint8_t>& stored(size_t i) { return stored_[i]; }
  void repoint() {
    entries_.clear();
    for (size_t i = 0; i < files_.size(); ++i) entries_.push_back({files_[i].first, stored_[i]});
    table_.entries = entries_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::vector<uint8_t>> stored_;
  std::vector<EmbeddedAssetEntry> entries_;
  std::vector<PhfDisplacement> displacements_;
  EmbeddedAssetTable table_;
};

// The reference layout of the three-file front end: with this hash key and the
// single pair (1, 0), each key lands on its own index, which pins down the hash
// (SipHash-1-3, 128-bit form, keys (0, hash_key)) and the index formula.
HandMadeTable reference_table() {
  return HandMadeTable({{"/index.html", "<html>page</html>"},
                        {"/assets/index-DcX7czp8.js", "console.log(1)"},
                        {"/assets/index-DCE1lbYi.css", "body{}"}},
                       0x3a55cde48e4e284eULL, {{1, 0}});
}

TEST(PhfIndex, ReferenceKeysReachTheirOwnEntries) {
  const std::vector<PhfDisplacement> pairs{{1, 0}};
  const std::vector<std::pair<std::string_view, uint32_t>> cases = {
      {"/index.html", 0}, {"/assets/index-DcX7czp8.js", 1}, {"/assets/index-DCE1lbYi.css", 2}, {"/missing.html", 0}};
  for (const auto& [key, index] : cases) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(phf_index(phf_hashes(key, 0x3a55cde48e4e284eULL), pairs, 3), index);
  }
}

TEST(PhfBuild, EveryKeyReachesItsOwnEntry) {
  for (size_t n : {1, 2, 3, 7, 40, 300}) {
    SCOPED_TRACE(n);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back("/assets/chunk-" + std::to_string(i) + ".js");
    std::vector<std::string_view> keys(names.begin(), names.end());
    const auto layout = build_phf(keys);
    ASSERT_TRUE(layout.has_value());
    std::vector<bool> seen(n, false);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t at = phf_index(phf_hashes(keys[layout->map[i]], layout->hash_key), layout->displacements,
                                    static_cast<uint32_t>(n));
      EXPECT_EQ(at, i);
      EXPECT_FALSE(seen[layout->map[i]]);
      seen[layout->map[i]] = true;
    }
  }
}

TEST(PhfBuild, RefusesEmptyAndDuplicateKeyLists) {
  EXPECT_FALSE(build_phf({}).has_value());
  const std::vector<std::string_view> dup{"/a", "/b", "/a"};
  EXPECT_FALSE(build_phf(dup).has_value());
}

TEST(EmbeddedAssetLookup, ReferenceTableAnswersByteForByte) {
  const auto t = reference_table();
  struct Case {
    std::string_view key;
    std::optional<std::string_view> plain;
  };
  const Case cases[] = {
      {"/index.html", "<html>page</html>"},
      {"/assets/index-DcX7czp8.js", "console.log(1)"},
      {"/assets/index-DCE1lbYi.css", "body{}"},
      {"/missing.html", std::nullopt},  // lands on the entry of /index.html, but is another key
      {"/INDEX.html", std::nullopt},    // keys compare byte for byte
      {"/assets/index-dcx7czp8.js", std::nullopt},
      {"index.html", std::nullopt},
      {std::string_view("/index.html\0", 12), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    const auto got = lookup_embedded_asset(t.table(), c.key);
    ASSERT_EQ(got.has_value(), c.plain.has_value());
    if (got) {
      EXPECT_EQ(text_of(*got), *c.plain);
    }
  }
}

TEST(EmbeddedAssetLookup, CorruptOrTruncatedStreamIsAbsent) {
  auto t = reference_table();
  ASSERT_TRUE(lookup_embedded_asset(t.table(), "/assets/index-DcX7czp8.js"));

  t.stored(1).pop_back();  // truncated
  t.repoint();
  EXPECT_FALSE(lookup_embedded_asset(t.table(), "/assets/index-DcX7czp8.js"));

  t.stored(2) = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};  // not a Brotli stream
  t.repoint();
  EXPECT_FALSE(lookup_embedded_asset(t.table(), "/assets/index-DCE1lbYi.css"));

  t.stored(0).push_back(0x00);  // stray byte after the end of the stream
  t.repoint();
  EXPECT_FALSE(lookup_embedded_asset(t.table(), "/index.html"));
}

TEST(EmbeddedAssetLookup, TableWithoutDisplacementsHasNoKeys) {
  const auto t = reference_table();
  EmbeddedAssetTable empty = t.table();
  empty.displacements = {};
  EXPECT_FALSE(lookup_embedded_asset(empty, "/index.html"));
}

TEST(EmbeddedAssetResolve, RequestPathsAndFallbacks) {
  const auto t = HandMadeTable::generated({{"/index.html", "root page"},
                                           {"/about.html", "about page"},
                                           {"/docs/index.html", "docs page"},
                                           {"/assets/app.js", "js"},
                                           {"/assets/app.css", "css"},
                                           {"/logo.svg", "<svg/>"}});
  struct Case {
    std::string_view request;
    std::string_view key;
    std::string_view content_type;
    std::string_view plain;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html", "root page"},
      {"/", "/index.html", "text/html", "root page"},
      {"index.html", "/index.html", "text/html", "root page"},
      {"/assets/app.js", "/assets/app.js", "text/javascript", "js"},
      {"/assets/app.css", "/assets/app.css", "text/css", "css"},
      {"/logo.svg", "/logo.svg", "image/svg+xml", "<svg/>"},
      {"/about", "/about.html", "text/html", "about page"},         // ".html" appended
      {"/docs", "/docs/index.html", "text/html", "docs page"},      // "/index.html" appended
      {"/settings/profile", "/index.html", "text/html", "root page"},  // the page itself last
      {"/Assets/app.js", "/index.html", "text/html", "root page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    const auto got = resolve_embedded_asset(t.table(), c.request);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->content_type, c.content_type);
    EXPECT_EQ(text_of(got->bytes), c.plain);
  }
}

TEST(EmbeddedAssetResolve, MissingWithoutAPageToFallBackOn) {
  const auto t = HandMadeTable::generated({{"/assets/app.js", "js"}});
  EXPECT_TRUE(resolve_embedded_asset(t.table(), "/assets/app.js"));
  EXPECT_FALSE(resolve_embedded_asset(t.table(), "/"));
  EXPECT_FALSE(resolve_embedded_asset(t.table(), "/other"));
}

// The table generated into this build: every entry is reachable by its own key
// and decompresses, and the page is there to serve the main window.
TEST(EmbeddedAssetTableOfThisBuild, EveryEntryResolvesToItself) {
  const auto& table = embedded_asset_table();
  ASSERT_FALSE(table.entries.empty());
  for (const auto& entry : table.entries) {
    SCOPED_TRACE(std::string(entry.key));
    const auto got = resolve_embedded_asset(table, entry.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->key, entry.key);
    EXPECT_FALSE(got->bytes.empty());
  }
  const auto page = resolve_embedded_asset("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(text_of(page->bytes).find("<html lang=\"zh-CN\">"), std::string::npos);
}

// The program carries the real front end, not a page that loads nothing: the
// page of the build with the entry script and style sheet it names, and the
// chunks the entry imports, each found under its own key (not the page
// served in its place).
TEST(EmbeddedAssetTableOfThisBuild, HoldsThePageWithItsScriptAndStyleSheet) {
  const auto page = resolve_embedded_asset("/index.html");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->key, "/index.html");
  const std::string html = text_of(page->bytes);
  for (const char* part : {"<html lang=\"zh-CN\">", "<title>Orvane Dev Desktop</title>", "<div id=\"root\"></div>"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }

  const FrontEndPageLoads loads = front_end_page_loads(html);
  ASSERT_EQ(loads.scripts.size(), 1u) << html;
  ASSERT_EQ(loads.style_sheets.size(), 1u) << html;
  struct Case {
    std::string reference;
    std::string_view content_type;
  };
  const Case cases[] = {{loads.scripts[0], "text/javascript"}, {loads.style_sheets[0], "text/css"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    ASSERT_TRUE(c.reference.starts_with("/assets/index-"));
    const auto got = resolve_embedded_asset(c.reference);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->key, c.reference);
    EXPECT_EQ(got->content_type, c.content_type);
    EXPECT_FALSE(got->bytes.empty());
  }
  // The bundle mounts the application into the root element.
  const auto script = resolve_embedded_asset(loads.scripts[0]);
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(text_of(script->bytes).find("root"), std::string::npos);

  // The views the first screen does not show are chunks the entry imports;
  // each is served under its own key as a script, as are the page's
  // preloaded modules.
  const auto chunks = front_end_script_imports(text_of(script->bytes));
  EXPECT_FALSE(chunks.empty()) << "the entry imports no chunk: every view is in the first screen's script";
  std::vector<std::string> modules;
  for (const auto& spec : chunks) modules.push_back(front_end_key_of_import(loads.scripts[0], spec));
  for (const auto& reference : loads.module_preloads) modules.push_back(front_end_key_of_reference(reference));
  for (const auto& key : modules) {
    SCOPED_TRACE(key);
    const auto got = resolve_embedded_asset(key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->key, key);
    EXPECT_EQ(got->content_type, "text/javascript");
    EXPECT_FALSE(got->bytes.empty());
  }

  // And the table as a whole passes the check the build made.
  std::vector<FrontEndFile> files;
  for (const auto& entry : embedded_asset_table().entries) {
    const auto plain = lookup_embedded_asset(embedded_asset_table(), entry.key);
    ASSERT_TRUE(plain.has_value());
    files.push_back({std::string(entry.key), text_of(*plain)});
  }
  EXPECT_TRUE(check_front_end(files).has_value());
}

TEST(ContentTypes, ByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},       {"/a/b.JS", "text/javascript"},    {"/x.css", "text/css"},
      {"/i.svg", "image/svg+xml"},        {"/i.png", "image/png"},           {"/favicon.ico", "image/x-icon"},
      {"/m.json", "application/json"},    {"/f.woff2", "font/woff2"},        {"/noext", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(content_type_for_path(path), type);
  }
}

}  // namespace
}  // namespace orvane
