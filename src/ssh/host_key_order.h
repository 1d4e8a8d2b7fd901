#pragma once
// The host key algorithms both SSH stacks ask a server for, best first.
//
// A server shows the key of the first algorithm in the client's list that it
// has a key for, and a host that ~/.ssh/known_hosts does not list yet is
// recorded with that key. This is the order OpenSSH's client uses for such a
// host (apart from certificates and security keys, which neither stack
// takes), so a first contact of either stack, in this process or another,
// and one of OpenSSH's at the same moment all settle on the same key: none
// of them finds the host recorded with a key of another type by the other
// and refuses it as changed. A listed host is asked for its listed types
// first, then in this order.
namespace orvane::ssh {

inline constexpr char kHostKeyAlgorithms[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

}  // namespace orvane::ssh
