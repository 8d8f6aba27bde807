#!/usr/bin/env python3
"""A hostile stand-in for Redis on 127.0.0.1:PORT, for the agent's tests.

    fake_redis.py PORT MODE

It answers PING with PONG in every mode (so a test knows it listens), and
everything else as MODE says:
  garbage   replies that are no RESP at all
  entries   a server that looks right but whose stream entries are wrong:
            wrong data sizes, bad IDs, unknown operations, missing fields,
            IDs out of order
  huge      replies that announce huge arrays and strings
  close     replies cut off in the middle, then the connection closed
It stops by itself after 60 s."""
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
MODE = sys.argv[2]
SHA = b"0123456789abcdef0123456789abcdef01234567"


def bulk(b):
    if b is None:
        return b"$-1\r\n"
    if isinstance(b, str):
        b = b.encode()
    return b"$%d\r\n%s\r\n" % (len(b), b)


def arr(items):
    out = b"*%d\r\n" % len(items)
    for i in items:
        out += i if isinstance(i, bytes) and i[:1] in (b"*", b"$", b":", b"+", b"-") else bulk(i)
    return out


def entry(eid, fields):
    return arr([bulk(eid), arr([bulk(f) for f in fields])])


def bad_entries(stream):
    good = lambda op, rid, data, n: ["o", op, "i", rid, "d", data, "n", str(n), "s", "00000000000000AA"]
    items = [
        entry("10-0", good("p", "1122334455667788", b"abc", 1)),               # 3 bytes, not 8
        entry("10-1", good("p", "zz22334455667788", b"12345678", 2)),          # ID not hex
        entry("10-2", good("x", "1122334455667788", b"12345678", 3)),          # unknown op
        entry("10-3", ["o", "p", "i", "1122334455667788", "n", "4"]),          # fields missing
        entry("10-4", good("d", "1122334455667788", b"12345678", 5)),          # delete with data
        entry("10-5", good("p", "1122334455667788", b"12345678", 6) + ["o", "p"]),  # repeated
        entry("10-6", good("p", "11223344556677", b"12345678", 7)),            # short ID
        entry("10-7", good("p", "1122334455667788", b"1234567890", 8)),        # 10 bytes
        entry("10-8", [b"o"]),                                                 # odd fields
    ]
    return arr([arr([bulk(stream), arr(items)])])


def read_command(f):
    line = f.readline()
    if not line:
        return None
    if not line.startswith(b"*"):
        return line.strip().split()
    n = int(line[1:])
    args = []
    for _ in range(n):
        ln = f.readline()
        size = int(ln[1:])
        args.append(f.read(size + 2)[:-2])
    return args


def serve(conn):
    f = conn.makefile("rb")
    sent_entries = False
    try:
        while True:
            cmd = read_command(f)
            if cmd is None:
                return
            name = cmd[0].upper() if cmd else b""
            if name == b"PING":
                conn.sendall(b"+PONG\r\n")
            elif MODE == "garbage":
                conn.sendall(b"!!! not resp \x00\xff\r\n")
            elif MODE == "huge":
                conn.sendall(b"*2147483647\r\n" if name != b"SCRIPT" else b"$4294967296\r\n")
            elif MODE == "close":
                conn.sendall(b"*3\r\n$16\r\n0123")
                conn.shutdown(socket.SHUT_RDWR)
                return
            elif name == b"AUTH":
                conn.sendall(b"+OK\r\n")
            elif name == b"SCRIPT":
                conn.sendall(bulk(SHA))
            elif name == b"EVALSHA":
                if cmd[3:4] and len(cmd) <= 8:  # the state of the fleet
                    conn.sendall(arr([bulk("EPOCH1"), bulk("0"), bulk("0-0")]))
                else:  # a publish
                    conn.sendall(arr([b":1\r\n", bulk("1-0"), b":1\r\n"]))
            elif name == b"SCAN":
                conn.sendall(arr([bulk("0"), arr([bulk("tavo:{f}:k:1122334455667788"),
                                                  bulk("not:ours")])]))
            elif name == b"MGET":
                conn.sendall(arr([bulk(b"p1")]))  # a value of the wrong size
            elif name == b"XREAD":
                stream = cmd[cmd.index(b"STREAMS") + 1]
                if not sent_entries:
                    sent_entries = True
                    conn.sendall(bad_entries(stream))
                else:
                    time.sleep(0.1)
                    # An entry ID that goes backwards: the reply is refused whole.
                    conn.sendall(arr([arr([bulk(stream), arr([entry("1-0", ["o", "p"])])])]))
            else:
                conn.sendall(b"-ERR unknown\r\n")
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    s.listen(16)
    s.settimeout(1)
    end = time.time() + 60
    while time.time() < end:
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(c,), daemon=True).start()


main()
