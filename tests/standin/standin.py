#!/usr/bin/env python3
"""Stand-in for the installation API (HTTPS, HTTP/1.1 keep-alive) and the log
collector (TCP), on loopback, for the installer's tests and demo.

The API records every request (method, target, headers in order, body bytes)
and answers from a per-test script, falling back to the happy path of every
call. A plain-HTTP control port on loopback scripts and inspects it:

  POST /reset              forget requests, rules and counters
  POST /script             JSON list of rules (appended); see Rule below
  GET  /requests           JSON list of recorded requests
  GET  /stats              {"connections": n, "handshakes": n, "collector": {...}}

Every loop here is bounded: connections time out, delays are capped.
"""
import argparse
import base64
import gzip
import json
import os
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_DELAY = 120.0
IDLE_TIMEOUT = 90.0

lock = threading.Lock()
state = {
    "requests": [],
    "rules": [],
    "connections": 0,
    "handshakes": 0,
    "collector_connections": 0,
    "collector_bytes": 0,
    "agents": {},
    "next_id": 1,
}


def reset():
    with lock:
        state.update(requests=[], rules=[], connections=0, handshakes=0,
                     collector_connections=0, collector_bytes=0, agents={}, next_id=1)


def match_rule(method, target):
    """Rule fields: method, path (exact target), prefix (target prefix), times
    (default 1; 0 = always), status (raw status text, e.g. "200 Ok"), body
    (text), body_b64, headers ([[name, value]]), gzip (bool), delay (seconds),
    no_answer (seconds to hold the connection silent), close_mid_body (bool),
    reset (bool: the connection is reset, not closed, once the request is
    read), location (adds a Location header), happy (answer as the happy
    path does), pad ({"kind", "bytes"}: the happy answer padded, see
    pad_body), chunked (bool: sent in chunks, no Content-Length), close
    (bool: "Connection: close", and the connection closed after the answer),
    content_length (the Content-Length sent, whatever the body's size), hold
    (seconds the connection stays open and silent after the answer)."""
    with lock:
        for rule in state["rules"]:
            if rule.get("method") and rule["method"] != method:
                continue
            if "path" in rule and rule["path"] != target:
                continue
            if "prefix" in rule and not target.startswith(rule["prefix"]):
                continue
            times = rule.get("times", 1)
            if times == 0:
                return rule
            if rule.get("_used", 0) < times:
                rule["_used"] = rule.get("_used", 0) + 1
                return rule
    return None


def agent_record(agent_id):
    agent = state["agents"].get(agent_id)
    if agent is None:
        return None
    return {"data": agent}


def happy_path(method, target, body):
    """Answers each installation API call the way the real service does."""
    path, _, query = target.partition("?")
    if method == "GET" and path == "/ping":
        return "200 OK", b'{"status":"ok"}'
    if method == "POST" and path == "/v1/agents":
        try:
            payload = json.loads(body or b"{}")
        except ValueError:
            return "400 Bad Request", b'{"error":"bad json"}'
        with lock:
            number = state["next_id"]
            state["next_id"] += 1
            agent_id = "agt-%04d" % number
            name = str(payload.get("friendly_name") or "agent").replace(" ", "_")
            key_line = "%03d %s any %s" % (number, name, secrets.token_hex(32))
            state["agents"][agent_id] = {
                "id": agent_id,
                "status": "Pending",
                "threat_response_enabled": bool(payload.get("threat_response")),
                "linking_key": base64.b64encode(key_line.encode()).decode(),
                "created_at": "2026-12-15T10:00:00Z",
                "updated_at": "2026-12-15T10:00:00Z",
                "groups": [],
            }
        return "200 OK", json.dumps({"data": {"id": agent_id},
                                      "meta": {"location": "/v1/agents/" + agent_id}}).encode()
    if path.startswith("/v1/agents/"):
        rest = path[len("/v1/agents/"):]
        with lock:
            if method == "GET" and query == "linking_key=true" and rest in state["agents"]:
                return "200 OK", json.dumps(agent_record(rest)).encode()
            if method == "POST" and rest.endswith("/groups") and rest[:-7] in state["agents"]:
                groups = json.loads(body or b"{}").get("groups", [])
                state["agents"][rest[:-7]]["groups"] = groups
                return "200 OK", b""
            if method == "PATCH" and rest in state["agents"]:
                status = json.loads(body or b"{}").get("status", "")
                state["agents"][rest]["status"] = status
                return "200 OK", json.dumps(agent_record(rest)).encode()
    return "404 Not Found", b'{"error":"not found"}'


CHUNK = 65536


def pad_body(payload, padding):
    """The happy path's JSON object with about padding["bytes"] bytes of values
    no client reads, of one kind: "array" (one array of many small numbers),
    "members" (many unknown members), "deep" (arrays nested 9,000 deep, many
    of them) or "string" (one long string)."""
    size = int(padding["bytes"])
    kind = padding["kind"]
    if kind == "array":
        pad = b',"pad":[' + b"0," * (size // 2) + b"0]"
    elif kind == "members":
        pad = b"".join(b',"m%07d":0' % i for i in range(size // 13))
    elif kind == "deep":
        one = b"[" * 9000 + b"]" * 9000
        pad = b',"pad":[' + b",".join([one] * max(1, size // (len(one) + 1))) + b"]"
    elif kind == "string":
        pad = b',"pad":"' + b"x" * size + b'"'
    else:
        raise ValueError("unknown padding " + kind)
    return payload[:-1] + pad + b"}"


def read_line(f):
    line = f.readline(65537)
    if not line:
        return None
    return line


def serve_api_connection(raw, context):
    with lock:
        state["connections"] += 1
    raw.settimeout(IDLE_TIMEOUT)
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    with lock:
        state["handshakes"] += 1
    f = conn.makefile("rb")
    try:
        while True:
            request_line = read_line(f)
            if request_line is None:
                return
            parts = request_line.decode("latin-1").rstrip("\r\n").split(" ")
            if len(parts) != 3:
                return
            method, target, version = parts
            headers = []
            while True:
                line = read_line(f)
                if line is None:
                    return
                text = line.decode("latin-1").rstrip("\r\n")
                if text == "":
                    break
                name, _, value = text.partition(":")
                headers.append([name, value.strip()])
            length = 0
            for name, value in headers:
                if name.lower() == "content-length":
                    length = int(value)
            body = f.read(length) if length else b""
            with lock:
                state["requests"].append({
                    "method": method, "target": target, "version": version,
                    "headers": headers, "body_b64": base64.b64encode(body).decode(),
                    "body": body.decode("utf-8", "replace"),
                })
            rule = match_rule(method, target)
            if rule is None or rule.get("happy"):
                status, payload = happy_path(method, target, body)
                rule = rule or {}
                if rule.get("pad"):
                    payload = pad_body(payload, rule["pad"])
            else:
                status = rule.get("status", "200 OK")
                if "body_b64" in rule:
                    payload = base64.b64decode(rule["body_b64"])
                else:
                    payload = rule.get("body", "").encode()
            if rule.get("reset"):
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if rule.get("no_answer"):
                time.sleep(min(float(rule["no_answer"]), MAX_DELAY))
                return
            if rule.get("delay"):
                time.sleep(min(float(rule["delay"]), MAX_DELAY))
            extra = list(rule.get("headers", []))
            if rule.get("location"):
                extra.append(["Location", rule["location"]])
            if rule.get("close"):
                extra.append(["Connection", "close"])
            if rule.get("gzip"):
                payload = gzip.compress(payload)
                extra.append(["Content-Encoding", "gzip"])
            head = "HTTP/1.1 %s\r\n" % status
            for name, value in extra:
                head += "%s: %s\r\n" % (name, value)
            if rule.get("chunked"):
                head += "Transfer-Encoding: chunked\r\n\r\n"
                conn.sendall(head.encode("latin-1"))
                for start in range(0, len(payload), CHUNK):
                    piece = payload[start:start + CHUNK]
                    conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                conn.sendall(b"0\r\n\r\n")
                continue
            head += "Content-Length: %d\r\n\r\n" % rule.get("content_length", len(payload))
            if rule.get("close_mid_body"):
                conn.sendall(head.encode("latin-1") + payload[: len(payload) // 2])
                return
            conn.sendall(head.encode("latin-1") + payload)
            if rule.get("hold"):
                time.sleep(min(float(rule["hold"]), MAX_DELAY))
                return
            if rule.get("close"):
                return
    except (OSError, ValueError, ssl.SSLError):
        return
    finally:
        try:
            conn.close()
        except OSError:
            pass


def serve_collector_connection(conn):
    with lock:
        state["collector_connections"] += 1
    conn.settimeout(IDLE_TIMEOUT)
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            with lock:
                state["collector_bytes"] += len(data)
    except OSError:
        pass
    finally:
        conn.close()


def accept_loop(listener, handler, *args):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,) + args, daemon=True).start()


def listen(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    return s


class Control(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            if self.path == "/requests":
                return self.reply(state["requests"])
            if self.path == "/stats":
                return self.reply({"connections": state["connections"], "handshakes": state["handshakes"],
                                   "collector": {"connections": state["collector_connections"],
                                                 "bytes": state["collector_bytes"]},
                                   "agents": state["agents"]})
        self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path == "/reset":
            reset()
            return self.reply({})
        if self.path == "/script":
            rules = json.loads(body or b"[]")
            with lock:
                state["rules"].extend(rules)
            return self.reply({})
        self.send_error(404)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--api-port", type=int, default=0)
    ap.add_argument("--collector-port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--lifetime", type=float, default=3600.0,
                    help="seconds after which the stand-in exits by itself")
    args = ap.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])

    api = listen(args.host, args.api_port)
    collector = listen(args.host, args.collector_port)
    ThreadingHTTPServer.address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    control = ThreadingHTTPServer((args.host, args.control_port), Control)
    threading.Thread(target=accept_loop, args=(api, serve_api_connection, context), daemon=True).start()
    threading.Thread(target=accept_loop, args=(collector, serve_collector_connection), daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()

    ready = {"api_port": api.getsockname()[1], "collector_port": collector.getsockname()[1],
             "control_port": control.server_address[1], "pid": os.getpid()}
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.rename(tmp, args.ready_file)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    sys.exit(main())
