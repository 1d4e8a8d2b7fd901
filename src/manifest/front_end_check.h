#pragma once
// What the build step that embeds the front end checks before it writes the
// table: the front end is complete, so a program never ships with a page
// that loads nothing, or loads files that are not beside it, or a script
// that imports a chunk the program does not carry (the views that load on
// first use come as chunks of their own). Shared by the generator
// (tools/embed_assets.cc) and the tests of the generated table.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr char kFrontEndPageKey[] = "/index.html";

// The files a page loads: the src of every <script> that has one, the href
// of every <link> whose rel holds "stylesheet", and the href of every <link>
// whose rel holds "modulepreload", in page order, as written. Tag and
// attribute names are matched without regard to case.
struct FrontEndPageLoads {
  std::vector<std::string> scripts;
  std::vector<std::string> style_sheets;
  std::vector<std::string> module_preloads;
};
FrontEndPageLoads front_end_page_loads(std::string_view page);

// The modules a built (minified) ES module imports: the specifier of every
// `import ... from "S"`, `export ... from "S"`, `import "S"` and `import("S")`
// (any of the three quotes) that is a path, i.e. begins with "/", "./" or
// "../", in order, as written. Bare names cannot occur in a page's modules.
std::vector<std::string> front_end_script_imports(std::string_view script);

// The key a module specifier names, resolved against the key of the module
// that holds it: "./b.js" in "/assets/a.js" names "/assets/b.js". A
// specifier that leaves the root or has a query or fragment names no key.
std::string front_end_key_of_import(std::string_view importer_key, std::string_view specifier);

// The key a reference of the page names: itself when it begins with "/",
// else "/" followed by it (the page is the root document). A reference with
// a query or fragment, or to another host, names no key ("").
std::string front_end_key_of_reference(std::string_view reference);

struct FrontEndFile {
  std::string key;    // "/" + path below the build output folder
  std::string plain;  // the file's bytes
};

// Succeeds when `files` hold the page "/index.html", the page loads at least
// one script and one style sheet, every file it loads (preloaded modules
// included) is one of `files` and not empty, and so is every module that
// those scripts import, directly or through other modules, statically or on
// demand. Otherwise the error says what is missing, in one line.
std::expected<void, std::string> check_front_end(const std::vector<FrontEndFile>& files);

}  // namespace orvane
