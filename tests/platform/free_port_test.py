#!/usr/bin/env python3
"""free_port.py, the ports the Python tests hand to other processes (the
WebDriver, the remote service, the program's tunnel).

    free_port_test.py

- the port lies below the kernel's range of ephemeral ports, where no
  outgoing connection of the tests running beside takes it as its source
  port, and another process can bind it;
- no two ports of one process are the same;
- a range file that starts too low, or cannot be read, still gives a port.
"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the helper is imported from the source tree
import free_port  # noqa: E402

BIND = ("import socket, sys; s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); "
        "s.listen(); print('bound')")


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)


def range_file(folder, name, text):
    path = os.path.join(folder, name)
    if text is not None:
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
    return path


def main():
    real_low, _ = free_port.ephemeral_range()
    with tempfile.TemporaryDirectory() as folder:
        cases = [
            # name, range file, the lowest and highest port it may give
            ("this machine's range", free_port.RANGE_FILE, real_low // 2, real_low - 1),
            ("a range from 40000", range_file(folder, "high", "40000\t60999\n"), 20000, 39999),
            ("a file that cannot be read: Linux's default range", range_file(folder, "missing", None), 16384, 32767),
            # Nothing below such a range leaves room: the kernel's choice.
            ("a range from 1024", range_file(folder, "low", "1024 65535\n"), 1, 65535),
        ]
        for name, path, lowest, highest in cases:
            ports = [free_port.free_port(path) for _ in range(20)]
            for port in ports:
                if not lowest <= port <= highest:
                    fail(f"{name}: port {port} outside {lowest}..{highest}")
            if len(set(ports)) != len(ports):
                fail(f"{name}: a port was handed out twice: {sorted(ports)}")

    # Another process binds the port it is handed.
    port = free_port.free_port()
    bound = subprocess.run([sys.executable, "-c", BIND, str(port)], capture_output=True, text=True, timeout=60)
    if bound.stdout.strip() != "bound":
        fail(f"another process could not bind port {port}: {bound.stderr.strip()}")
    print("free_port test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
