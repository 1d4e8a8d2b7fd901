#include "remote_fs/sftp_client.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include <fmt/format.h>

#include "remote_fs/texts.h"
#include "ssh/ack_progress.h"
#include "ssh/tcp_state.h"
#include "ssh/text_util.h"
#include "util/ascii.h"
#include "ssh/async_texts.h"

namespace orvane::remote_fs {
namespace {

using Clock = std::chrono::steady_clock;
using sftp::Packet;
using sftp::Reader;
using sftp::Writer;

constexpr uint32_t kProtocolVersion = 3;
// Replies larger than this are refused as malformed: the largest legitimate
// ones are READ data (at most 256 KiB asked) and directory batches.
constexpr size_t kMaxIncomingPacket = 4u << 20;
constexpr uint32_t kDefaultChunk = 32 * 1024;
constexpr uint32_t kMaxChunk = 256 * 1024;

// How often a wait for a reply looks at the socket while bytes of ours that
// the reply waits behind are still crossing the link.
constexpr std::chrono::milliseconds kLookWhileOurBytesWait{1000};
// How often a request looks again while libssh's transport takes no data.
constexpr std::chrono::milliseconds kLookWhileTransportBusy{50};
constexpr char kUnexpectedPacket[] = "Unexpected packet";
constexpr char kMalformed[] = "Malformed SFTP reply";
constexpr char kUnsupportedVersionPrefix[] = "Unsupported SFTP version ";
constexpr char kChannelClosed[] = "channel closed";
constexpr char kLimitsExtension[] = "limits@openssh.com";

SftpError text_error(std::string text) { return SftpError{std::move(text), std::nullopt}; }

// The seconds of a time-out as a user reads them: tenths below ten seconds
// (the tests' short bounds), whole seconds above.
std::string seconds_text(std::chrono::milliseconds t) {
  const double seconds = std::chrono::duration<double>(t).count();
  return fmt::format("{:g}", seconds < 10 ? std::round(seconds * 10) / 10 : std::round(seconds));
}

// A failure of the channel underneath: "I/O: " and the cause.
std::string io_text(std::string_view cause) { return std::string(ssh::async_texts::kSftpIoPrefix) + std::string(cause); }

}  // namespace

SftpError status_error(uint32_t code, std::string_view message) {
  // Servers often send the code's own name as the message (OpenSSH's
  // "No such file"): said twice, it only hides what the error is about.
  const std::string name = sftp::status_name(code);
  const std::string_view said = ssh::trim_unicode(message);
  if (said.empty() || ascii_iequals(said, name)) return SftpError{name, code};
  return SftpError{name + ": " + std::string(message), code};
}

std::expected<std::unique_ptr<SftpClient>, DesktopError> SftpClient::open(ssh::AsyncSshHandle conn,
                                                                         std::chrono::milliseconds handshake_timeout) {
  auto channel = SftpChannel::open(std::move(conn));
  if (!channel) return std::unexpected(channel.error());
  std::unique_ptr<SftpClient> client(new SftpClient(std::move(*channel)));
  if (auto ok = client->handshake(handshake_timeout); !ok) return std::unexpected(DesktopError::other(ok.error().text));
  return client;
}

uint32_t SftpClient::read_chunk() const {
  if (server_.max_read_length == 0) return kDefaultChunk;
  return static_cast<uint32_t>(std::min<uint64_t>(server_.max_read_length, kMaxChunk));
}

uint32_t SftpClient::write_chunk() const {
  if (server_.max_write_length == 0) return kDefaultChunk;
  return static_cast<uint32_t>(std::min<uint64_t>(server_.max_write_length, kMaxChunk));
}

bool SftpClient::timed_out() const { return timed_out_; }

void SftpClient::close_session() {
  if (!broken_) channel_->send_eof();
}

SftpResult<void> SftpClient::fail(std::string text) {
  if (!broken_) broken_ = std::move(text);
  return std::unexpected(text_error(*broken_));
}

uint64_t SftpClient::owed_until() const {
  if (!unanswered_.empty()) return unanswered_.begin()->second.end;
  return version_reply_ ? 0 : init_end_;
}

SftpResult<void> SftpClient::take(ssh::ChannelMessage m) {
  switch (m.kind) {
    case ssh::ChannelMessageKind::kData: {
      inbuf_ += m.data;
      for (;;) {
        auto framed = sftp::take_packet(inbuf_, kMaxIncomingPacket);
        if (!framed.error.empty()) return fail(framed.error);
        if (!framed.packet) break;
        Packet p = std::move(*framed.packet);
        if (p.type == sftp::kVersion) {
          version_reply_ = std::move(p);
          continue;
        }
        Reader r(p.payload);
        auto id = r.u32();
        if (!id) return fail(kMalformed);
        // A reply to an id never sent means the stream is out of step: the
        // awaited reply would never come, only the time-out. A second reply
        // to an id already answered would be kept with nobody to take it,
        // so a server repeating itself could fill the memory.
        if (unanswered_.erase(*id) == 0) return fail(kUnexpectedPacket);
        replies_[*id] = std::move(p);
      }
      return {};
    }
    case ssh::ChannelMessageKind::kEof:
    case ssh::ChannelMessageKind::kClose:
    case ssh::ChannelMessageKind::kEnded: {
      auto& conn = channel_->connection();
      std::string cause = conn.ended() ? conn.end_reason() : std::string(kChannelClosed);
      return fail(io_text(cause));
    }
    case ssh::ChannelMessageKind::kTimedOut:
    case ssh::ChannelMessageKind::kExtendedData:
    case ssh::ChannelMessageKind::kExitStatus:
      return {};
  }
  return {};
}

SftpResult<void> SftpClient::pump_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                                        const std::string& waiting_for,
                                        const std::function<uint64_t()>& counted_until) {
  if (broken_) return std::unexpected(text_error(*broken_));
  const int fd = channel_->connection().socket_fd();
  auto last_progress = Clock::now();
  ssh::AckProgress acks(last_progress);
  while (!ready()) {
    // Our bytes that the awaited reply waits behind, still crossing a slow
    // uplink, are no silence of the server's; they are looked at again
    // within a second while some of them wait.
    const auto now = Clock::now();
    bool our_bytes_wait = false;
    if (const auto sent = ssh::socket_send_state(fd)) {
      const uint64_t owed = counted_until ? counted_until() : owed_until();
      if (const auto took = acks.look(now, *sent, owed)) last_progress = std::max(last_progress, *took);
      our_bytes_wait = sent->acked < owed;
    }
    const auto waited = now - last_progress;
    if (waited >= timeout) {
      timed_out_ = true;
      return fail(fmt::format("{} ({} in {} s)", texts::kServerStoppedAnswering, waiting_for, seconds_text(timeout)));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - waited) + std::chrono::milliseconds(1);
    if (our_bytes_wait) left = std::min(left, kLookWhileOurBytesWait);
    ssh::ChannelMessage m = channel_->next(left);
    if (m.kind == ssh::ChannelMessageKind::kData) last_progress = Clock::now();
    if (auto ok = take(std::move(m)); !ok) return ok;
  }
  return {};
}

SftpResult<void> SftpClient::take_arrived() {
  if (broken_) return std::unexpected(text_error(*broken_));
  for (;;) {
    ssh::ChannelMessage m = channel_->next(std::chrono::milliseconds(0));
    if (m.kind == ssh::ChannelMessageKind::kTimedOut) return {};
    if (auto ok = take(std::move(m)); !ok) return ok;
  }
}

bool SftpClient::answered(uint32_t id) const { return replies_.contains(id); }

SftpResult<void> SftpClient::handshake(std::chrono::milliseconds timeout) {
  const std::string init = Writer(sftp::kInit).u32(kProtocolVersion).finish();
  auto w = write_request(init, sftp::kInit, timeout);
  if (!w) return std::unexpected(w.error());
  init_end_ = *w;
  if (auto ok = pump_until([&] { return version_reply_.has_value(); }, timeout, "no reply to INIT"); !ok) return ok;
  Reader r(version_reply_->payload);
  auto version = r.u32();
  if (!version) return fail(kMalformed);
  server_.version = *version;
  // Only version 3 is spoken here (a version 2 server knows no READLINK and
  // sends no status messages); a server must not answer a higher one.
  if (*version != kProtocolVersion) return fail(kUnsupportedVersionPrefix + std::to_string(*version));
  while (!r.empty()) {
    auto name = r.str();
    auto data = r.str();
    if (!name || !data) return fail(kMalformed);
    if (*name == kLimitsExtension && *data == "1") server_.limits = true;
    if (*name == "hardlink@openssh.com" && *data == "1") server_.hardlink = true;
    if (*name == "fsync@openssh.com" && *data == "1") server_.fsync = true;
    if (*name == "statvfs@openssh.com" && *data == "2") server_.statvfs = true;
  }
  if (!server_.limits) return {};
  auto saved = response_timeout_;
  response_timeout_ = timeout;
  auto reply = request(sftp::kExtended, [](Writer& w) { w.str(kLimitsExtension); });
  response_timeout_ = saved;
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != sftp::kExtendedReply) return {};  // keep the defaults
  Reader lr(reply->payload);
  lr.u32();
  auto a = lr.u64(), b = lr.u64(), c = lr.u64(), d = lr.u64();
  if (a && b && c && d) {
    server_.max_packet_length = *a;
    server_.max_read_length = *b;
    server_.max_write_length = *c;
    server_.max_open_handles = *d;
  }
  return {};
}

SftpResult<uint32_t> SftpClient::send(uint8_t type, const std::function<void(Writer&)>& fields) {
  if (broken_) return std::unexpected(text_error(*broken_));
  const uint32_t id = next_id_++;
  Writer w(type);
  w.u32(id);
  fields(w);
  auto sent = write_request(w.finish(), type, response_timeout_);
  if (!sent) return std::unexpected(sent.error());
  unanswered_.emplace(id, Unanswered{*sent, type});
  return id;
}

SftpResult<uint64_t> SftpClient::write_request(std::string_view bytes, uint8_t type,
                                               std::chrono::milliseconds timeout) {
  // The request goes to libssh piece by piece as the server's window and the
  // socket take it, and this thread, not the connection's owner, waits for
  // room in between: the owner goes on reading replies and sending
  // keepalives meanwhile. A server that stops taking data (stopped, or
  // stuck on a full disk) keeps its window shut, and the wait ends once it
  // has been silent for the time-out. While libssh still hands the socket
  // bytes of ours, the link's acknowledgements of them count as its
  // progress; once it holds none, only those up to where they ended, so
  // that a keepalive request sent later proves nothing of the server.
  size_t done = 0;
  uint64_t counted = ssh::AckProgress::kAll;
  const std::string waiting = "took no data of " + sftp::request_name(type);
  // Since when libssh takes nothing although it has room; min(): it takes.
  // (Not an optional: g++ 12 warns of a maybe-uninitialized read through it.)
  constexpr Clock::time_point kTaking = Clock::time_point::min();
  Clock::time_point held_since = kTaking;
  for (;;) {
    if (done < bytes.size()) {
      auto n = channel_->write_some(bytes.substr(done));
      if (!n) {
        auto f = fail(io_text(n.error()));
        return std::unexpected(f.error());
      }
      done += *n;
      counted = ssh::AckProgress::kAll;
      if (*n == 0) {
        // libssh took nothing although the window and the socket had room:
        // its transport is busy with a key re-exchange, which the owner
        // thread carries on between calls. Nothing announces its end, so
        // this thread looks again shortly, reading meanwhile.
        const SftpChannel::Room r = channel_->room();
        if (r.drained && r.window > 0) {
          const auto now = Clock::now();
          if (held_since == kTaking) held_since = now;
          if (now - held_since >= timeout) {
            timed_out_ = true;
            auto f = fail(fmt::format("{} ({} in {} s)", texts::kServerStoppedAnswering, waiting, seconds_text(timeout)));
            return std::unexpected(f.error());
          }
          if (auto ok = take(channel_->next(kLookWhileTransportBusy)); !ok) return std::unexpected(ok.error());
          continue;
        }
      } else {
        held_since = kTaking;
      }
    }
    bool room = false;
    auto ready = [&] {
      const SftpChannel::Room r = channel_->room();
      if (r.drained && counted == ssh::AckProgress::kAll) counted = r.stream_end;
      if (done == bytes.size() && r.drained) {
        counted = r.stream_end;
        return true;
      }
      room = r.drained && r.window > 0;
      return room;
    };
    if (auto ok = pump_until(ready, timeout, waiting, [&] { return counted; }); !ok) return std::unexpected(ok.error());
    if (done == bytes.size() && !room) return counted;
  }
}

SftpResult<Packet> SftpClient::await(uint32_t id) {
  const auto it = unanswered_.find(id);
  const std::string waiting = "no reply to " + (it != unanswered_.end() ? sftp::request_name(it->second.type) : "request");
  auto ok = pump_until([&] { return replies_.contains(id); }, response_timeout_, waiting);
  if (!ok) return std::unexpected(ok.error());
  auto node = replies_.extract(id);
  return std::move(node.mapped());
}

SftpResult<Packet> SftpClient::request(uint8_t type, const std::function<void(Writer&)>& fields) {
  auto id = send(type, fields);
  if (!id) return std::unexpected(id.error());
  return await(*id);
}

namespace {

// A STATUS reply's code and message; nullopt when malformed.
std::optional<std::pair<uint32_t, std::string>> read_status(const Packet& p) {
  Reader r(p.payload);
  r.u32();
  auto code = r.u32();
  if (!code) return std::nullopt;
  auto message = r.str();  // absent in some old servers' replies
  return std::pair{*code, message.value_or("")};
}

// The error a reply stands for when it is a STATUS where another type was
// expected (a malformed one included); nullopt for any other reply.
std::optional<SftpError> status_instead(const Packet& p) {
  if (p.type != sftp::kStatus) return std::nullopt;
  auto st = read_status(p);
  if (!st) return text_error(kMalformed);
  return status_error(st->first, st->second);
}

}  // namespace

SftpResult<void> SftpClient::expect_status(SftpResult<Packet> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != sftp::kStatus) return std::unexpected(text_error(kUnexpectedPacket));
  auto st = read_status(*reply);
  if (!st) return std::unexpected(text_error(kMalformed));
  if (st->first != sftp::kFxOk) return std::unexpected(status_error(st->first, st->second));
  return {};
}

SftpResult<sftp::Attrs> SftpClient::expect_attrs(SftpResult<Packet> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (auto e = status_instead(*reply)) return std::unexpected(std::move(*e));
  if (reply->type != sftp::kAttrs) return std::unexpected(text_error(kUnexpectedPacket));
  Reader r(reply->payload);
  r.u32();
  auto a = r.attrs();
  if (!a) return std::unexpected(text_error(kMalformed));
  return *a;
}

SftpResult<std::string> SftpClient::expect_handle(SftpResult<Packet> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (auto e = status_instead(*reply)) return std::unexpected(std::move(*e));
  if (reply->type != sftp::kHandle) return std::unexpected(text_error(kUnexpectedPacket));
  Reader r(reply->payload);
  r.u32();
  auto h = r.str();
  if (!h) return std::unexpected(text_error(kMalformed));
  return *h;
}

SftpResult<std::vector<sftp::Name>> SftpClient::expect_names(SftpResult<Packet> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (auto e = status_instead(*reply)) return std::unexpected(std::move(*e));
  if (reply->type != sftp::kName) return std::unexpected(text_error(kUnexpectedPacket));
  Reader r(reply->payload);
  r.u32();
  auto count = r.u32();
  if (!count) return std::unexpected(text_error(kMalformed));
  std::vector<sftp::Name> names;
  names.reserve(std::min<uint32_t>(*count, 4096));
  for (uint32_t i = 0; i < *count; ++i) {
    auto filename = r.str();
    auto longname = r.str();
    auto attrs = r.attrs();
    if (!filename || !longname || !attrs) return std::unexpected(text_error(kMalformed));
    names.push_back(sftp::Name{std::move(*filename), std::move(*longname), *attrs});
  }
  return names;
}

SftpResult<sftp::Attrs> SftpClient::stat(std::string_view path) {
  return expect_attrs(request(sftp::kStat, [&](Writer& w) { w.str(path); }));
}

SftpResult<sftp::Attrs> SftpClient::lstat(std::string_view path) {
  return expect_attrs(request(sftp::kLstat, [&](Writer& w) { w.str(path); }));
}

SftpResult<sftp::Attrs> SftpClient::fstat(std::string_view handle) {
  return expect_attrs(request(sftp::kFstat, [&](Writer& w) { w.str(handle); }));
}

SftpResult<std::string> SftpClient::open_file(std::string_view path, uint32_t flags, const sftp::Attrs& attrs) {
  return expect_handle(request(sftp::kOpen, [&](Writer& w) { w.str(path).u32(flags).attrs(attrs); }));
}

SftpResult<std::string> SftpClient::opendir(std::string_view path) {
  return expect_handle(request(sftp::kOpendir, [&](Writer& w) { w.str(path); }));
}

SftpResult<std::optional<std::vector<sftp::Name>>> SftpClient::readdir(std::string_view handle) {
  auto id = send_readdir(handle);
  if (!id) return std::unexpected(id.error());
  return await_readdir(*id);
}

SftpResult<uint32_t> SftpClient::send_readdir(std::string_view handle) {
  return send(sftp::kReaddir, [&](Writer& w) { w.str(handle); });
}

SftpResult<std::optional<std::vector<sftp::Name>>> SftpClient::await_readdir(uint32_t id) {
  auto reply = await(id);
  if (reply && reply->type == sftp::kStatus) {
    auto st = read_status(*reply);
    if (st && st->first == sftp::kFxEof) return std::optional<std::vector<sftp::Name>>{};
  }
  auto names = expect_names(std::move(reply));
  if (!names) return std::unexpected(names.error());
  return std::optional(std::move(*names));
}

SftpResult<void> SftpClient::close(std::string_view handle) {
  return expect_status(request(sftp::kClose, [&](Writer& w) { w.str(handle); }));
}

namespace {

// DATA reply → bytes; STATUS EOF → nullopt.
SftpResult<std::optional<std::string>> data_reply(SftpResult<Packet> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == sftp::kStatus) {
    auto st = read_status(*reply);
    if (!st) return std::unexpected(text_error(kMalformed));
    if (st->first == sftp::kFxEof) return std::optional<std::string>{};
    return std::unexpected(status_error(st->first, st->second));
  }
  if (reply->type != sftp::kData) return std::unexpected(text_error(kUnexpectedPacket));
  Reader r(reply->payload);
  r.u32();
  auto data = r.str();
  if (!data) return std::unexpected(text_error(kMalformed));
  return std::optional(std::move(*data));
}

}  // namespace

SftpResult<std::optional<std::string>> SftpClient::read(std::string_view handle, uint64_t offset, uint32_t length) {
  return data_reply(request(sftp::kRead, [&](Writer& w) { w.str(handle).u64(offset).u32(length); }));
}

SftpResult<void> SftpClient::write(std::string_view handle, uint64_t offset, std::string_view data) {
  return expect_status(request(sftp::kWrite, [&](Writer& w) { w.str(handle).u64(offset).str(data); }));
}

SftpResult<void> SftpClient::remove(std::string_view path) {
  return expect_status(request(sftp::kRemove, [&](Writer& w) { w.str(path); }));
}

SftpResult<void> SftpClient::mkdir(std::string_view path, const sftp::Attrs& attrs) {
  return expect_status(request(sftp::kMkdir, [&](Writer& w) { w.str(path).attrs(attrs); }));
}

SftpResult<void> SftpClient::rmdir(std::string_view path) {
  return expect_status(request(sftp::kRmdir, [&](Writer& w) { w.str(path); }));
}

SftpResult<void> SftpClient::rename(std::string_view from, std::string_view to) {
  return expect_status(request(sftp::kRename, [&](Writer& w) { w.str(from).str(to); }));
}

SftpResult<void> SftpClient::setstat(std::string_view path, const sftp::Attrs& attrs) {
  return expect_status(request(sftp::kSetstat, [&](Writer& w) { w.str(path).attrs(attrs); }));
}

SftpResult<std::vector<sftp::Name>> SftpClient::readlink(std::string_view path) {
  auto id = send_readlink(path);
  if (!id) return std::unexpected(id.error());
  return await_names(*id);
}

SftpResult<uint32_t> SftpClient::send_readlink(std::string_view path) {
  return send(sftp::kReadlink, [&](Writer& w) { w.str(path); });
}

SftpResult<std::vector<sftp::Name>> SftpClient::await_names(uint32_t id) { return expect_names(await(id)); }

SftpResult<std::vector<sftp::Name>> SftpClient::realpath(std::string_view path) {
  return expect_names(request(sftp::kRealpath, [&](Writer& w) { w.str(path); }));
}

SftpResult<std::string> SftpClient::read_prefix(std::string_view handle, uint64_t limit, uint64_t size_at_open,
                                                size_t window) {
  std::string out;
  const uint32_t chunk = read_chunk();
  struct Pending {
    uint32_t id;
    uint64_t offset;
    uint32_t length;
  };
  std::deque<Pending> in_flight;
  uint64_t next_offset = 0;
  bool eof = false;
  window = std::max<size_t>(window, 1);
  // Replies are taken in request order; a short reply (the server may return
  // fewer bytes than asked) is followed by a request for the rest, so the
  // bytes are always contiguous.
  while (!eof && out.size() < limit) {
    while (next_offset < limit && in_flight.size() < window) {
      const auto length = static_cast<uint32_t>(std::min<uint64_t>(chunk, limit - next_offset));
      const uint64_t offset = next_offset;
      auto id = send(sftp::kRead, [&](Writer& w) { w.str(handle).u64(offset).u32(length); });
      if (!id) return std::unexpected(id.error());
      in_flight.push_back({*id, offset, length});
      next_offset += length;
    }
    if (in_flight.empty()) break;
    Pending p = in_flight.front();
    in_flight.pop_front();
    auto data = data_reply(await(p.id));
    if (!data) return std::unexpected(data.error());
    if (!*data) {
      eof = true;
      break;
    }
    if ((*data)->empty() && out.size() < size_at_open) {
      // Asking again would get nothing either; taking it for the end would
      // cut the file without a word.
      for (auto& q : in_flight) (void)await(q.id);
      return std::unexpected(SftpError{texts::kEmptyReadBeforeEnd, std::nullopt});
    }
    // A reply longer than asked for is cut to what was asked, so the bytes
    // stay in step with the offsets of the requests still in flight.
    if ((*data)->size() > p.length) (*data)->resize(p.length);
    out += **data;
    if ((*data)->size() < p.length) {
      // Short read: drop what is in flight beyond it and ask again from here.
      for (auto& q : in_flight) (void)await(q.id);
      in_flight.clear();
      next_offset = out.size();
      if ((*data)->empty()) eof = true;
    }
  }
  // Collect replies still outstanding so the stream stays in step.
  for (auto& q : in_flight) {
    if (auto r = await(q.id); !r) return std::unexpected(r.error());
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace orvane::remote_fs
