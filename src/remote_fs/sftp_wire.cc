/*
 * Turns SFTP packets into bytes and back. A Writer gathers the type byte and the big-endian
 * fields, and finish puts the length in front; in the other direction take_packet cuts one whole
 * packet off the front of a growing buffer and a Reader consumes its payload field by field. The
 * bytes carry no field tags, so reads have to follow the exact order of the writes. A Reader does
 * not go back after a failed read: part of the field may already be consumed.
 */
#include "remote_fs/sftp_wire.h"

#include <array>

namespace orvane::remote_fs::sftp {
namespace {

// Bits of the flags word that opens an attribute block. Each announces its field or pair, and
// these follow in ascending order of the bits.
constexpr uint32_t kAttrSize = 0x1;
constexpr uint32_t kAttrUidGid = 0x2;
constexpr uint32_t kAttrPermissions = 0x4;
constexpr uint32_t kAttrAcModTime = 0x8;
constexpr uint32_t kAttrExtended = 0x80000000u;

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string request_name(uint8_t type) {
  // Indexed by type number. 0 and 2 are null because neither is a request, so 2 comes out as
  // "request 2".
  static constexpr std::array<const char*, 21> kNames = {
      nullptr,   "INIT",    nullptr, "OPEN",   "CLOSE",  "READ",     "WRITE",  "LSTAT", "FSTAT",    "SETSTAT",
      "FSETSTAT", "OPENDIR", "READDIR", "REMOVE", "MKDIR", "RMDIR", "REALPATH", "STAT", "RENAME", "READLINK",
      "SYMLINK"};
  if (type < kNames.size() && kNames[type] != nullptr) return kNames[type];
  if (type == kExtended) return "EXTENDED";
  return "request " + std::to_string(type);
}

std::string status_name(uint32_t code) {
  static constexpr std::array<const char*, 9> kNames = {
      "Ok", "Eof", "No such file", "Permission denied", "Failure", "Bad message", "No connection", "Connection lost",
      "Operation unsupported"};
  if (code < kNames.size()) return kNames[code];
  return "Status " + std::to_string(code);
}

Writer::Writer(uint8_t type) { body_.push_back(static_cast<char>(type)); }

Writer& Writer::u8(uint8_t v) {
  body_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  put_u32(body_, v);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  put_u32(body_, static_cast<uint32_t>(v >> 32));
  put_u32(body_, static_cast<uint32_t>(v));
  return *this;
}

Writer& Writer::str(std::string_view s) {
  put_u32(body_, static_cast<uint32_t>(s.size()));
  body_.append(s);
  return *this;
}

Writer& Writer::attrs(const Attrs& a) {
  uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // One bit covers both ids and another both times, so half a pair is left out. These conditions
  // must match those of the writes below, or the flags would announce fields that are not there.
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  u32(flags);
  if (a.size) u64(*a.size);
  if (a.uid && a.gid) u32(*a.uid).u32(*a.gid);
  if (a.permissions) u32(*a.permissions);
  if (a.atime && a.mtime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

// The length counts the type byte but not its own four bytes: a type and one u32 give length 5 and
// 9 bytes in all.
std::string Writer::finish() const {
  std::string out;
  out.reserve(body_.size() + 4);
  put_u32(out, static_cast<uint32_t>(body_.size()));
  out += body_;
  return out;
}

std::optional<uint8_t> Reader::u8() {
  if (rest_.empty()) return std::nullopt;
  const auto v = static_cast<uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return v;
}

std::optional<uint32_t> Reader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  uint32_t v = 0;
  // The cast to uint8_t keeps a byte above 0x7F from being sign-extended into the higher bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(rest_[i]);
  rest_.remove_prefix(4);
  return v;
}

std::optional<uint64_t> Reader::u64() {
  auto hi = u32();
  if (!hi) return std::nullopt;
  auto lo = u32();
  if (!lo) return std::nullopt;
  return (static_cast<uint64_t>(*hi) << 32) | *lo;
}

std::optional<std::string> Reader::str() {
  auto len = u32();
  // Compared with what is left before anything is copied, so a huge length fails without an
  // allocation.
  if (!len || rest_.size() < *len) return std::nullopt;
  std::string s(rest_.substr(0, *len));
  rest_.remove_prefix(*len);
  return s;
}

std::optional<Attrs> Reader::attrs() {
  auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & kAttrSize) {
    if (!(a.size = u64())) return std::nullopt;
  }
  if (*flags & kAttrUidGid) {
    if (!(a.uid = u32()) || !(a.gid = u32())) return std::nullopt;
  }
  if (*flags & kAttrPermissions) {
    if (!(a.permissions = u32())) return std::nullopt;
  }
  if (*flags & kAttrAcModTime) {
    if (!(a.atime = u32()) || !(a.mtime = u32())) return std::nullopt;
  }
  if (*flags & kAttrExtended) {
    auto count = u32();
    if (!count) return std::nullopt;
    // Extended pairs are read and dropped, which leaves the reader at the field after the block. A
    // count larger than the payload holds ends at the first failed read.
    for (uint32_t i = 0; i < *count; ++i) {
      if (!str() || !str()) return std::nullopt;
    }
  }
  return a;
}

// An empty result without an error means that more bytes are needed; the buffer is changed only
// when a packet is returned.
FrameResult take_packet(std::string& buffer, size_t max_length) {
  if (buffer.size() < 4) return {};
  Reader head(std::string_view(buffer).substr(0, 4));
  const uint32_t length = *head.u32();
  // Tested before waiting for the body, so an oversized packet is reported from its first four
  // bytes. Zero would leave no type byte and make length - 1 below wrap around.
  if (length == 0 || length > max_length) {
    return {std::nullopt, "Bad SFTP packet length " + std::to_string(length)};
  }
  if (buffer.size() < 4 + static_cast<size_t>(length)) return {};
  Packet p;
  p.type = static_cast<uint8_t>(buffer[4]);
  // With length 5 the type is at index 4, the payload is the 4 bytes from index 5, and 9 bytes are
  // erased.
  p.payload.assign(buffer, 5, length - 1);
  buffer.erase(0, 4 + static_cast<size_t>(length));
  return {std::move(p), {}};
}

}  // namespace orvane::remote_fs::sftp
