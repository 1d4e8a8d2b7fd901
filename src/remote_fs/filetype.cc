/*
 * Names the MIME type of some content from its bytes and its file name. The bytes are compared
 * with a table of signatures first; if none fits, the extension taken from the name is looked up
 * in a second table, and after that a UTF-8 check decides between plain text and unknown binary.
 * The base64 entry point decodes and then follows the same path. Both tables are constants and no
 * call keeps state, so the order of calls does not matter.
 */
#include "remote_fs/filetype.h"

#include <array>
#include <cctype>

#include "remote_fs/texts.h"
#include "util/base64.h"
#include "util/utf8.h"
#include "util/ascii.h"

namespace orvane::remote_fs {
namespace {

// A run of bytes expected at a fixed distance from the start of the content, and the type it
// stands for.
struct Signature {
  size_t offset;
  // Needs the sv suffix in the table wherever the bytes include a zero: the icon entry starts with
  // one, and a view built from a plain literal would stop there with length 0 and match
  // everything.
  std::string_view magic;
  std::string_view mime;
};

using namespace std::string_view_literals;

// Tried in order; the first match wins.
constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{8, "WEBP"sv, "image/webp"},
    Signature{0, "BM"sv, "image/bmp"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "II*\x00"sv, "image/tiff"},
    Signature{0, "MM\x00*"sv, "image/tiff"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1F\x8B"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0, "\xFD" "7zXZ\x00"sv, "application/x-xz"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0, "\x7F" "ELF"sv, "application/x-executable"},
    Signature{0, "\0asm"sv, "application/wasm"},
    Signature{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{8, "WAVE"sv, "audio/x-wav"},
    Signature{8, "AVI "sv, "video/x-msvideo"},
    Signature{4, "ftyp"sv, "video/mp4"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/x-matroska"},
    Signature{0, "wOFF"sv, "application/font-woff"},
    Signature{0, "wOF2"sv, "application/font-woff"},
    Signature{0, "%!PS"sv, "application/postscript"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
};

// `ext` is written without its dot and in lower case, because the lookup lower-cases the name's
// extension and compares for equality. An entry with a capital letter would never be found.
struct ExtensionType {
  std::string_view ext;
  std::string_view mime;
};

// No extension appears twice, so the order here has no effect, unlike in the signature table.
constexpr std::array kExtensions = {
    ExtensionType{"txt", "text/plain"},         ExtensionType{"md", "text/markdown"},
    ExtensionType{"html", "text/html"},         ExtensionType{"htm", "text/html"},
    ExtensionType{"css", "text/css"},           ExtensionType{"csv", "text/csv"},
    ExtensionType{"js", "text/javascript"},     ExtensionType{"mjs", "text/javascript"},
    ExtensionType{"json", "application/json"},  ExtensionType{"xml", "text/xml"},
    ExtensionType{"yaml", "text/x-yaml"},       ExtensionType{"yml", "text/x-yaml"},
    ExtensionType{"toml", "text/x-toml"},       ExtensionType{"sh", "application/x-sh"},
    ExtensionType{"py", "text/x-python"},       ExtensionType{"c", "text/x-c"},
    ExtensionType{"h", "text/x-c"},             ExtensionType{"cc", "text/x-c++"},
    ExtensionType{"cpp", "text/x-c++"},         ExtensionType{"rs", "text/x-rust"},
    ExtensionType{"go", "text/x-go"},           ExtensionType{"java", "text/x-java"},
    ExtensionType{"ts", "text/typescript"},     ExtensionType{"svg", "image/svg+xml"},
    ExtensionType{"png", "image/png"},          ExtensionType{"jpg", "image/jpeg"},
    ExtensionType{"jpeg", "image/jpeg"},        ExtensionType{"gif", "image/gif"},
    ExtensionType{"webp", "image/webp"},        ExtensionType{"bmp", "image/bmp"},
    ExtensionType{"ico", "image/vnd.microsoft.icon"},
    ExtensionType{"tif", "image/tiff"},         ExtensionType{"tiff", "image/tiff"},
    ExtensionType{"pdf", "application/pdf"},    ExtensionType{"zip", "application/zip"},
    ExtensionType{"gz", "application/gzip"},    ExtensionType{"tgz", "application/gzip"},
    ExtensionType{"bz2", "application/x-bzip2"},ExtensionType{"xz", "application/x-xz"},
    ExtensionType{"7z", "application/x-7z-compressed"},
    ExtensionType{"tar", "application/x-tar"},  ExtensionType{"mp3", "audio/mpeg"},
    ExtensionType{"wav", "audio/x-wav"},        ExtensionType{"ogg", "audio/ogg"},
    ExtensionType{"flac", "audio/x-flac"},      ExtensionType{"mp4", "video/mp4"},
    ExtensionType{"mkv", "video/x-matroska"},   ExtensionType{"webm", "video/webm"},
    ExtensionType{"avi", "video/x-msvideo"},    ExtensionType{"wasm", "application/wasm"},
    ExtensionType{"log", "text/plain"},         ExtensionType{"ini", "text/plain"},
    ExtensionType{"conf", "text/plain"},        ExtensionType{"sql", "application/sql"},
};

bool matches(std::span<const uint8_t> bytes, const Signature& s) {
  // Keeps the loop below inside the buffer. The tar entry, for example, needs 257 + 5 = 262 bytes,
  // and shorter content simply does not match.
  if (bytes.size() < s.offset + s.magic.size()) return false;
  for (size_t i = 0; i < s.magic.size(); ++i) {
    // The cast matters where char is signed: 0x89 from the PNG entry would otherwise be a negative
    // number and never equal the byte.
    if (bytes[s.offset + i] != static_cast<uint8_t>(s.magic[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> file_extension(std::string_view name) {
  // The final component, skipping trailing separators and "." components.
  std::string_view rest = name;
  // For "a.txt/./" the first round drops the slash and finds ".", which is cut off; the second
  // drops the next slash and finds "a.txt". Every round that repeats shortens `rest`, so the loop
  // ends, and a name made of such parts alone leaves `last` empty.
  std::string_view last;
  for (;;) {
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    const size_t cut = rest.find_last_of("/\\");
    last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (last != ".") break;
    rest.remove_suffix(last.size());
  }
  if (last.empty() || last == "..") return std::nullopt;
  // The last dot decides, so "archive.tar.gz" gives "gz". A dot at the front or at the very end
  // gives no extension.
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  // Returned in the name's own case; a caller that compares it must fold the case itself, as
  // detect_mime_type does.
  return std::string(last.substr(dot + 1));
}

std::string detect_mime_type(std::span<const uint8_t> bytes, std::string_view name) {
  // Content outranks the name: data that starts with the zip signature is reported as
  // application/zip whatever its extension says.
  for (const auto& s : kSignatures) {
    if (matches(bytes, s)) return std::string(s.mime);
  }
  if (auto ext = file_extension(name)) {
    // An extension missing from the table is not an error; control falls through to the text
    // check, so a UTF-8 file with an unknown extension is still text/plain.
    const std::string lower = ascii_lower(*ext);
    for (const auto& e : kExtensions) {
      if (e.ext == lower) return std::string(e.mime);
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (is_valid_utf8(text)) return "text/plain";
  return "application/octet-stream";
}

std::expected<std::string, std::string> detect_mime_type_b64(std::string_view bytes_b64, std::string_view name) {
  auto bytes = base64_decode_canonical(bytes_b64);
  // Bad base64 ends the call here; the name is not used as a fallback for content that could not
  // be decoded.
  if (!bytes) return std::unexpected(texts::kBase64DecodeFailed + bytes.error());
  return detect_mime_type(*bytes, name);
}

}  // namespace orvane::remote_fs
