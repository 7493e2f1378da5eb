#!/usr/bin/python3
# A Wayland socket in front of the compositor's that holds what its clients send until a file
# exists: the compositor answers them late, as a busy one does, and then serves them as usual.
# Usage: wayland-hold.py LISTEN UPSTREAM RELEASE_FILE. Prints "listening" once clients can connect.
import array
import os
import socket
import sys
import threading
import time

listen_path, upstream_path, release_file = sys.argv[1:4]
MAX_FDS = 28


def released():
    while not os.path.exists(release_file):
        time.sleep(0.05)


def relay(source, target, hold):
    if hold:
        released()
    try:
        while True:
            fds = array.array("i")
            data, ancillary, _, _ = source.recvmsg(65536, socket.CMSG_SPACE(MAX_FDS * fds.itemsize))
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
            if not data:
                break
            # The descriptors go with the first bytes, as the client library expects them.
            sent = target.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fds)] if fds else [])
            if sent < len(data):
                target.sendall(data[sent:])
            for fd in fds:
                os.close(fd)
    except OSError:
        pass
    for end in (source, target):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
if os.path.exists(listen_path):
    os.unlink(listen_path)
server.bind(listen_path)
server.listen(16)
print("listening", flush=True)
while True:
    client, _ = server.accept()
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    upstream.connect(upstream_path)
    threading.Thread(target=relay, args=(client, upstream, True), daemon=True).start()
    threading.Thread(target=relay, args=(upstream, client, False), daemon=True).start()
