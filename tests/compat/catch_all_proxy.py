#!/usr/bin/env python3
"""Stands in for every host but the gateway while the real agents run: an HTTP proxy on loopback that
accepts any CONNECT, answers TLS for the named host with a certificate from a throw-away CA, and
records each request (target, method, path, headers, body) as a line of JSON. Nothing is forwarded:
every request is answered 503. A CONNECT whose TLS fails (an agent that does not trust the CA) is still
recorded, so no agent can talk to another host unseen.

    catch_all_proxy.py DIR     writes DIR/ca.pem, DIR/port and DIR/requests.jsonl
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading

work = sys.argv[1]
ca_key, ca_pem = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
log_path = os.path.join(work, "requests.jsonl")
log_lock = threading.Lock()
contexts = {}
contexts_lock = threading.Lock()


def openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], input=stdin, check=True, capture_output=True)


def record(entry):
    with log_lock, open(log_path, "a", encoding="utf-8") as log:
        log.write(json.dumps(entry, ensure_ascii=False) + "\n")


def context_for(host):
    """A server context whose certificate names `host`, signed by the throw-away CA (made once a host)."""
    with contexts_lock:
        if host in contexts:
            return contexts[host]
        stem = os.path.join(work, "host-" + "".join(c if c.isalnum() or c in ".-" else "_" for c in host))
        san = ("IP:" if host.replace(".", "").isdigit() or ":" in host else "DNS:") + host
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + host[:64],
                "-addext", "subjectAltName=" + san)
        openssl("x509", "-req", "-in", stem + ".csr", "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "2", "-copy_extensions", "copy", "-out", stem + ".pem")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(stem + ".pem", stem + ".key")
        context.set_alpn_protocols(["http/1.1"])
        contexts[host] = context
        return context


def read_head(stream):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = stream.recv(65536)
        if not chunk:
            return None, b""
        head += chunk
    head, rest = head.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def read_body(stream, headers, rest):
    length = headers.get("content-length")
    if length is not None:
        need = int(length)
        while len(rest) < need:
            chunk = stream.recv(65536)
            if not chunk:
                break
            rest += chunk
        return rest[:need]
    if "chunked" in headers.get("transfer-encoding", "").lower():
        body = b""
        while True:
            while b"\r\n" not in rest:
                chunk = stream.recv(65536)
                if not chunk:
                    return body
                rest += chunk
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                chunk = stream.recv(65536)
                if not chunk:
                    return body + rest
                rest += chunk
            body, rest = body + rest[:size], rest[size + 2:]
            if size == 0:
                return body
    return b""


def serve_requests(stream, target, scheme, first=None):
    """Records each request on `stream` and answers 503, until the peer closes."""
    pending = first
    while True:
        if pending is None:
            head, rest = read_head(stream)
        else:
            head, rest = pending
            pending = None
        if head is None:
            return
        lines = head.split("\r\n")
        method, path = (lines[0].split(" ") + ["", ""])[:2]
        pairs = [line.split(":", 1) for line in lines[1:] if ":" in line]
        headers = {name.strip().lower(): value.strip() for name, value in pairs}
        body = read_body(stream, headers, rest)
        record({"target": target, "scheme": scheme, "method": method, "path": path,
                "headers": [[name.strip(), value.strip()] for name, value in pairs],
                "body": body[:262144].decode("utf-8", "replace")})
        stream.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                       b"Content-Length: 17\r\nConnection: keep-alive\r\n\r\nnot on this host\n")


def handle(client):
    try:
        head, rest = read_head(client)
        if head is None:
            return
        method, target = (head.split("\r\n")[0].split(" ") + ["", ""])[:2]
        if method.upper() != "CONNECT":
            # A plain-HTTP request through the proxy names its host in the URL.
            serve_requests(client, target.split("/")[2] if "://" in target else target, "http", (head, rest))
            return
        record({"connect": target})
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        host = target.rsplit(":", 1)[0].strip("[]")
        try:
            stream = context_for(host).wrap_socket(client, server_side=True)
        except (ssl.SSLError, OSError) as error:
            record({"connect": target, "tls": "failed: " + str(error)[:200]})
            return
        serve_requests(stream, target, "https")
    except (OSError, ValueError):
        pass
    finally:
        client.close()


def main():
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=compat throw-away CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    open(log_path, "a").close()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    with open(os.path.join(work, "port.tmp"), "w") as port:
        port.write(str(server.getsockname()[1]))
    os.rename(os.path.join(work, "port.tmp"), os.path.join(work, "port"))
    while True:
        client, _ = server.accept()
        threading.Thread(target=handle, args=(client,), daemon=True).start()


main()
