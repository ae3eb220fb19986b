#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The real server started as a service manager starts it, on port 6660 and a second port:
a listening socket handed over with LISTEN_FDS and LISTEN_PID is served, and outlives the
server that served it (a connection made while none runs waits and is answered by the next);
variables meant for another process, or counting no socket, leave the server binding :6660;
a descriptor that is not one listening TCP socket is refused with a start-up error and exit 1;
READY=1 reaches the socket NOTIFY_SOCKET names (a path or an abstract address) once the port
accepts, and STOPPING=1 on SIGTERM.
Usage: service_manager_test.py BINARY"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1]
OWN_PORT = 6660
HANDED_PORT = 6661
failures = []


def expect(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def get(port, timeout=5.0):
    """The status of GET / on 127.0.0.1:PORT, or None when nothing answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: managed\r\nConnection: close\r\n\r\n")
            head = s.recv(64)
            return int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None
    except OSError:
        return None


def start(environment, descriptor=None, log=None):
    """The server with ENVIRONMENT added, DESCRIPTOR (if any) as its fd 3; LISTEN_PID, if given
    as "self", names the server's own process (the shell execs it, keeping its pid)."""
    env = {k: v for k, v in os.environ.items() if k not in ("LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "NOTIFY_SOCKET")}
    env.update({k: v for k, v in environment.items() if v != "self"})
    own_pid = environment.get("LISTEN_PID") == "self"
    script = 'LISTEN_PID=$$ exec "$0"' if own_pid else 'exec "$0"'

    def as_fd_3():
        if descriptor == 3:
            os.set_inheritable(3, True)
        else:
            os.dup2(descriptor, 3)
    return subprocess.Popen(["sh", "-c", script, binary], env=env, stdout=subprocess.DEVNULL, stderr=log,
                            close_fds=False, preexec_fn=as_fd_3 if descriptor is not None else None)


def wait_for(port, process, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def listening_tcp(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", port))
    s.listen(128)
    return s


# A handed-over socket is served, the server's own port is not bound, and the start-up line
# is the usual one.
handed = listening_tcp(HANDED_PORT)
with tempfile.TemporaryFile() as log:
    server = start({"LISTEN_PID": "self", "LISTEN_FDS": "1", "LISTEN_FDNAMES": "vostrane.socket"}, handed.fileno(), log)
    expect(wait_for(HANDED_PORT, server) and get(HANDED_PORT) == 200, "the handed-over socket is served")
    expect(get(OWN_PORT, timeout=1) is None, "with a socket handed over, :6660 is not bound")
    # A connection made while the server drains (an upload in flight keeps it draining), and
    # one made after it ended, wait in the queue of the socket this process still holds, and
    # the next server answers both.
    upload = socket.create_connection(("127.0.0.1", HANDED_PORT), timeout=10)
    upload.sendall(b"POST / HTTP/1.1\r\nHost: upload\r\nContent-Length: 10\r\n\r\n12345")
    time.sleep(0.2)
    server.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    during = socket.create_connection(("127.0.0.1", HANDED_PORT), timeout=5)
    try:
        upload.sendall(b"67890")
        answer = upload.recv(64)
    except OSError as e:
        answer = repr(e).encode()
    upload.close()
    expect(answer.startswith(b"HTTP/1.1 "), f"the upload in flight at SIGTERM is answered: {answer!r}")
    code = stop(server)
    after = socket.create_connection(("127.0.0.1", HANDED_PORT), timeout=5)
    expect(code == -signal.SIGTERM, f"the server ends by SIGTERM (status {code})")
    log.seek(0)
    text = log.read().decode()
    expect("Starting Server at :6660" in text, "the start-up line is the usual one")
    expect(text.count("\n") <= 1 and "LISTEN" not in text, f"nothing else is logged: {text!r}")
    second = start({"LISTEN_PID": "self", "LISTEN_FDS": "1"}, handed.fileno())
    for name, waiting in (("during the drain", during), ("after the server ended", after)):
        try:
            waiting.settimeout(10)
            waiting.sendall(b"GET / HTTP/1.1\r\nHost: queued\r\nConnection: close\r\n\r\n")
            answer = waiting.recv(64)
        except OSError as e:
            answer = repr(e).encode()
        waiting.close()
        expect(answer.startswith(b"HTTP/1.1 200 "), f"a connection made {name} is answered by the next server: {answer!r}")
    stop(second)

# Variables that are not for this server leave it binding :6660 as it always does.
for name, environment in (
        ("LISTEN_PID naming another process", {"LISTEN_PID": "1", "LISTEN_FDS": "1"}),
        ("LISTEN_FDS=0", {"LISTEN_PID": "self", "LISTEN_FDS": "0"}),
        ("LISTEN_FDS without LISTEN_PID", {"LISTEN_FDS": "1"}),
        ("LISTEN_FDNAMES alone", {"LISTEN_FDNAMES": "vostrane.socket"})):
    server = start(environment, handed.fileno())
    expect(wait_for(OWN_PORT, server) and get(OWN_PORT) == 200, f"{name}: the server binds :6660 and serves")
    stop(server)
handed.close()

# The same through systemd's own tool, which binds the socket and execs the server as the
# service manager does.
activate = "/usr/bin/systemd-socket-activate"
if os.path.exists(activate):
    server = subprocess.Popen([activate, "-l", str(HANDED_PORT), binary], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    expect(wait_for(HANDED_PORT, server) and get(HANDED_PORT) == 200, "systemd-socket-activate: its socket is served")
    expect(get(OWN_PORT, timeout=1) is None, "systemd-socket-activate: :6660 is not bound")
    stop(server)
else:
    print("not checked: systemd-socket-activate is not installed (apt-get install systemd)")


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def connected_not_listening():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


def unix_listening():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind("\0vostrane-service-manager-test-%d" % os.getpid())
    s.listen(1)
    return s


# What cannot be served is refused at start-up, with the reason, and exit status 1.
read_end, write_end = os.pipe()
for name, make, count, reason in (
        ("a pipe", lambda: None, "1", "LISTEN_FDS: descriptor 3 is not a socket"),
        ("a UDP socket", udp, "1", "LISTEN_FDS: descriptor 3 is not a stream socket"),
        ("a TCP socket that does not listen", connected_not_listening, "1", "LISTEN_FDS: descriptor 3 is not listening"),
        ("a unix socket", unix_listening, "1", "LISTEN_FDS: descriptor 3 is not an IPv4 or IPv6 socket"),
        ("two sockets", lambda: listening_tcp(HANDED_PORT), "2", "LISTEN_FDS: 2 sockets handed over; one is served"),
        ("a count that is not a number", lambda: listening_tcp(HANDED_PORT), "one", "LISTEN_FDS: not a count of descriptors")):
    s = make()
    with tempfile.TemporaryFile() as log:
        server = start({"LISTEN_PID": "self", "LISTEN_FDS": count}, s.fileno() if s else read_end, log)
        try:
            code = server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = stop(server)
        log.seek(0)
        text = log.read().decode()
    expect(code == 1, f"{name}: the server ends with status 1 ({code})")
    expect(reason in text, f"{name}: the log says {reason!r}: {text!r}")
    expect(get(OWN_PORT, timeout=1) is None, f"{name}: nothing was bound on :6660")
    if s:
        s.close()
os.close(read_end)
os.close(write_end)

# Readiness: the datagram comes once the port accepts, and STOPPING=1 when the drain begins.
with tempfile.TemporaryDirectory() as folder:
    os.chmod(folder, 0o755)
    for name, address in (("a path", os.path.join(folder, "notify")),
                          ("an abstract address", "@vostrane-notify-test-%d" % os.getpid())):
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind("\0" + address[1:] if address.startswith("@") else address)
        notify.settimeout(10)
        server = start({"NOTIFY_SOCKET": address})
        try:
            message = notify.recv(4096)
        except OSError as e:
            message = repr(e).encode()
        accepts = True
        try:
            socket.create_connection(("127.0.0.1", OWN_PORT), timeout=1).close()
        except OSError:
            accepts = False
        expect(message == b"READY=1", f"{name}: READY=1 is sent ({message!r})")
        expect(accepts, f"{name}: the port accepts as soon as READY=1 is read")
        expect(get(OWN_PORT) == 200, f"{name}: and serves")
        server.send_signal(signal.SIGTERM)
        try:
            message = notify.recv(4096)
        except OSError as e:
            message = repr(e).encode()
        expect(message == b"STOPPING=1", f"{name}: STOPPING=1 is sent on SIGTERM ({message!r})")
        expect(stop(server) == -signal.SIGTERM, f"{name}: the server ends by SIGTERM")
        notify.close()

# A notify socket that nobody listens on costs a log line, not the start.
with tempfile.TemporaryFile() as log:
    server = start({"NOTIFY_SOCKET": "@vostrane-nobody-%d" % os.getpid()}, log=log)
    expect(wait_for(OWN_PORT, server) and get(OWN_PORT) == 200, "an unanswered NOTIFY_SOCKET: the server serves")
    stop(server)
    log.seek(0)
    text = log.read().decode()
    expect("notify: @vostrane-nobody-" in text and "Connection refused" in text, f"and logs why: {text!r}")

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("the server speaks the service manager's protocols")
