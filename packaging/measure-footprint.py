#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Measures the memory the server holds, for sizing the unit's MemoryHigh= and MemoryMax=:

    prlimit --nofile=20000:20000 packaging/measure-footprint.py BINARY [CONNECTIONS [HEAD-BYTES]]

starts BINARY on port 6660 (the port must be free), reads its resident size idle, then with
CONNECTIONS connections open (default 5000) that have each sent HEAD-BYTES of an unfinished
request head (default 60000, just under the 64 KiB limit), and again once they are closed.
"""
import socket
import subprocess
import sys
import time


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    head_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 60000
    server = subprocess.Popen([binary], stderr=subprocess.DEVNULL, cwd="/")
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 6660), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        idle = resident_kib(server.pid)
        head = b"GET / HTTP/1.1\r\nHost: footprint\r\nX-Pad: " + b"a" * head_bytes
        clients = [socket.create_connection(("127.0.0.1", 6660)) for _ in range(count)]
        for client in clients:
            client.sendall(head)
        time.sleep(2)
        loaded = resident_kib(server.pid)
        for client in clients:
            client.close()
        time.sleep(3)
        after = resident_kib(server.pid)
    finally:
        server.terminate()
        server.wait(timeout=15)
    print(f"idle: {idle} KiB resident")
    print(f"{count} connections with {head_bytes} bytes of request head each: {loaded} KiB, "
          f"{(loaded - idle) / count:.2f} KiB a connection")
    print(f"after they closed: {after} KiB")


if __name__ == "__main__":
    main()
