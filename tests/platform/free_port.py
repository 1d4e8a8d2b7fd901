"""A TCP port on 127.0.0.1 for a server that another process starts later
(the Python side of tests/support/free_port.h).

A port the kernel hands out for bind(0) comes from its range of ephemeral
ports, the same range every outgoing loopback connection of the tests running
beside draws its source port from (each SSH login, each HTTP request): such a
connection can take the port in the moment between its release here and the
other process's bind ("Address already in use"). The port is therefore taken
below that range, where the kernel never picks a source port by itself.
"""
import random
import socket

RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"
# Ports this process has already handed out: two servers of one test never
# get the same one, even while neither has bound it yet.
_handed_out = set()


def ephemeral_range(path=RANGE_FILE):
    """(low, high) of the kernel's ephemeral ports; Linux's default when the
    file cannot be read."""
    try:
        with open(path, encoding="ascii") as f:
            low, high = (int(v) for v in f.read().split()[:2])
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def bind_and_release(port):
    """Binds 127.0.0.1:`port` (0: the kernel chooses) and closes it again; the
    port that was bound, or 0 when it was taken."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return 0
        return s.getsockname()[1]


def free_port(range_file=RANGE_FILE):
    """A port that was free a moment ago, from the lower half below the
    ephemeral range; the kernel's own choice when that finds none (a range
    that starts too low to leave room)."""
    low, _ = ephemeral_range(range_file)
    if low > 4096:
        for _ in range(200):
            port = random.randrange(low // 2, low)
            if port not in _handed_out and bind_and_release(port):
                _handed_out.add(port)
                return port
    port = bind_and_release(0)
    _handed_out.add(port)
    return port
