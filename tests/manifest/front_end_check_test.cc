// The completeness check of the front end, and the build step that runs it:
// a build whose front end is missing or incomplete fails instead of shipping
// a program without its user interface.
#include "manifest/front_end_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The script and style sheet are named by absolute path, and these two paths must stay equal to
// the keys in with_page and to the names inside the expected error texts. Changing a bundle name
// here without the others turns the complete cases into failures.
constexpr char kBuiltPage[] =
    "<!doctype html>\n<html lang=\"zh-CN\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
    "    <title>Orvane Dev Desktop</title>\n"
    "    <script type=\"module\" crossorigin src=\"/assets/index-AbC123xy.js\"></script>\n"
    "    <link rel=\"stylesheet\" crossorigin href=\"/assets/index-Zz9Yy8Xx.css\">\n"
    "  </head>\n  <body>\n    <div id=\"root\"></div>\n  </body>\n</html>\n";

// The order of the entries matters: tests reach the script as element 1 to empty it or to replace
// its text, so a new file belongs at the end. The page is a parameter so that a case can pair
// other markup with the same two bundles.
std::vector<FrontEndFile> with_page(std::string page) {
  return {{"/index.html", std::move(page)},
          {"/assets/index-AbC123xy.js", "console.log(1)"},
          {"/assets/index-Zz9Yy8Xx.css", "body{}"}};
}

// Each case's front end passes the check (error nullptr) or fails it with
// exactly its error.
template <class Cases>
void expect_checks(const Cases& cases) {
  // The function is a template because each test passes an array of its own local Case struct; all
  // it needs from a case is name, files and error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_front_end(c.files);
    if (c.error == nullptr) {
      // The streamed error is evaluated only when the expectation fails, which is exactly when
      // there is an error to read.
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // This has to be an ASSERT, since the next line reads an error that a passing check does not
      // have. It leaves the function at once, so the cases after the first wrongly passing one are
      // not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The cases also fix the order of the checks. The source page names a script that is absent from
// its files, yet the expected error is the lack of a style sheet, so what kinds of file the page
// loads is settled before whether those files exist. With both bundles absent, the script is the
// one reported.
TEST(FrontEndCheck, PageScriptAndStyleSheetMustAllBeThere) {
  struct Case {
    const char* name;
    std::vector<FrontEndFile> files;
    const char* error;  // null: complete
  };
  // Some cases add a file that would hide a mistake. For "//cdn.example/app.js" the key
  // "/cdn.example/app.js" is present, so a checker that merely collapsed the two slashes would
  // wrongly pass. For REL='Preload StyleSheet' the value must be read as a list of words without
  // regard to case, and HREF=assets/a.css must become "/assets/a.css".
  const Case cases[] = {
      {"the built front end", with_page(kBuiltPage), nullptr},
      {"an extra file beside it", [] { auto f = with_page(kBuiltPage); f.push_back({"/favicon.ico", "x"}); return f; }(),
       nullptr},
      {"nothing at all", {}, "no page /index.html"},
      {"no page, only the bundles", {{"/assets/a.js", "x"}, {"/assets/a.css", "y"}}, "no page /index.html"},
      {"the page in a sub-folder only", {{"/app/index.html", kBuiltPage}}, "no page /index.html"},
      // The page the generator used to put in place of a missing front end.
      {"a stand-in page that loads nothing",
       {{"/index.html",
         "<!doctype html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"UTF-8\" /><title>Orvane Dev Desktop</title>"
         "</head>\n<body><div id=\"root\"><h1>Orvane Dev</h1><p>The web front end was not built into this program."
         "</p></div></body>\n</html>\n"}},
       "/index.html loads no script"},
      {"the source page, before the build",
       {{"/index.html",
         "<html><body><div id=\"root\"></div><script type=\"module\" src=\"/src/main.tsx\"></script></body></html>"}},
       "/index.html loads no style sheet"},
      {"the script is missing",
       {{"/index.html", kBuiltPage}, {"/assets/index-Zz9Yy8Xx.css", "body{}"}},
       "/index.html loads \"/assets/index-AbC123xy.js\", which is not in the front end"},
      {"the style sheet is missing",
       {{"/index.html", kBuiltPage}, {"/assets/index-AbC123xy.js", "x"}},
       "/index.html loads \"/assets/index-Zz9Yy8Xx.css\", which is not in the front end"},
      // A page from one build beside the bundles of another.
      {"bundles of another build",
       {{"/index.html", kBuiltPage}, {"/assets/index-OTHER000.js", "x"}, {"/assets/index-OTHER000.css", "y"}},
       "/index.html loads \"/assets/index-AbC123xy.js\", which is not in the front end"},
      {"an empty script",
       [] { auto f = with_page(kBuiltPage); f[1].plain.clear(); return f; }(),
       "/index.html loads \"/assets/index-AbC123xy.js\", which is an empty file"},
      {"a script from another host",
       {{"/index.html", "<script src=\"https://cdn.example/app.js\"></script><link rel=stylesheet href=/a.css>"},
        {"/a.css", "x"}},
       "/index.html loads \"https://cdn.example/app.js\", which is not in the front end"},
      {"a script from another host without a scheme",
       {{"/index.html", "<script src=\"//cdn.example/app.js\"></script><link rel=stylesheet href=/a.css>"},
        {"/a.css", "x"}, {"/cdn.example/app.js", "x"}},
       "/index.html loads \"//cdn.example/app.js\", which is not in the front end"},
      {"relative references, upper case, unquoted values",
       {{"/index.html", "<SCRIPT TYPE=module SRC=assets/a.js></SCRIPT><LINK REL='Preload StyleSheet' HREF=assets/a.css>"},
        {"/assets/a.js", "x"}, {"/assets/a.css", "y"}},
       nullptr},
      {"a preloaded module is not a style sheet",
       {{"/index.html", "<script src=/a.js></script><link rel=modulepreload href=/b.js>"}, {"/a.js", "x"},
        {"/b.js", "y"}},
       "/index.html loads no style sheet"},
      {"tags inside a comment load nothing",
       {{"/index.html", "<!-- <script src=/a.js></script> --><link rel=stylesheet href=/a.css>"}, {"/a.js", "x"},
        {"/a.css", "y"}},
       "/index.html loads no script"},
      {"markup inside an inline script loads nothing",
       {{"/index.html", "<script>document.write('<link rel=stylesheet href=/a.css>')</script><script src=/a.js>"
                        "</script>"},
        {"/a.js", "x"}, {"/a.css", "y"}},
       "/index.html loads no style sheet"},
  };
  expect_checks(cases);
}

// The views that load on first use come as chunks the entry imports; every
// module reached that way, and every preloaded one, must be there too.
TEST(FrontEndCheck, ChunksTheScriptsImportMustAllBeThere) {
  // Builds a front end whose entry script has the given text, with further files appended after
  // the usual three. The page and the style sheet stay complete, so a failure can come only from
  // what the scripts import.
  const auto front_end = [](std::string entry, std::vector<FrontEndFile> more = {}) {
    auto files = with_page(kBuiltPage);
    files[1].plain = std::move(entry);
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  struct Case {
    const char* name;
    std::vector<FrontEndFile> files;
    const char* error;  // null: complete
  };
  // An import is resolved against the folder of the script that holds it, not against the page:
  // from /assets/index-AbC123xy.js, "../top.js" is /top.js, while "../../x.js" climbs out of the
  // root and fails although /x.js exists. The cycle case ends only if a script already visited is
  // not scanned again. The case without imports stops right after the word "import", so the
  // scanner must also cope with text that ends there.
  const Case cases[] = {
      {"static and on-demand chunks present",
       front_end("import{a as r}from\"./react-1.js\";const V=()=>import(`./View-2.js`);",
                 {{"/assets/react-1.js", "export const a=1"},
                  {"/assets/View-2.js", "import{a}from\"./react-1.js\";export*from'./icons-3.js'"},
                  {"/assets/icons-3.js", "export const i=1"}}),
       nullptr},
      {"an on-demand chunk is missing", front_end("const V=()=>import(\"./View-2.js\")"),
       "/assets/index-AbC123xy.js imports \"./View-2.js\", which is not in the front end"},
      {"a chunk missing behind another chunk",
       front_end("import(\"./View-2.js\")", {{"/assets/View-2.js", "import{x}from\"./gone-9.js\";"}}),
       "/assets/View-2.js imports \"./gone-9.js\", which is not in the front end"},
      {"an empty chunk", front_end("import\"./side-4.js\";", {{"/assets/side-4.js", ""}}),
       "/assets/index-AbC123xy.js imports \"./side-4.js\", which is an empty file"},
      {"a chunk by absolute path and one beside the page",
       front_end("import(\"/assets/View-2.js\");import(\"../top.js\")",
                 {{"/assets/View-2.js", "x"}, {"/top.js", "y"}}),
       nullptr},
      {"a path above the root names nothing", front_end("import(\"../../x.js\")", {{"/x.js", "x"}}),
       "/assets/index-AbC123xy.js imports \"../../x.js\", which is not in the front end"},
      {"chunks importing each other in a cycle",
       front_end("import(\"./a.js\")", {{"/assets/a.js", "import\"./index-AbC123xy.js\""}}), nullptr},
      // Code that only looks like an import, and imports of no file.
      {"no import: properties, names, strings, bare names, computed paths",
       front_end("Array.from('./no1.js');x.import(\"./no2.js\");reimport(\"./no3.js\");"
                 "const s=\"from\";import{r}from\"react\";import(`./${n}.js`);from;import"),
       nullptr},
      {"a preloaded module is missing",
       {{"/index.html", std::string(kBuiltPage) + "<link rel=\"modulepreload\" crossorigin href=\"/assets/vendor-5.js\">"},
        {"/assets/index-AbC123xy.js", "x"}, {"/assets/index-Zz9Yy8Xx.css", "y"}},
       "/index.html loads \"/assets/vendor-5.js\", which is not in the front end"},
      {"a preloaded module's own imports",
       {{"/index.html", std::string(kBuiltPage) + "<link rel=modulepreload href=/assets/vendor-5.js>"},
        {"/assets/index-AbC123xy.js", "x"}, {"/assets/index-Zz9Yy8Xx.css", "y"},
        {"/assets/vendor-5.js", "import\"./dep-6.js\""}},
       "/assets/vendor-5.js imports \"./dep-6.js\", which is not in the front end"},
  };
  expect_checks(cases);
}

// Tests the path arithmetic behind the import cases on its own, without any files: the importer's
// key and the specifier alone decide the key.
TEST(FrontEndCheck, KeysOfImports) {
  struct Case {
    const char* importer;
    const char* specifier;
    const char* key;
  };
  // Worked through for "./x/./y/../z.js" in /assets/a.js: start in /assets, enter x, stay for ".",
  // enter y, go back to /assets/x for "..", and end at /assets/x/z.js. A query, a leading "//", a
  // bare name and a step above the root give no key.
  const Case cases[] = {
      {"/assets/a.js", "./b.js", "/assets/b.js"},        {"/assets/a.js", "../c.js", "/c.js"},
      {"/assets/a.js", "/x/y.js", "/x/y.js"},            {"/assets/a.js", "./x/./y/../z.js", "/assets/x/z.js"},
      {"/a.js", "../b.js", ""},                          {"/assets/a.js", "./b.js?v=1", ""},
      {"/assets/a.js", "//host/b.js", ""},               {"/assets/a.js", "b.js", ""},
  };
  for (const auto& c : cases) {
    // The trace needs both parts, because the same importer appears in several rows.
    SCOPED_TRACE(std::string(c.importer) + " " + c.specifier);
    EXPECT_EQ(front_end_key_of_import(c.importer, c.specifier), c.key);
  }
}

TEST(FrontEndCheck, KeysOfReferences) {
  // References in the page follow a different rule from imports: "assets/a.js" without a leading
  // "./" is a path from the root here, whereas a bare "b.js" in a script names no file. Hosts,
  // queries and fragments give no key in this function either.
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/a.js", "/assets/a.js"}, {"assets/a.js", "/assets/a.js"}, {"", ""},
      {"//host/a.js", ""},              {"http://127.0.0.1/a.js", ""},   {"/a.js?v=1", ""},
      {"/a.css#x", ""},
  };
  for (const auto& [reference, key] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(front_end_key_of_reference(reference), key);
  }
}

// The generator itself, as the build runs it, over folders of its own.
class EmbedAssetsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string,
    // and the folder's real name is in it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "orvane-embed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The dist folder is only named here, not created, because one test needs the generator to
    // meet a missing folder. The first write() creates it.
    dist_ = root_ / "dist";
    out_ = root_ / "table.cc";
  }
  // The error_code overload keeps a failed clean-up from throwing out of TearDown; the error
  // itself is dropped.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The path must be relative, since joining an absolute one would replace dist_ and write outside
  // the test's folder. The temporary stream is closed at the end of its statement, so the file is
  // complete on disk before run() starts the generator.
  void write(const std::string& rel, const std::string& text) {
    const fs::path path = dist_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The exit status of the generator; its standard error goes to stderr_.
  int run() {
    // The quotes keep the shell from splitting or expanding the paths. Standard error goes to a
    // file because std::system gives back only a status; the redirection empties that file each
    // time, so stderr_ holds the messages of the latest run alone.
    const std::string command = std::string("'") + ORVANE_EMBED_ASSETS_TOOL + "' --dist '" + dist_.string() +
                                "' --out '" + out_.string() + "' --depfile '" + out_.string() + ".d' 2>'" +
                                (root_ / "stderr").string() + "'";
    const int status = std::system(command.c_str());
    std::ostringstream err;
    err << std::ifstream(root_ / "stderr").rdbuf();
    stderr_ = err.str();
    // std::system returns a wait status, from which an exit code can be read only if the process
    // exited normally. Anything else becomes -1, which no exit code can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything a run reads or writes, including the dependency file and the captured messages,
  // lies under root_, so removing that one folder clears up the whole test.
  fs::path root_, dist_, out_;
  std::string stderr_;
};

// The three runs share one folder that fills up step by step: no dist folder, an empty one, then
// one that lacks only the style sheet. Each step relies on what the earlier ones left behind.
TEST_F(EmbedAssetsTool, FailsWithoutTheFrontEndAndLeavesNoTable) {
  // A table of an earlier build must not survive a build that fails.
  std::ofstream(out_) << "// an old table\n";
  EXPECT_NE(run(), 0);
  // A non-zero status is not enough: a table left on disk could still be compiled by a later step.
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_NE(stderr_.find("no front end in " + dist_.string()), std::string::npos) << stderr_;
  EXPECT_NE(stderr_.find("npm run build"), std::string::npos) << stderr_;

  // An existing but empty folder takes another road than a missing one: it is read, and the
  // completeness check then reports the absent page.
  fs::create_directories(dist_);
  EXPECT_NE(run(), 0);
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_NE(stderr_.find("is incomplete: no page /index.html"), std::string::npos) << stderr_;

  write("index.html", kBuiltPage);
  write("assets/index-AbC123xy.js", "console.log(1)");
  EXPECT_NE(run(), 0);
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_NE(stderr_.find("\"/assets/index-Zz9Yy8Xx.css\", which is not in the front end"), std::string::npos)
      << stderr_;
}

TEST_F(EmbedAssetsTool, WritesTheTableOfACompleteFrontEnd) {
  write("index.html", kBuiltPage);
  write("assets/index-AbC123xy.js", "console.log(1)");
  write("assets/index-Zz9Yy8Xx.css", "body{}");
  // Without a successful run there is no table to read, so the test stops here and shows the
  // generator's own message.
  ASSERT_EQ(run(), 0) << stderr_;
  std::ostringstream table;
  table << std::ifstream(out_).rdbuf();
  // The keys are searched with their quotation marks, so they must stand in the table as whole
  // string literals and not merely as part of a longer path or a comment.
  for (const char* key : {"\"/index.html\"", "\"/assets/index-AbC123xy.js\"", "\"/assets/index-Zz9Yy8Xx.css\""}) {
    EXPECT_NE(table.str().find(key), std::string::npos) << key;
  }
  std::ostringstream deps;
  deps << std::ifstream(out_.string() + ".d").rdbuf();
  // The dependency file has to name the input files, so that the build can run the generator again
  // when one of them changes. One bundle stands for the rest here.
  EXPECT_NE(deps.str().find((dist_ / "assets" / "index-AbC123xy.js").string()), std::string::npos) << deps.str();
}

}  // namespace
}  // namespace orvane
