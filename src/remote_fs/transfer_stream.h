#pragma once
// Streams a file's content through an open SFTP handle with a bounded number
// of requests in flight, so that neither side ever holds a whole file: a
// download hands each piece to the local file as soon as it is its turn, an
// upload reads the next piece of the local file only when a write request may
// go out. Like OpenSSH's client, up to 64 requests are in flight, and never
// more than 8 MiB of data (fewer, larger requests where the server's
// limits@openssh.com allow them): enough to keep a link of some tens of
// milliseconds busy, little enough to hold in memory.
//
// A download may read through several SFTP channels of one connection at
// once (ReadLane), the file open on each: the SSH stack gives every channel a
// 2 MiB receive window and grants it back only once half of it is used, so
// one channel carries at most about 1 MiB per round trip whatever the number
// of requests in flight; each further channel adds a window of its own. The
// bounds above hold for all lanes together.
//
// Called on the thread that owns the SftpClients; blocks it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "remote_fs/sftp_client.h"

namespace orvane::remote_fs {

inline constexpr size_t kMaxRequestsInFlight = 64;
inline constexpr size_t kMaxBytesInFlight = 8u << 20;

// How many requests of `chunk` bytes may be in flight.
size_t transfer_window(uint32_t chunk);

// Where a stream failed, and the cause's text (the SFTP client's or the
// operating system's).
struct StreamError {
  enum class Step { kRemoteRead, kLocalWrite, kLocalRead, kRemoteWrite, kRemoteFlush };
  Step step;
  std::string text;
};

// Takes one piece of a download, in file order; an error text stops the read.
using PieceSink = std::function<std::expected<void, std::string>(std::string_view)>;
// Gives the next piece of an upload, at most `max` bytes; empty at the end.
using PieceSource = std::function<std::expected<std::string_view, std::string>(size_t max)>;

// One channel a download reads through: its client and the file's handle on it.
struct ReadLane {
  SftpClient* sftp = nullptr;
  std::string_view handle;
};

// Reads the file from offset 0 to its end, its READ requests dealt to the
// lanes in turn (at least one; each lane's handle must be the same file) and
// their replies taken in request order. `size_at_open` is the file's size
// when it was opened (0 when unknown): the end is the server's end-of-file
// status anywhere, or an empty DATA reply from that size on; an empty one
// before it fails the read (kRemoteRead, texts::kEmptyReadBeforeEnd).
// Returns the bytes passed on.
std::expected<uint64_t, StreamError> stream_download(std::span<const ReadLane> lanes, uint64_t size_at_open,
                                                     const PieceSink& sink);
// The same through one channel.
std::expected<uint64_t, StreamError> stream_download(SftpClient& sftp, std::string_view handle,
                                                     uint64_t size_at_open, const PieceSink& sink);

// Writes the source's pieces from offset 0 and waits for every reply, taking
// replies in as they arrive: a failure reported while pieces are still going
// out is kRemoteWrite, one reported after the last piece was sent is
// kRemoteFlush; a write the server refused is named in the text
// (texts::kWriteRefusedAt: its offset and the server's status). Returns the
// bytes written.
std::expected<uint64_t, StreamError> stream_upload(SftpClient& sftp, std::string_view handle,
                                                   const PieceSource& source);

}  // namespace orvane::remote_fs
