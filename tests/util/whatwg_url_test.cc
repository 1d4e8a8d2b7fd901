/*
 * Runs parse_url over tables of inputs and compares either the text that href() writes back or the
 * url_texts constant a refusal carries. Accepted inputs are parsed a second time from their own
 * href(), so a change to the parser or to the writer alone shows up as a mismatch. Separate tests
 * look at the parsed record's fields, at adding a query pair to a parsed record, and at
 * percent_decode. They share no state and can run in any order.
 */
#include "util/whatwg_url.h"

#include <gtest/gtest.h>

#include "util/url_texts.h"

namespace orvane {
namespace {

TEST(WhatwgUrl, ReadsAbsoluteUrlsAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      // Scheme and host lower-cased, default port dropped, dot segments gone.
      {"HTTP://Example.COM:80/a/../b", "http://example.com/b"},
      {"HTTP://127.0.0.1:32777", "http://127.0.0.1:32777/"},
      {"https://h:443/", "https://h/"},
      {"https://h:0080/", "https://h:80/"},
      {"http://h:0000/", "http://h:0/"},
      {"http://h:/x", "http://h/x"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/%2e%2E/x/.%2E/y/%2e", "http://h/y/"},
      {"http://h/a/..", "http://h/"},
      // Outside blanks and controls trimmed; tabs and line breaks anywhere dropped.
      {"  http://h/ a\t\n", "http://h/%20a"},
      {"ht\ntp://h\t/p\r", "http://h/p"},
      // Each part encoded with its own set.
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/p?q='x'", "http://h/p?q=%27x%27"},
      {"foo://h/p?q='x'", "foo://h/p?q='x'"},
      {"http://h/{}^`?{}^`#`{}", "http://h/%7B%7D^%60?{}^`#%60{}"},
      {"http://h/ü?ü#ü", "http://h/%C3%BC?%C3%BC#%C3%BC"},
      {"http://h/%zz%41", "http://h/%zz%41"},
      {"http://h/?a=1&desktop_token=x#frag", "http://h/?a=1&desktop_token=x#frag"},
      {"http://h?", "http://h/?"},
      {"http://h#", "http://h/#"},
      // Backslashes and extra slashes count as slashes in special URLs.
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:///x/y", "http://x/y"},
      {"http:h/p", "http://h/p"},
      // User info.
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://:@h/", "http://h/"},
      {"http://127.0.0.1:1@evil.example/", "http://127.0.0.1:1@evil.example/"},
      {"http://evil.example\\@127.0.0.1/", "http://evil.example/@127.0.0.1/"},
      // IPv4 in all its forms, IPv6 compressed.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://127.1./", "http://127.0.0.1/"},
      {"http://1.2.3.example/", "http://1.2.3.example/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      // Domains percent-decoded, international ones in their ASCII form.
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://Bücher.de/", "http://xn--bcher-kva.de/"},
      {"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/"},
      // file: URLs.
      {"file:///home/a b/desktop.log", "file:///home/a%20b/desktop.log"},
      {"file://localhost/etc/x", "file:///etc/x"},
      {"file://server/share", "file://server/share"},
      {"file:/tmp/x", "file:///tmp/x"},
      {"file:C|/x", "file:///C:/x"},
      {"file://C:/x/../..", "file:///C:/"},
      // Other schemes: opaque paths and hosts as written.
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"tel:+1 234", "tel:+1 234"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"localhost:8080", "localhost:8080"},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
      {"ftp://h:21/x", "ftp://h/x"},
      {"foo://H:1/p", "foo://H:1/p"},
      {"foo://", "foo://"},
      {"foo:/a/b", "foo:/a/b"},
      {"foo:/.//p", "foo:/.//p"},
      {"web+x:a b ?c", "web+x:a b ?c"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message; the rows share the same assertion lines, so the line
    // number alone would not tell them apart.
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // ASSERT rather than EXPECT: it leaves the test on failure, so the lines below never
    // dereference a result without a value. The rows after a refused one are then not run.
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    // What we hand on reads back as itself.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(WhatwgUrl, RecordParts) {
  // Each part has a distinct value, so two swapped fields cannot pass unnoticed.
  auto url = parse_url("HTTP://u:p@Host.Example:8080/a/b?x=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "host.example");
  // 8080 is not the default of http, so it stays; with 80 the port would be dropped, as the first
  // row of the table above shows.
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path_text(), "/a/b");
  // The query and the fragment are held without their leading ? and #.
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "f");

  // No slash follows the scheme, so the rest is one opaque path: the @ separates no user info and
  // example.com is not taken as a host.
  auto opaque = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_EQ(opaque->path_text(), "someone@example.com");
}

TEST(WhatwgUrl, RefusesWhatIsNoAbsoluteUrl) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:32777/", url_texts::kRelativeUrlWithoutBase},
      {"", url_texts::kRelativeUrlWithoutBase},
      {"   ", url_texts::kRelativeUrlWithoutBase},
      {"/path", url_texts::kRelativeUrlWithoutBase},
      {"//h/p", url_texts::kRelativeUrlWithoutBase},
      {"http", url_texts::kRelativeUrlWithoutBase},
      {"1http://h/", url_texts::kRelativeUrlWithoutBase},
      {"ht tp://h/", url_texts::kRelativeUrlWithoutBase},
      {"http://", url_texts::kEmptyHost},
      {"http:///", url_texts::kEmptyHost},
      {"http://:80/", url_texts::kEmptyHost},
      {"http://user@/", url_texts::kEmptyHost},
      {"http://user@:80/", url_texts::kEmptyHost},
      {"foo://:1/", url_texts::kEmptyHost},
      {"http://h:65536/", url_texts::kInvalidPort},
      {"http://h:99999999999999999999/", url_texts::kInvalidPort},
      {"http://h:8a/", url_texts::kInvalidPort},
      {"http://h:-1/", url_texts::kInvalidPort},
      {"http://h:1:2/", url_texts::kInvalidPort},
      {"http://a b/", url_texts::kInvalidDomainCharacter},
      {"http://a%20b/", url_texts::kInvalidDomainCharacter},
      {"http://a<b/", url_texts::kInvalidDomainCharacter},
      {"http://a%25b/", url_texts::kInvalidDomainCharacter},
      {"http://a%00b/", url_texts::kInvalidDomainCharacter},
      {"http://a^b/", url_texts::kInvalidDomainCharacter},
      {"foo://a b/", url_texts::kInvalidDomainCharacter},
      {"http://1.2.3.256/", url_texts::kInvalidIpv4Address},
      {"http://256.0.0.1/", url_texts::kInvalidIpv4Address},
      {"http://0x100000000/", url_texts::kInvalidIpv4Address},
      {"http://1.2.3.4.5/", url_texts::kInvalidIpv4Address},
      {"http://1.2.3.09/", url_texts::kInvalidIpv4Address},
      {"http://example.0x/", url_texts::kInvalidIpv4Address},
      {"http://[::1/", url_texts::kInvalidIpv6Address},
      {"http://[::1]x/", url_texts::kInvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:8:9]/", url_texts::kInvalidIpv6Address},
      {"http://[1::2::3]/", url_texts::kInvalidIpv6Address},
      {"http://[:1]/", url_texts::kInvalidIpv6Address},
      {"http://[1:]/", url_texts::kInvalidIpv6Address},
      {"http://[::1.2.3]/", url_texts::kInvalidIpv6Address},
      {"http://[::01.2.3.4]/", url_texts::kInvalidIpv6Address},
      {"http://[g::]/", url_texts::kInvalidIpv6Address},
      {"http://xn--a/", url_texts::kInvalidInternationalDomainName},
      {"http://%C2%AD/", url_texts::kInvalidInternationalDomainName},
      {"http://%ff/", url_texts::kInvalidInternationalDomainName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // The streamed href() is evaluated only if this fails, that is when a value is there to read;
    // leaving the test then also keeps error() from being called on a success.
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), c.error);
  }
}

TEST(WhatwgUrl, AppendQueryPairKeepsTheQueryAsWritten) {
  struct Case {
    const char* input;
    const char* href;
  };
  // An empty query, with or without its ?, gets no separator, while any other gets one & even
  // after a trailing one: a& becomes a&&k=v+1. Nothing already there is decoded or replaced, so
  // %41 stays and a second k joins k=5.
  const Case cases[] = {
      {"http://h/", "http://h/?k=v+1"},
      {"http://h/?", "http://h/?k=v+1"},
      {"http://h/?a=%41&b", "http://h/?a=%41&b&k=v+1"},
      {"http://h/?a&", "http://h/?a&&k=v+1"},
      {"http://h/?k=5", "http://h/?k=5&k=v+1"},
      {"http://h/p#frag", "http://h/p?k=v+1#frag"},
      {"http://h/?desktop_token=abc#f", "http://h/?desktop_token=abc&k=v+1#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    // Changes the record in place. The space in the value is written as +, and a fragment still
    // comes after the longer query in href().
    append_query_pair(*url, "k", "v 1");
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(WhatwgUrl, PercentDecode) {
  // The three bytes of one UTF-8 character come out as they are, and %2f becomes a plain slash, so
  // after decoding it can no longer be told from a path separator.
  EXPECT_EQ(percent_decode("/a%20b/%E4%B8%AD%2f"), "/a b/\xE4\xB8\xAD/");
  // An escape with wrong digits or cut short by the end of the text is kept literally.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // A plus is not turned into a space, so this does not undo the + that append_query_pair writes
  // for one.
  EXPECT_EQ(percent_decode("+"), "+");
}

}  // namespace
}  // namespace orvane
