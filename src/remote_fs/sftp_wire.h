#pragma once
// The SFTP version 3 wire format: packet framing, the numbers of the packet
// types and status codes, attribute blocks, and a reader and writer for the
// big-endian fields. Pure functions and values; no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::remote_fs::sftp {

// Packet types.
enum : uint8_t {
  kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
  kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
  kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19, kSymlink = 20,
  kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
  kExtended = 200, kExtendedReply = 201,
};

// Status codes.
enum : uint32_t {
  kFxOk = 0, kFxEof = 1, kFxNoSuchFile = 2, kFxPermissionDenied = 3, kFxFailure = 4,
  kFxBadMessage = 5, kFxNoConnection = 6, kFxConnectionLost = 7, kFxOpUnsupported = 8,
};

// Open flags.
enum : uint32_t {
  kOpenRead = 0x01, kOpenWrite = 0x02, kOpenAppend = 0x04, kOpenCreate = 0x08, kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

// A request type's name as the protocol spells it ("WRITE", "OPEN", ...);
// "request <n>" for a number no request has.
std::string request_name(uint8_t type);

// "No such file", "Permission denied", ...; "Status <n>" beyond code 8.
std::string status_name(uint32_t code);

// The attributes an SFTP server may send; each may be absent.
struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime;
  std::optional<uint32_t> mtime;
};

// One name of a NAME reply.
struct Name {
  std::string filename;
  std::string longname;
  Attrs attrs;
};

class Writer {
 public:
  explicit Writer(uint8_t type);
  Writer& u8(uint8_t v);
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& str(std::string_view s);
  Writer& attrs(const Attrs& a);
  // The framed packet: length, type, then the fields.
  std::string finish() const;

 private:
  std::string body_;
};

// Reads fields from one packet's payload (after the type byte); every read
// fails (nullopt) once the payload is exhausted.
class Reader {
 public:
  explicit Reader(std::string_view payload) : rest_(payload) {}
  std::optional<uint8_t> u8();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::string> str();
  std::optional<Attrs> attrs();
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// One framed packet taken from a byte stream.
struct Packet {
  uint8_t type = 0;
  std::string payload;  // after the type byte
};

// Takes the next whole packet from the front of `buffer`, or nullopt when it
// has not fully arrived yet. A length above `max_length` is an error (a text).
struct FrameResult {
  std::optional<Packet> packet;
  std::string error;
};
FrameResult take_packet(std::string& buffer, size_t max_length);

}  // namespace orvane::remote_fs::sftp
