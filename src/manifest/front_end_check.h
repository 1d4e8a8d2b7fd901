#pragma once
// What the build step that embeds the front end checks before it writes the
// table: the front end is complete, so a program never ships with a page
// that loads nothing, or loads files that are not beside it. Shared by the
// generator (tools/embed_assets.cc) and the tests of the generated table.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr char kFrontEndPageKey[] = "/index.html";

// The files a page loads: the src of every <script> that has one and the
// href of every <link> whose rel holds "stylesheet", in page order, as
// written. Tag and attribute names are matched without regard to case.
struct FrontEndPageLoads {
  std::vector<std::string> scripts;
  std::vector<std::string> style_sheets;
};
FrontEndPageLoads front_end_page_loads(std::string_view page);

// The key a reference of the page names: itself when it begins with "/",
// else "/" followed by it (the page is the root document). A reference with
// a query or fragment, or to another host, names no key ("").
std::string front_end_key_of_reference(std::string_view reference);

struct FrontEndFile {
  std::string key;    // "/" + path below the build output folder
  std::string plain;  // the file's bytes
};

// Succeeds when `files` hold the page "/index.html", the page loads at least
// one script and one style sheet, and every file it loads is one of `files`
// and not empty. Otherwise the error says what is missing, in one line.
std::expected<void, std::string> check_front_end(const std::vector<FrontEndFile>& files);

}  // namespace orvane
