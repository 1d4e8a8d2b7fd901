#pragma once
// First contact with a host, decided once for the whole process.
//
// A connection to a host that ~/.ssh/known_hosts does not list yet has no
// recorded key type to ask for, so it takes whichever of the server's keys
// the key exchange settles on, and records it. Two such connections at once
// that asked in different orders would each settle on a key of their own,
// and whichever came to record its key second would find the host listed
// with another key: a changed key, refused. Both stacks ask in one order,
// OpenSSH's (ssh/host_key_order.h), which settles that for every client that
// keeps to it, in any process. Within this process the connections do not
// even depend on that: the first connection to an unlisted host holds the
// host from before its key exchange until its key is recorded (or its
// attempt has failed); every other connection to that host waits, then reads
// the file again, asks for the recorded key type first and compares with the
// recorded key. Hosts the file lists never wait: their key type is already
// decided.
//
// A waiting connection is bounded twice: a stop ends its wait at once, and
// after its own bound it goes on alone, so that a first contact that hangs
// on a dead link holds nobody else for longer than that. (Should the hung one
// then come back with another key type, it is the one refused.)
//
// Within this process only: another program that records the same host at
// the same moment is not waited for (a hold across processes would have to
// span a key exchange on a file lock, and a client that does not take the
// lock, OpenSSH's, would not wait for it anyway). The common order is what
// keeps such a program and us from recording different keys; the entry is
// appended under a file lock, after reading the file again, so that the
// second to record finds the first's entry and compares with it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvane::ssh {

// A connection's turn at a host's key exchange. Move-only. While one that
// holds the host lives (and release() has not been called), other
// connections to the host wait in await_first_contact.
class FirstContactTurn {
 public:
  FirstContactTurn() = default;  // holds nothing
  FirstContactTurn(FirstContactTurn&& other) noexcept;
  FirstContactTurn& operator=(FirstContactTurn&& other) noexcept;
  FirstContactTurn(const FirstContactTurn&) = delete;
  FirstContactTurn& operator=(const FirstContactTurn&) = delete;
  ~FirstContactTurn() { release(); }

  // True when this connection makes the host's first contact.
  bool holds() const { return !host_name_.empty(); }

  // Lets the waiting connections go on: once the host key has been checked
  // (and so recorded) or the attempt has failed. Idempotent; any thread.
  void release();

 private:
  friend std::optional<FirstContactTurn> await_first_contact(std::string_view, uint16_t, std::chrono::milliseconds,
                                                             std::stop_token);
  explicit FirstContactTurn(std::string host_name) : host_name_(std::move(host_name)) {}

  std::string host_name_;  // known_host_name of the host held; empty: none
};

// Returns once this connection may choose and judge the host key of
// host:port; call it before the key exchange, and hold the turn until the
// key has been checked. At once when ~/.ssh/known_hosts lists the host (the
// turn holds nothing) or when no other connection is making first contact
// with it (the turn holds the host). Otherwise once that connection has
// released the host (then as above), or after `bound` (the turn holds
// nothing: this connection goes on alone). nullopt when `stop` is requested
// before then. Blocks the calling thread; any thread.
std::optional<FirstContactTurn> await_first_contact(std::string_view host, uint16_t port,
                                                    std::chrono::milliseconds bound, std::stop_token stop);

}  // namespace orvane::ssh
