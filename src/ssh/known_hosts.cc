#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/desktop_error.h"
#include "ssh/keys.h"
#include "ssh/texts.h"
#include "util/base64.h"
#include "util/glob.h"
#include "util/ascii.h"

namespace orvane::ssh {
namespace {

// One check-and-append at a time within the process; other processes are kept
// apart by flock while appending.
std::mutex g_known_hosts_mutex;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits off the next blank-separated field of `rest`.
std::string_view next_field(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && is_blank(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !is_blank(rest[j])) ++j;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

// "|1|base64(salt)|base64(HMAC-SHA1(salt, name))"
bool hashed_host_matches(std::string_view field, std::string_view host_name) {
  field.remove_prefix(3);
  const size_t bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(field.substr(0, bar));
  auto hash = base64_decode(field.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(host_name.data()), host_name.size(), digest, &digest_len) == nullptr) {
    return false;
  }
  return digest_len == hash->size() && std::equal(hash->begin(), hash->end(), digest);
}

// A comma list of patterns matches when one of them does and no negated one
// ("!pattern") does.
bool host_field_matches(std::string_view field, std::string_view host_name) {
  if (field.starts_with("|1|")) return hashed_host_matches(field, host_name);
  bool matched = false;
  while (!field.empty()) {
    const size_t comma = field.find(',');
    std::string_view pattern = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (pattern.empty()) continue;
    if (glob_match(ascii_lower(pattern), host_name)) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

// The key type a public key blob names in its first field, if it has one.
std::optional<std::string_view> blob_key_type(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return std::nullopt;
  const size_t len = (size_t{blob[0]} << 24) | (size_t{blob[1]} << 16) | (size_t{blob[2]} << 8) | size_t{blob[3]};
  if (len == 0 || len > blob.size() - 4 || len > 64) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(blob.data() + 4), len);
}

struct FileText {
  bool exists = false;
  std::string text;
};

// The whole file, or the reason it cannot be read. A missing file is empty.
std::expected<FileText, std::string> read_known_hosts(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileText{};
    return std::unexpected(os_error_text(errno));
  }
  FileText out{true, {}};
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string changed_text(std::string_view host_name) {
  return std::string(texts::kHostKeyChangedPrefix) + std::string(host_name) + texts::kHostKeyChangedSuffix;
}

std::string revoked_text(std::string_view host_name) {
  return std::string(texts::kHostKeyRevokedPrefix) + std::string(host_name) + texts::kHostKeyRevokedSuffix;
}

// The answer the file gives: accepted, or refused because the key is revoked
// or changed; nullopt when the host is not listed (and the key not revoked).
std::optional<std::expected<void, std::string>> known_verdict(std::string_view text, std::string_view host_name,
                                                              std::string_view type, std::span<const uint8_t> blob) {
  switch (lookup_known_host(text, host_name, type, blob)) {
    case KnownHostStatus::kMatch:
      return std::expected<void, std::string>{};
    case KnownHostStatus::kMismatch:
      return std::expected<void, std::string>(std::unexpected(changed_text(host_name)));
    case KnownHostStatus::kRevoked:
      return std::expected<void, std::string>(std::unexpected(revoked_text(host_name)));
    case KnownHostStatus::kUnknown:
      break;
  }
  return std::nullopt;
}

// Appends the entry unless another process added the host meanwhile (then
// its entry decides).
std::expected<void, std::string> append_entry(const std::filesystem::path& path, std::string_view host_name,
                                              std::string_view type, std::span<const uint8_t> blob) {
  const auto fail = [&](int err) {
    return std::unexpected(std::string(texts::kKnownHostsUnwritable) + path.string() + ": " + os_error_text(err));
  };
  const std::filesystem::path dir = path.parent_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // also drops the flock
  } closer{fd};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  auto current = read_known_hosts(path);
  if (!current) return std::unexpected(std::string(texts::kKnownHostsUnreadable) + path.string() + ": " + current.error());
  if (auto verdict = known_verdict(current->text, host_name, type, blob)) return *verdict;
  std::string line;
  if (!current->text.empty() && current->text.back() != '\n') line += '\n';
  line += fmt::format("{} {} {}\n", host_name, type, base64_encode(blob));
  // A line cut short (a full disk, a quota) would name another key for the
  // host, and every later connection would be refused as changed: what went
  // out of it is cut off again, unless someone appended after it meanwhile.
  struct stat before {};
  if (::fstat(fd, &before) != 0) return fail(errno);
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      struct stat after {};
      if (written > 0 && ::fstat(fd, &after) == 0 &&
          after.st_size == before.st_size + static_cast<off_t>(written)) {
        (void)::ftruncate(fd, before.st_size);
      }
      return fail(err);
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string known_host_name(std::string_view host, uint16_t port) {
  const std::string lower = ascii_lower(host);
  if (port == 22) return lower;
  return fmt::format("[{}]:{}", lower, port);
}

namespace {

enum class Marker {
  kNone,     // a plain host key line
  kRevoked,  // "@revoked": the key must never be accepted for these hosts
  kOther,    // "@cert-authority" or a marker we do not know: no host key
};

struct Entry {
  Marker marker;
  std::string_view type;
  std::vector<uint8_t> blob;
};

// Calls fn(entry) for every key line, marked or not, that names `host_name`,
// until fn returns true.
template <class Fn>
void for_each_entry(std::string_view file_text, std::string_view host_name, Fn&& fn) {
  while (!file_text.empty()) {
    const size_t nl = file_text.find('\n');
    std::string_view line = file_text.substr(0, nl);
    file_text = nl == std::string_view::npos ? std::string_view() : file_text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view rest = line;
    std::string_view hosts = next_field(rest);
    if (hosts.empty() || hosts.starts_with('#')) continue;  // blank lines and comments
    Marker marker = Marker::kNone;
    if (hosts.starts_with('@')) {
      marker = hosts == "@revoked" ? Marker::kRevoked : Marker::kOther;
      hosts = next_field(rest);
    }
    const std::string_view entry_type = next_field(rest);
    const std::string_view entry_key = next_field(rest);
    if (entry_key.empty() || !host_field_matches(hosts, host_name)) continue;
    auto entry_blob = base64_decode(entry_key);
    if (!entry_blob) continue;  // an unreadable key names no key at all
    if (fn(Entry{marker, entry_type, std::move(*entry_blob)})) return;
  }
}

// Calls fn(type, blob) for every plain key line that names `host_name`.
template <class Fn>
void for_each_host_entry(std::string_view file_text, std::string_view host_name, Fn&& fn) {
  for_each_entry(file_text, host_name, [&](const Entry& e) {
    return e.marker == Marker::kNone && fn(e.type, e.blob);
  });
}

}  // namespace

KnownHostStatus lookup_known_host(std::string_view file_text, std::string_view host_name, std::string_view key_type,
                                  std::span<const uint8_t> key_blob) {
  const std::string_view type = blob_key_type(key_blob).value_or(key_type);
  KnownHostStatus status = KnownHostStatus::kUnknown;
  // A revoked key is refused wherever else the file lists it, so the whole
  // file is read; the blob names its own type, so the key alone decides.
  for_each_entry(file_text, host_name, [&](const Entry& e) {
    const bool same_key = std::equal(e.blob.begin(), e.blob.end(), key_blob.begin(), key_blob.end());
    if (e.marker == Marker::kRevoked && same_key) {
      status = KnownHostStatus::kRevoked;
      return true;
    }
    if (e.marker != Marker::kNone || status == KnownHostStatus::kMatch) return false;
    status = e.type == type && same_key ? KnownHostStatus::kMatch : KnownHostStatus::kMismatch;
    return false;
  });
  return status;
}

std::vector<std::string> known_host_key_types(std::string_view file_text, std::string_view host_name) {
  std::vector<std::string> types;
  for_each_host_entry(file_text, host_name, [&](std::string_view entry_type, const std::vector<uint8_t>&) {
    if (std::find(types.begin(), types.end(), entry_type) == types.end()) types.emplace_back(entry_type);
    return false;
  });
  return types;
}

std::vector<std::string> known_host_key_types(std::string_view host, uint16_t port) {
  const auto home = local_home_dir();
  if (!home) return {};
  std::lock_guard lock(g_known_hosts_mutex);
  auto file = read_known_hosts(*home / ".ssh" / "known_hosts");
  if (!file) return {};  // check_known_host reports it
  return known_host_key_types(file->text, known_host_name(host, port));
}

std::expected<void, std::string> check_known_host(std::string_view host, uint16_t port, std::string_view key_type,
                                                  std::span<const uint8_t> key_blob) {
  const auto home = local_home_dir();
  if (!home) return std::unexpected(std::string(texts::kNoHomeForKnownHosts));
  const std::filesystem::path path = *home / ".ssh" / "known_hosts";
  const std::string host_name = known_host_name(host, port);
  const std::string type(blob_key_type(key_blob).value_or(key_type));

  std::lock_guard lock(g_known_hosts_mutex);
  auto file = read_known_hosts(path);
  if (!file) return std::unexpected(std::string(texts::kKnownHostsUnreadable) + path.string() + ": " + file.error());
  if (auto verdict = known_verdict(file->text, host_name, type, key_blob)) return *verdict;
  return append_entry(path, host_name, type, key_blob);
}

}  // namespace orvane::ssh
