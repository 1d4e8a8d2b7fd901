#include "remote_fs/transfer_stream.h"

#include <algorithm>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/texts.h"

namespace orvane::remote_fs {
namespace {

using Step = StreamError::Step;

std::unexpected<StreamError> failure(Step step, std::string text) {
  return std::unexpected(StreamError{step, std::move(text)});
}

constexpr char kMalformedReply[] = "Malformed SFTP reply";

// The status of a WRITE reply.
SftpResult<void> write_status(SftpResult<sftp::Packet> reply) {
  return status_reply(std::move(reply), kMalformedReply);
}

// A DATA reply's bytes; nullopt for the end of the file.
SftpResult<std::optional<std::string>> read_data(SftpResult<sftp::Packet> reply) {
  if (!reply) return std::unexpected(reply.error());
  sftp::Reader r(reply->payload);
  r.u32();
  if (reply->type == sftp::kStatus) {
    const auto code = r.u32();
    if (!code) return std::unexpected(SftpError{kMalformedReply, std::nullopt});
    if (*code == sftp::kFxEof) return std::optional<std::string>{};
    return std::unexpected(status_error(*code, r.str().value_or("")));
  }
  if (reply->type != sftp::kData) return std::unexpected(SftpError{"Unexpected packet", std::nullopt});
  auto data = r.str();
  if (!data) return std::unexpected(SftpError{kMalformedReply, std::nullopt});
  return std::optional(std::move(*data));
}

}  // namespace

size_t transfer_window(uint32_t chunk) {
  const size_t by_bytes = kMaxBytesInFlight / std::max<uint32_t>(chunk, 1);
  return std::clamp<size_t>(by_bytes, 1, kMaxRequestsInFlight);
}

std::expected<uint64_t, StreamError> stream_download(SftpClient& sftp, std::string_view handle,
                                                     uint64_t size_at_open, const PieceSink& sink) {
  const ReadLane lane{&sftp, handle};
  return stream_download(std::span<const ReadLane>(&lane, 1), size_at_open, sink);
}

std::expected<uint64_t, StreamError> stream_download(std::span<const ReadLane> lanes, uint64_t size_at_open,
                                                     const PieceSink& sink) {
  struct Pending {
    size_t lane;
    uint32_t id;
    uint64_t offset;
    uint32_t length;
  };
  if (lanes.empty()) return failure(Step::kRemoteRead, "no channel to read from");
  uint32_t chunk = lanes.front().sftp->read_chunk();
  for (const ReadLane& l : lanes) chunk = std::min(chunk, l.sftp->read_chunk());
  const size_t window = std::max(transfer_window(chunk), lanes.size());
  size_t next_lane = 0;
  std::deque<Pending> in_flight;
  uint64_t next_offset = 0;  // of the next request
  uint64_t done = 0;         // bytes passed to the sink
  bool eof = false;
  // Replies are taken in request order, so pieces reach the sink in file
  // order. A short reply (the file shrank, or a server that returns less
  // than asked) makes the requests beyond it stale: they are collected and
  // dropped, and reading goes on from where the data ended.
  while (!eof || !in_flight.empty()) {
    while (!eof && in_flight.size() < window) {
      const uint64_t offset = next_offset;
      const ReadLane& lane = lanes[next_lane];
      auto id = lane.sftp->send(sftp::kRead, [&](sftp::Writer& w) { w.str(lane.handle).u64(offset).u32(chunk); });
      if (!id) return failure(Step::kRemoteRead, id.error().text);
      in_flight.push_back({next_lane, *id, offset, chunk});
      next_offset += chunk;
      next_lane = (next_lane + 1) % lanes.size();
    }
    const Pending p = in_flight.front();
    in_flight.pop_front();
    auto data = read_data(lanes[p.lane].sftp->await(p.id));
    if (p.offset != done || eof) {
      // Stale (after a short read or the end): only the channel's own
      // failures still count.
      if (!data && !data.error().status) return failure(Step::kRemoteRead, data.error().text);
      continue;
    }
    if (!data) return failure(Step::kRemoteRead, data.error().text);
    if (*data && (*data)->empty() && done < size_at_open) return failure(Step::kRemoteRead, texts::kEmptyReadBeforeEnd);
    if (!*data || (*data)->empty()) {
      eof = true;
      continue;
    }
    // More than asked for would put every later offset out of step (no reply
    // would ever match again): only what was asked for is taken.
    if ((*data)->size() > p.length) (*data)->resize(p.length);
    if (auto ok = sink(**data); !ok) return failure(Step::kLocalWrite, ok.error());
    done += (*data)->size();
    if ((*data)->size() < p.length) next_offset = done;  // requests beyond are stale
  }
  return done;
}

std::expected<uint64_t, StreamError> stream_upload(SftpClient& sftp, std::string_view handle,
                                                   const PieceSource& source) {
  const uint32_t chunk = std::max<uint32_t>(sftp.write_chunk(), 1);
  const size_t window = transfer_window(chunk);
  struct InFlight {
    uint32_t id;
    uint64_t offset;
  };
  std::deque<InFlight> in_flight;
  // The reply to the oldest write in flight: a refusal names the write.
  auto settle = [&](Step step) -> std::optional<StreamError> {
    const InFlight w = in_flight.front();
    in_flight.pop_front();
    auto ok = write_status(sftp.await(w.id));
    if (ok) return std::nullopt;
    if (!ok.error().status) return StreamError{step, ok.error().text};
    return StreamError{step, fmt::format(texts::kWriteRefusedAt, w.offset, ok.error().text)};
  };
  uint64_t offset = 0;
  for (;;) {
    // Replies are taken as they come, not only once the window is full: a
    // server that refuses a write (a full disk) ends the upload a round trip
    // after the write, not after the whole file has crossed the link.
    if (auto ok = sftp.take_arrived(); !ok) return failure(Step::kRemoteWrite, ok.error().text);
    while (!in_flight.empty() && (in_flight.size() >= window || sftp.answered(in_flight.front().id))) {
      if (auto e = settle(Step::kRemoteWrite)) return std::unexpected(std::move(*e));
    }
    auto piece = source(chunk);
    if (!piece) return failure(Step::kLocalRead, piece.error());
    if (piece->empty()) break;
    const uint64_t at = offset;
    auto id = sftp.send(sftp::kWrite, [&](sftp::Writer& w) { w.str(handle).u64(at).str(*piece); });
    if (!id) return failure(Step::kRemoteWrite, id.error().text);
    in_flight.push_back({*id, at});
    offset += piece->size();
  }
  // The flush: every write still unanswered must be answered with success.
  while (!in_flight.empty()) {
    if (auto e = settle(Step::kRemoteFlush)) return std::unexpected(std::move(*e));
  }
  return offset;
}

}  // namespace orvane::remote_fs
