#!/usr/bin/env python3
"""A scripted HTTP CONNECT proxy on loopback, for the installer's tests.

Every CONNECT is tunnelled to one upstream address (the API stand-in),
whatever host it names, except the one numbered by --fault, which gets the
answer a broken or hostile proxy gives:

  close   "HTTP/1.1 200 OK", then the connection is closed
  plain   "HTTP/1.1 200 OK", then a plain HTTP answer (another
          "HTTP/1.1 200 OK", with a JSON body) in place of TLS

The faulty reply to CONNECT is the very status line the API's success has,
so that only a client that tells the two apart fails the call.

The target of every CONNECT is appended to --log, one per line. Every loop
is bounded: sockets time out and the process ends after --lifetime seconds.
"""
import argparse
import os
import select
import socket
import threading
import time

IDLE_TIMEOUT = 90.0
MAX_HEAD = 65536
PLAIN_BODY = b'{"data":{"id":"agt-0001","linking_key":"","groups":["proxy"]},"message":"pong"}'

lock = threading.Lock()
count = [0]


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        if len(head) > MAX_HEAD:
            return None
        data = conn.recv(4096)
        if not data:
            return None
        head += data
    return head


def relay(a, b):
    """Copies both ways until either side closes or goes idle."""
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], IDLE_TIMEOUT)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def serve(conn, args):
    conn.settimeout(IDLE_TIMEOUT)
    upstream = None
    try:
        head = read_head(conn)
        if head is None:
            return
        parts = head.split(b"\r\n", 1)[0].split(b" ")
        if len(parts) != 3 or parts[0] != b"CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        with lock:
            count[0] += 1
            number = count[0]
            with open(args.log, "ab") as f:
                f.write(parts[1] + b"\n")
        if number == args.fault_at:
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
            if args.fault == "plain":
                conn.recv(65536)  # the TLS client hello, ignored
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                             % len(PLAIN_BODY) + PLAIN_BODY)
            return
        host, _, port = args.upstream.rpartition(":")
        upstream = socket.create_connection((host, int(port)), timeout=IDLE_TIMEOUT)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(conn, upstream)
    except OSError:
        pass
    finally:
        if upstream is not None:
            upstream.close()
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True, help="host:port every tunnel goes to")
    ap.add_argument("--fault", choices=("close", "plain"), default="close")
    ap.add_argument("--fault-at", type=int, default=0, help="the CONNECT (from 1) that gets the fault; 0: none")
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready-file", required=True, help="gets the listening port once ready")
    ap.add_argument("--lifetime", type=float, default=900.0)
    args = ap.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, args), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.ready_file)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
