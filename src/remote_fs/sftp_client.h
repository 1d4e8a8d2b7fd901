#pragma once
// An SFTP version 3 client on an SftpChannel. Requests are written at once and
// their replies collected by id, so a caller can keep many in flight (the
// listing reads the targets of all its links that way, a head read keeps a
// window of reads going).
//
// Threading: one operation owns a client and calls it from one thread at a
// time; the client keeps no thread of its own, and it waits on that thread,
// never on the connection's owner: a request goes out as the server's
// window and the socket take it (SftpChannel::write_some), so a server that
// stops taking data ends the request at the time-out while the connection
// goes on reading and sending keepalives. A reply that does not come, and a
// request whose data the server does not take, fail after the response
// time-out of silence with a text that says so (texts::
// kServerStoppedAnswering, then what waited: "(no reply to WRITE in 20 s)",
// "(took no data of WRITE in 20 s)"): the time-out
// bounds the server's answer, not our uplink. It counts from the latest of
// the wait's start, the last bytes the server sent, and the last moment the
// server's host took bytes of ours that the server needs before it can
// answer (up to the end of the oldest request still unanswered, see
// ssh/ack_progress.h): a slow server that keeps sending is never cut off,
// nor a request that takes its time to cross a slow uplink; a stalled link,
// and a server that has its request and stays silent, are. Once a request
// has timed out or the channel has failed, every later request fails with
// the same text (the stream can no longer be trusted).
//
// Error texts (SftpError::text): a status reply "<status name>: <message>";
// a failed channel "I/O: <cause>"; no reply in time the text above; a reply of
// the wrong type, to an id never sent or to one already answered
// "Unexpected packet"; a version
// reply other than 3 "Unsupported SFTP version <n>"; a malformed reply, the
// client's own description.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_error.h"
#include "remote_fs/sftp_channel.h"
#include "remote_fs/sftp_wire.h"
#include "ssh/async_session.h"

namespace orvane::remote_fs {

struct SftpError {
  std::string text;
  // The server's status code, when the failure was a status reply.
  std::optional<uint32_t> status;
};

template <class T>
using SftpResult = std::expected<T, SftpError>;

// What the server announced in its version reply.
struct SftpServerInfo {
  uint32_t version = 0;
  bool limits = false;    // limits@openssh.com "1"
  bool hardlink = false;  // hardlink@openssh.com "1"
  bool fsync = false;     // fsync@openssh.com "1"
  bool statvfs = false;   // statvfs@openssh.com "2"
  // The server's limits when it announced them (0: none reported).
  uint64_t max_packet_length = 0;
  uint64_t max_read_length = 0;
  uint64_t max_write_length = 0;
  uint64_t max_open_handles = 0;
};

class SftpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultResponseTimeout{20'000};

  // Opens the channel, runs the handshake (INIT 3 / VERSION) and, when the
  // server announces the limits extension, asks for its limits. The
  // handshake waits `handshake_timeout` of silence. Errors: the channel's as
  // DesktopError::async_ssh; the handshake's as DesktopError::other with the
  // client's text. Keeps the connection alive.
  static std::expected<std::unique_ptr<SftpClient>, DesktopError> open(
      ssh::AsyncSshHandle conn, std::chrono::milliseconds handshake_timeout = kDefaultResponseTimeout);

  void set_response_timeout(std::chrono::milliseconds t) { response_timeout_ = t; }
  // True once a request has timed out or the channel has failed: every
  // request fails from then on.
  bool broken() const { return broken_.has_value(); }
  // True when what broke it was a reply that did not come in time: the
  // server has been silent that long on this connection.
  bool timed_out() const;
  const SftpServerInfo& server() const { return server_; }
  // Bytes asked for per READ (the server's limit, at most 256 KiB; 32 KiB
  // when it announced none) and per WRITE.
  uint32_t read_chunk() const;
  uint32_t write_chunk() const;

  // Ends the subsystem politely (EOF on the channel); never fails.
  void close_session();

  // One request each, awaited before returning.
  SftpResult<sftp::Attrs> stat(std::string_view path);
  SftpResult<sftp::Attrs> lstat(std::string_view path);
  SftpResult<sftp::Attrs> fstat(std::string_view handle);
  SftpResult<std::string> open_file(std::string_view path, uint32_t flags, const sftp::Attrs& attrs = {});
  SftpResult<std::string> opendir(std::string_view path);
  // The next batch of names; nullopt at the end of the directory.
  SftpResult<std::optional<std::vector<sftp::Name>>> readdir(std::string_view handle);
  SftpResult<void> close(std::string_view handle);
  // Up to `length` bytes at `offset`; nullopt at the end of the file.
  SftpResult<std::optional<std::string>> read(std::string_view handle, uint64_t offset, uint32_t length);
  SftpResult<void> write(std::string_view handle, uint64_t offset, std::string_view data);
  SftpResult<void> remove(std::string_view path);
  SftpResult<void> mkdir(std::string_view path, const sftp::Attrs& attrs = {});
  SftpResult<void> rmdir(std::string_view path);
  SftpResult<void> rename(std::string_view from, std::string_view to);
  SftpResult<void> setstat(std::string_view path, const sftp::Attrs& attrs);
  SftpResult<std::vector<sftp::Name>> readlink(std::string_view path);
  SftpResult<std::vector<sftp::Name>> realpath(std::string_view path);

  // Takes in the replies that have arrived, without waiting: a caller that
  // keeps requests in flight learns of a refusal as soon as it comes.
  // Fails only when the channel has failed.
  SftpResult<void> take_arrived();
  // True once the reply to `id` has arrived (take_arrived, await of
  // another id); await(id) then returns it at once.
  bool answered(uint32_t id) const;

  // Split in two, for callers that keep other requests in flight meanwhile:
  // the request goes out at once and its reply is awaited later, read as
  // readdir() and readlink() read theirs.
  SftpResult<uint32_t> send_readdir(std::string_view handle);
  SftpResult<std::optional<std::vector<sftp::Name>>> await_readdir(uint32_t id);
  SftpResult<uint32_t> send_readlink(std::string_view path);
  SftpResult<std::vector<sftp::Name>> await_names(uint32_t id);

  // Pipelined: reads from offset 0 until `limit` bytes have arrived or the end
  // of the file, with up to `window` READ requests in flight; the result
  // holds at most `limit` bytes (ask for n + 1 to learn whether more exist).
  // The end is an EOF status, or a DATA reply without bytes at or past
  // `size_at_open` (the size the file had when it was looked at); one before
  // it fails the read (texts::kEmptyReadBeforeEnd) instead of passing a cut
  // file off as whole.
  SftpResult<std::string> read_prefix(std::string_view handle, uint64_t limit, uint64_t size_at_open,
                                      size_t window = 16);

  // Low level, for callers that pipeline requests of their own: send a
  // request (the id is filled in) and await its reply packet.
  SftpResult<uint32_t> send(uint8_t type, const std::function<void(sftp::Writer&)>& fields);
  SftpResult<sftp::Packet> await(uint32_t id);

 private:
  explicit SftpClient(std::unique_ptr<SftpChannel> channel) : channel_(std::move(channel)) {}

  SftpResult<void> handshake(std::chrono::milliseconds timeout);
  // Reads from the channel until `ready()` or a failure; `waiting_for` says
  // in the time-out's text what waited. Our bytes up to `counted_until`
  // (default owed_until) crossing the link count as progress.
  SftpResult<void> pump_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                              const std::string& waiting_for,
                              const std::function<uint64_t()>& counted_until = nullptr);
  // Files one message from the channel.
  SftpResult<void> take(ssh::ChannelMessage m);
  // Hands a whole request to the channel, waiting on this thread for room;
  // where its bytes end in the stream the socket took.
  SftpResult<uint64_t> write_request(std::string_view bytes, uint8_t type, std::chrono::milliseconds timeout);
  SftpResult<void> fail(std::string text);
  SftpResult<void> expect_status(SftpResult<sftp::Packet> reply);
  SftpResult<sftp::Attrs> expect_attrs(SftpResult<sftp::Packet> reply);
  SftpResult<std::string> expect_handle(SftpResult<sftp::Packet> reply);
  SftpResult<std::vector<sftp::Name>> expect_names(SftpResult<sftp::Packet> reply);
  SftpResult<sftp::Packet> request(uint8_t type, const std::function<void(sftp::Writer&)>& fields);

  std::unique_ptr<SftpChannel> channel_;
  std::chrono::milliseconds response_timeout_ = kDefaultResponseTimeout;
  SftpServerInfo server_;
  uint32_t next_id_ = 1;
  std::string inbuf_;
  std::map<uint32_t, sftp::Packet> replies_;
  // Where in the stream the socket has sent the bytes the server needs
  // before it can answer end (0: unknown, nothing counts): the oldest
  // request still unanswered, or the INIT before the version reply.
  uint64_t owed_until() const;

  // The ids sent whose reply has not arrived yet, each with where its bytes
  // end in the stream and its type: only these may be answered, once
  // each, so what the server sends is bounded by what was asked for.
  struct Unanswered {
    uint64_t end = 0;
    uint8_t type = 0;
  };
  std::map<uint32_t, Unanswered> unanswered_;
  uint64_t init_end_ = 0;
  std::optional<sftp::Packet> version_reply_;
  std::optional<std::string> broken_;
  bool timed_out_ = false;
};

// The error text of a status reply: "<status name>: <message>", or the
// status name alone where the message is empty or only repeats it.
SftpError status_error(uint32_t code, std::string_view message);

}  // namespace orvane::remote_fs
