// remote_fs_filetype's detection, and the SFTP wire format the client speaks.
#include <gtest/gtest.h>

#include <string>

#include "remote_fs/filetype.h"
#include "remote_fs/sftp_wire.h"
#include "util/base64.h"

namespace orvane::remote_fs {
namespace {

// The rows pin the order of the checks: "photo.txt" holding a PNG signature gives image/png, while
// "notes.JSON" holding plain words falls through to its extension. With neither, valid UTF-8 gives
// text/plain and other bytes application/octet-stream.
TEST(RemoteFsFiletype, SignatureThenExtensionThenText) {
  struct Case {
    // Built from a literal, this string ends at the first NUL, so "\xFF\xFE\x00" gives two bytes,
    // still not UTF-8.
    std::string bytes;
    const char* name;
    const char* mime;
  };
  const Case kCases[] = {
      {"\x89PNG\r\n\x1a\n....", "photo.txt", "image/png"},  // content wins over the name
      {"\xFF\xD8\xFF\xE0", "x", "image/jpeg"},
      {"%PDF-1.7", "doc", "application/pdf"},
      {"", "README", "text/plain"},
      {"plain words", "notes.JSON", "application/json"},  // extension, any case
      {"plain words", "dir.d/notes", "text/plain"},
      {"\xFF\xFE\x00", "blob.", "application/octet-stream"},  // a trailing dot: no extension
      {"\xFF\xFE\x00", ".bashrc", "application/octet-stream"},
      {"\xFF\xFE\x00", "a\\b\\c.png\\", "image/png"},
      {"\xFF\xFE\x00", "x/c.png/.", "image/png"},
      {"\xFF\xFE\x00", "..", "application/octet-stream"},
      {"h\xC3\xA9llo", "a.unknownext", "text/plain"},
      {"h\xC3", "a.unknownext", "application/octet-stream"},  // cut inside a character
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_mime_type_b64(base64_encode(c.bytes), c.name).value(), c.mime);
  }
}

TEST(RemoteFsFiletype, NonCanonicalBase64IsRefused) {
  // "QQ" lacks its padding, "QR==" has nonzero bits left over after its single byte, and the last
  // two contain whitespace.
  for (const char* bad : {"QQ", "QR==", "QQ==\n", "Q Q=="}) {
    SCOPED_TRACE(bad);
    auto r = detect_mime_type_b64(bad, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("bytes_b64 decode failed: ")) << r.error();
  }
}

TEST(RemoteFsSftpWire, RoundTripAndFraming) {
  sftp::Attrs a;
  // Needs more than 32 bits, so a size cut to one word would show.
  a.size = 1ull << 40;
  a.permissions = 0100644;
  a.atime = 1;
  // Above 2147483647, so reading the time as signed would change it.
  a.mtime = 4000000000u;
  std::string packet = sftp::Writer(sftp::kAttrs).u32(7).attrs(a).finish();
  // Five bytes are the length field and the type, with no payload yet.
  std::string stream = packet.substr(0, 5);
  EXPECT_FALSE(sftp::take_packet(stream, 1024).packet);  // not all there yet
  stream += packet.substr(5) + packet;
  auto first = sftp::take_packet(stream, 1024);
  ASSERT_TRUE(first.packet);
  EXPECT_EQ(first.packet->type, sftp::kAttrs);
  sftp::Reader r(first.packet->payload);
  EXPECT_EQ(r.u32(), 7u);
  auto back = r.attrs();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, a.size);
  EXPECT_EQ(back->permissions, a.permissions);
  EXPECT_EQ(back->mtime, a.mtime);
  // An attribute never set must come back absent, not as zero.
  EXPECT_FALSE(back->uid);
  EXPECT_TRUE(r.empty());
  // The first take must leave the second packet whole.
  EXPECT_TRUE(sftp::take_packet(stream, 1024).packet);
  EXPECT_TRUE(stream.empty());

  // The length field claims 2147483647 bytes against a limit of 1024.
  std::string huge("\x7F\xFF\xFF\xFF\x65", 5);
  EXPECT_FALSE(sftp::take_packet(huge, 1024).error.empty());
  // A truncated field never reads past the payload.
  sftp::Reader short_reader(std::string_view("\x00\x00\x00\x09" "abc", 7));
  // The string claims 9 bytes but only 3 follow its length field.
  EXPECT_FALSE(short_reader.str());
  EXPECT_EQ(sftp::status_name(2), "No such file");
  EXPECT_EQ(sftp::status_name(3), "Permission denied");
  EXPECT_EQ(sftp::status_name(8), "Operation unsupported");
}

}  // namespace
}  // namespace orvane::remote_fs
