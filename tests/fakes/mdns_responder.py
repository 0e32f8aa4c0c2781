#!/usr/bin/env python3
"""A fake mDNS responder for browser tests, run inside a test's network namespace.

It answers queries on 224.0.0.251:5353 for the services its JSON configuration lists,
by multicast to a querier on port 5353 and by unicast (id and question repeated) to a
one-shot querier on any other port. Quirks in the configuration make it send what real
networks sometimes carry: compressed names, answers only among the additional records,
damaged packets, goodbyes, floods of records nobody asked for.

Configuration:
  {"ip": "10.79.0.2",
   "services": [{"instance": "Kitchen", "type": "_musc._tcp.local.", "host": "k1.local.",
                 "port": 11000, "addresses": ["10.79.0.2"], "txt": ["a=b"],
                 "minimal": false, "goodbye_after": null}],
   "compress": false, "additional_only": false,
   "before": ["loop", "truncated", "flood"], "flood": 2000}
"minimal": the PTR answer comes alone; SRV, TXT and addresses only when asked for.
"goodbye_after": seconds after the first answer, the service says goodbye (TTL 0).
"before": damaged or unrelated packets sent ahead of every answer.
"unicast_ttl": the lifetime of answers to one-shot queries (10 s by default).
"source": {"ip": ..., "port": ...}: answers leave from that address and port instead.
"delay": seconds to wait before answering a query.
"per_packet": how many services one answer carries at most (20 by default); more
are sent in further packets.
Prints "ready" once listening; logs each query it answers to stderr.
"""
import json
import socket
import struct
import sys
import threading
import time
import ipaddress

GROUP = "224.0.0.251"
PORT = 5353
PTR, TXT, SRV, A, AAAA, ANY = 12, 16, 33, 1, 28, 255


def labels(name):
    out, cur, i = [], b"", 0
    raw = name.encode()
    while i < len(raw):
        c = raw[i:i + 1]
        if c == b"\\" and i + 1 < len(raw):
            cur += raw[i + 1:i + 2]
            i += 2
            continue
        if c == b".":
            out.append(cur)
            cur = b""
        else:
            cur += c
        i += 1
    if cur:
        out.append(cur)
    return out


def key(name):
    return b".".join(l.lower() for l in labels(name))


class Writer:
    def __init__(self, compress):
        self.buf = bytearray()
        self.compress = compress
        self.names = {}  # suffix (tuple of lower-case labels) -> offset

    def name(self, name):
        ls = labels(name) if isinstance(name, str) else name
        for i in range(len(ls)):
            suffix = tuple(l.lower() for l in ls[i:])
            if self.compress and suffix in self.names:
                self.buf += struct.pack("!H", 0xC000 | self.names[suffix])
                return
            if len(self.buf) < 0x3FFF:
                self.names.setdefault(suffix, len(self.buf))
            self.buf += bytes([len(ls[i])]) + ls[i]
        self.buf += b"\0"

    def record(self, name, rtype, ttl, data_fn, flush=False):
        self.name(name)
        self.buf += struct.pack("!HHI", rtype, 0x8001 if flush else 1, ttl)
        at = len(self.buf)
        self.buf += b"\0\0"
        data_fn()
        struct.pack_into("!H", self.buf, at, len(self.buf) - at - 2)


def service_name(s):
    return s["instance"].replace("\\", "\\\\").replace(".", "\\.") + "." + s["type"]


def write_records(w, s, kinds, ttl):
    """Writes the records named by kinds; returns how many. A service whose "txt" is
    null has no TXT record at all."""
    name = service_name(s)
    n = 0
    if "ptr" in kinds:
        w.record(s["type"], PTR, ttl, lambda: w.name(name))
        n += 1
    if "srv" in kinds:
        def srv():
            w.buf += struct.pack("!HHH", 0, 0, s.get("port", 0))
            w.name(s["host"])
        w.record(name, SRV, min(ttl, 120), srv, flush=True)
        n += 1
    if "txt" in kinds and s.get("txt", []) is not None:
        def txt():
            for t in s.get("txt", []):
                b = t.encode()
                w.buf += bytes([len(b)]) + b
        w.record(name, TXT, ttl, txt, flush=True)
        n += 1
    if "addr" in kinds:
        for a in s.get("addresses", []):
            ip = ipaddress.ip_address(a)
            w.record(s["host"], AAAA if ip.version == 6 else A, min(ttl, 120),
                     lambda ip=ip: w.buf.extend(ip.packed), flush=True)
            n += 1
    return n


def response(cfg, entries, qid=0, questions=b"", qcount=0, ttl=4500):
    """entries: list of (service, kinds, section) with section 0 answer, 2 additional."""
    w = Writer(cfg.get("compress", False))
    w.buf += struct.pack("!HHHHHH", qid, 0x8400, qcount, 0, 0, 0)
    w.buf += questions
    counts = [0, 0, 0]
    for section in (0, 2):
        for s, kinds, sec in entries:
            if sec != section:
                continue
            counts[section] += write_records(w, s, kinds, ttl)
    if cfg.get("additional_only"):
        counts = [0, 0, counts[0] + counts[2]]
    struct.pack_into("!HHH", w.buf, 6, counts[0], counts[1], counts[2])
    return bytes(w.buf)


def damaged(kind, cfg):
    if kind == "loop":
        # A PTR for our type whose owner name points at itself, then a service that must
        # never be believed since it sits behind the fault.
        w = Writer(False)
        w.buf += struct.pack("!HHHHHH", 0, 0x8400, 0, 2, 0, 0)
        here = len(w.buf)
        w.buf += struct.pack("!H", 0xC000 | here)
        w.buf += struct.pack("!HHIH", PTR, 1, 4500, 0)
        ghost = {"instance": "Ghost", "type": cfg["services"][0]["type"],
                 "host": "ghost.local.", "port": 1, "addresses": [cfg["ip"]]}
        write_records(w, ghost, ["ptr"], 4500)
        return [bytes(w.buf)]
    if kind == "truncated":
        cut = {"instance": "Cut", "type": cfg["services"][0]["type"], "host": "cut.local.",
               "port": 4242, "addresses": [cfg["ip"]], "txt": ["x=y"]}
        w = Writer(False)
        w.buf += struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 3)
        write_records(w, cut, ["ptr", "srv", "txt", "addr"], 4500)
        # Stop inside the SRV record: its port and target never arrive whole.
        probe = Writer(False)
        probe.buf += b"\0" * 12
        write_records(probe, cut, ["ptr"], 4500)
        return [bytes(w.buf[:len(probe.buf) + 20])]
    if kind == "flood":
        out = []
        n = cfg.get("flood", 2000)
        per = 40
        for start in range(0, n, per):
            w = Writer(False)
            w.buf += struct.pack("!HHHHHH", 0, 0x8400, 0, 0, 0, 0)
            k = 0
            for i in range(start, min(n, start + per)):
                s = {"instance": "printer%d" % i, "type": "_ipp._tcp.local.",
                     "host": "printer%d.local." % i, "port": 631, "addresses": ["10.1.2.3"]}
                write_records(w, s, ["ptr", "srv", "addr"], 4500)
                k += 3
            struct.pack_into("!H", w.buf, 6, k)
            out.append(bytes(w.buf))
        return out
    raise SystemExit("unknown quirk " + kind)


def read_name(data, pos):
    """The name at pos, following compression pointers (as queriers with several
    questions send them); the labels and where the name ends in place."""
    ls, end, hops = [], None, 0
    while True:
        n = data[pos]
        if n & 0xC0 == 0xC0:
            hops += 1
            if hops > 32:
                raise ValueError("pointer loop")
            if end is None:
                end = pos + 2
            pos = ((n & 0x3F) << 8) | data[pos + 1]
            continue
        pos += 1
        if n == 0:
            break
        ls.append(data[pos:pos + n].lower())
        pos += n
    return ls, (end if end is not None else pos)


def parse_questions(data):
    """The questions of a query as (name key, type, raw bytes of the question section)."""
    qd = struct.unpack_from("!H", data, 4)[0]
    pos, out = 12, []
    for _ in range(qd):
        ls, pos = read_name(data, pos)
        qtype = struct.unpack_from("!H", data, pos)[0]
        pos += 4
        out.append((b".".join(ls), qtype))
    return out, data[12:pos], qd


def main():
    cfg = json.load(open(sys.argv[1]))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(GROUP) + socket.inet_aton(cfg["ip"]))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(cfg["ip"]))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    out = sock
    if cfg.get("source"):
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        out.bind((cfg["source"]["ip"], cfg["source"]["port"]))
        out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(cfg["ip"]))
        out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    services = cfg["services"]
    goodbyes = set()
    lock = threading.Lock()
    print("ready", flush=True)

    def goodbye(s):
        time.sleep(s["goodbye_after"])
        with lock:
            goodbyes.add(service_name(s))
        out.sendto(response(cfg, [(s, ["ptr"], 0)], ttl=0), (GROUP, PORT))
        print("goodbye " + s["instance"], file=sys.stderr, flush=True)

    while True:
        data, (addr, port) = sock.recvfrom(9000)
        if len(data) < 12 or struct.unpack_from("!H", data, 2)[0] & 0x8000:
            continue
        try:
            questions, raw, qd = parse_questions(data)
        except (ValueError, IndexError):
            continue
        entries = []
        for qname, qtype in questions:
            for s in services:
                with lock:
                    if service_name(s) in goodbyes:
                        continue
                inst = key(service_name(s))
                if qtype in (PTR, ANY) and qname == key(s["type"]):
                    if s.get("minimal"):
                        entries.append((s, ["ptr"], 0))
                    else:
                        entries.append((s, ["ptr"], 0))
                        entries.append((s, ["srv", "txt", "addr"], 2))
                    if s.get("goodbye_after") is not None and not s.get("_timer"):
                        s["_timer"] = True
                        threading.Thread(target=goodbye, args=(s,), daemon=True).start()
                elif qname == inst and qtype in (SRV, TXT, ANY):
                    entries.append((s, ["srv"] if qtype == SRV else
                                    ["txt"] if qtype == TXT else ["srv", "txt"], 0))
                    if qtype == SRV:
                        entries.append((s, ["addr"], 2))
                elif qname == key(s["host"]) and qtype in (A, AAAA, ANY):
                    fam = [a for a in s.get("addresses", [])
                           if qtype == ANY or (":" in a) == (qtype == AAAA)]
                    if fam:
                        entries.append((dict(s, addresses=fam), ["addr"], 0))
        if not entries:
            continue
        legacy = port != PORT
        dest = (addr, port) if legacy else (GROUP, PORT)
        time.sleep(float(cfg.get("delay", 0)))
        for kind in cfg.get("before", []):
            for p in damaged(kind, cfg):
                out.sendto(p, dest)
        # Each service gives at most two entries: its answer and its additional records.
        per = 2 * int(cfg.get("per_packet", 20))
        for at in range(0, len(entries), per):
            part = entries[at:at + per]
            if legacy:
                pkt = response(cfg, part, struct.unpack_from("!H", data, 0)[0], raw, qd,
                               ttl=cfg.get("unicast_ttl", 10))
            else:
                pkt = response(cfg, part)
            out.sendto(pkt, dest)
        print("answered %s from %s:%d" % (",".join(q[0].decode() for q in questions), addr,
                                           port), file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
