/*
 * Works out the sync API's address and makes its URLs fit for the log. The address is put together
 * from the server that the environment or the release settings give, with nothing cached between
 * calls. A logged URL passes three steps in order: the general redaction, the masking of an invite
 * code, then the escaping of control characters.
 */
#include "sync/sync_api_base.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "core/texts.h"
#include "sync/texts.h"

namespace orvane::sync {
namespace {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as an unsigned byte, so UTF-8 bytes from 0x80 up pass unchanged; an ESC byte
    // becomes the four characters "\x1b".
    if ((byte < 0x20 && c != '\r' && c != '\n' && c != '\t') || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

ReleaseServer sync_server() {
  const char* raw = std::getenv(texts::kSyncServerVariable);
  const std::string_view value = raw == nullptr ? std::string_view() : std::string_view(raw);
  if (!value.empty()) {
    auto parsed = parse_release_server(value);
    if (parsed) return *parsed;
    log_ignored_once(texts::kSyncServerVariable, value, parsed.error() + "; using the release server's host");
  }
  return ReleaseServer{release_server_host(), kReleaseServerPort};
}

std::string sync_api_base() {
  const ReleaseServer server = sync_server();
  return "http://" + server.host + ":" + std::to_string(server.port) + texts::kSyncApiPath;
}

std::string sync_url_for_log(std::string_view base, std::string_view url) {
  std::string shown = redact_url_for_log(url);
  // The invite code of a redeem path is a credential: whoever holds it joins
  // the team. Only the path right after the base is looked at.
  const std::string prefix = std::string(base) + texts::kInviteRedeemPrefix;
  if (shown.starts_with(prefix)) {
    const size_t start = prefix.size();
    // In "/v1/invites/abc/redeem" only "abc" is replaced; an empty code leaves the text alone.
    size_t end = shown.find_first_of("/?#", start);
    if (end == std::string::npos) end = shown.size();
    if (end > start) shown.replace(start, end - start, ::orvane::texts::kRedacted);
  }
  return escape_controls(shown);
}

}  // namespace orvane::sync
