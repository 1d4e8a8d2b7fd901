#pragma once
// What the install-run tests (remote and local) have an install script print:
// the secrets the run handed it (the desktop token and the web password),
// the ways a script or the service it starts may print them: in URLs (a
// query, a fragment route, a WebSocket address), in JSON (escaped, with and
// without non-ASCII escapes), percent- and form-encoded, bare in an error, in
// a `set -x` trace of a header, and verbatim across a line feed the password
// holds; the password JSON-escaped inside a URL that also carries the token;
// the token in two writes with a write to standard error between them; the
// password in two writes that part inside a character. Each on a line the
// run shows ("ERROR: ...").
#include <string>
#include <vector>

#include "core/desktop_log.h"

namespace orvane::testing {

// Bash for an install script: the prints above. Needs python3.
inline constexpr char kPrintSecretForms[] = R"SH(
python3 - <<'PY'
import json, os, time, urllib.parse
t = os.environ["ORVANE_DESKTOP_TOKEN"]
p = os.environ["ORVANE_AUTH_PASSWORD"]
for line in [
    "open http://127.0.0.1:8765/#/?desktop_token=" + t,
    "ws://127.0.0.1:8765/ws?desktop_token=" + t,
    json.dumps({"url": "http://127.0.0.1:8765/?desktop_token=" + t}).replace("/", "\\/"),
    "the service refused the desktop token " + t + " (401)",
    "login failed for " + json.dumps(p),
    "login failed for " + json.dumps(p, ensure_ascii=False),
    "POST /api/auth/login body=password=" + urllib.parse.quote_plus(p),
    "GET /login?password=" + urllib.parse.quote(p, safe=""),
    "password was " + p + "!",
    # Percent-encoded, but what is not ASCII JSON-escaped: a URL rule that
    # re-encodes the query first makes the escape a spelling of nothing.
    json.dumps({"url": "http://127.0.0.1:8765/login?desktop_token=" + t + "&password=" +
                "".join(c if ord(c) > 127 else urllib.parse.quote(c, safe="") for c in p)}),
]:
    print("ERROR: " + line, flush=True)
half = len(t) // 2
for i in range(3):
    os.write(1, ("ERROR: tok=" + t[:half]).encode())
    time.sleep(0.05)
    os.write(2, b"WARNING: w%d\n" % i)
    time.sleep(0.05)
    os.write(1, (t[half:] + "\n").encode())
line = ("ERROR: pw " + p + "!\n").encode()
cut = line.index("\u00fc".encode()) + 1
os.write(1, line[:cut])
time.sleep(0.05)
os.write(1, line[cut:])
PY
set -x
: -H "X-Orvane-Desktop-Token: $ORVANE_DESKTOP_TOKEN"
{ set +x; } 2>/dev/null
)SH";

// The shown lines of those prints, without the run's prefix.
inline std::vector<std::string> secret_form_lines() {
  const std::vector<std::string> printed = {
      "open http://127.0.0.1:8765/#/?desktop_token=<redacted>",
      "ws://127.0.0.1:8765/ws?desktop_token=<redacted>",
      R"({"url": "http:\/\/127.0.0.1:8765\/?desktop_token=<redacted>"})",
      "the service refused the desktop token <redacted> (401)",
      R"(login failed for "<redacted>")",
      R"(login failed for "<redacted>")",
      "POST /api/auth/login body=password=<redacted>",
      "GET /login?password=<redacted>",
      "password was <redacted>!",
  };
  std::vector<std::string> out;
  // What is left of a URL goes through the URL rule as well.
  for (const auto& line : printed) out.push_back(redact_urls_in_text("ERROR: " + line));
  // The URL keeps its password's <redacted> as it is: it was blanked first.
  out.push_back(
      R"(ERROR: {"url": "http://127.0.0.1:8765/login?desktop_token=%3Credacted%3E&password=<redacted>"})");
  out.push_back("ERROR: tok=<redacted>");
  out.push_back("ERROR: pw <redacted>!");
  return out;
}

// The trace line of the header, as the output holds it.
inline constexpr char kTracedHeader[] = "+ : -H 'X-Orvane-Desktop-Token: <redacted>'";

// A password that holds what each encoding escapes: quotes, a backslash,
// shell syntax, a line feed, white space at both ends, non-ASCII.
inline const std::string kSecretFormsPassword = " pa'ss\"$(id) w\\ord \n ü ";

// Pieces of the token and of kSecretFormsPassword, as they are and encoded,
// that no text of a run may hold.
inline std::vector<std::string> secret_form_needles(const std::string& token) {
  return {token,    "pa'ss", "pa%27ss", "$(id)", "%24%28id%29", "w\\ord", "w\\\\ord", "w%5Cord",
          token.substr(0, token.size() / 2), token.substr(token.size() / 2)};
}

}  // namespace orvane::testing
