"""The opening of a loopback chat-completions server that a bench runs in
a process of its own (`python3 -c PRELUDE + rest`): it listens on a free
port and prints it, reads the engine's PID from standard input, and
defines `sse`, `chunk`, `USAGE` and `HEAD` for the replies the rest
writes and `read_head` for the requests it reads."""

PRELUDE = r"""
import json, os, socket, sys, time

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
pid = int(sys.stdin.readline())

def sse(obj):
    return b"data: " + json.dumps(obj, separators=(",", ":")).encode() + b"\n\n"

def chunk(delta, finish=None, usage=None):
    c = {"id": "m", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": delta}]}
    if finish:
        c["choices"][0]["finish_reason"] = finish
    if usage:
        c["usage"] = usage
    return sse(c)

USAGE = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        b"Connection: close\r\n\r\n")

def read_head(conn, size=65536):
    # Reads up to the end of the request's head: what of the body came
    # with it, and the length the head gives the body.
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(size)
        if not data:
            raise SystemExit("client closed before its request")
        head += data
    head, body = head.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return body, length
"""
