/*
 * Checks form decoding, form encoding and splitting a URL into the part before the query, the
 * query and the fragment.
 */
#include "util/url_form.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(UrlForm, DecodesQueriesAsFormData) {
  // The empty piece in "&&" gives no pair, and only the first "=" splits, so g holds "h=i". The
  // malformed %ZZ stays as text, while %FF decodes to a byte that is not UTF-8 and becomes U+FFFD.
  const FormPairs pairs = form_decode("a=1&&b&c=x+y%20z&d=%E4%B8%AD&e=%ZZ&f=%FF&=v&g=h=i");
  const FormPairs want = {{"a", "1"},        {"b", ""},       {"c", "x y z"}, {"d", "\xE4\xB8\xAD"},
                          {"e", "%ZZ"},      {"f", "\xEF\xBF\xBD"}, {"", "v"},     {"g", "h=i"}};
  EXPECT_EQ(pairs, want);
}

TEST(UrlForm, EncodesLikeTheFormSerializer) {
  EXPECT_EQ(form_encode_component("aZ09*-._ ~/?%<>"), "aZ09*-._+%7E%2F%3F%25%3C%3E");
  EXPECT_EQ(form_encode({{"a", ""}, {"b c", "d&e"}}), "a=&b+c=d%26e");
}

TEST(UrlForm, SplitsQueryAndFragment) {
  struct Case {
    std::string url, before, query, fragment;
    bool has_query;
  };
  // A "?" after "#" belongs to the fragment. has_query tells "p?" from "p", whose queries are both
  // empty.
  const Case kCases[] = {
      {"http://h/p?q=1#f?x", "http://h/p", "q=1", "#f?x", true},
      {"http://h/p#f?x", "http://h/p", "", "#f?x", false},
      {"http://h/p?", "http://h/p", "", "", true},
      {"http://h/", "http://h/", "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto s = split_url_query(c.url);
    EXPECT_EQ(s.before, c.before);
    EXPECT_EQ(s.query, c.query);
    EXPECT_EQ(s.fragment, c.fragment);
    EXPECT_EQ(s.has_query, c.has_query);
  }
}

}  // namespace
}  // namespace orvane
