#!/usr/bin/env python3
"""A fake Chromecast for the Cast client's tests.

TLS with the certificate and key the configuration names, CastV2 framing (4-byte
big-endian length, protobuf CastMessage), the connection, heartbeat, receiver and media
namespaces. The default media receiver is launched on request; a LOAD makes it download
the URL as a device does, then play for "play_seconds" from the start time on the clock,
then go IDLE with idle reason FINISHED. As devices do, each change is pushed (requestId 0,
destination "*") to every sender connected to its source, the media object goes with a
session's first status to each sender, what a LOAD sent is echoed, and a URL that cannot
be opened answers LOAD_FAILED and ends the session IDLE with idle reason ERROR.

Configuration:
  {"ip": "127.0.0.1", "port": 0, "cert": "c.pem", "key": "k.pem", "log": "x.log",
   "play_seconds": 5, "volume": 0.5,
   "quirk": null | "plain" | "drop_after_load" | "malformed" | "oversize" | "silent"
            | "odd_reply"}
"plain": no TLS at all, the handshake meets a line of text.
"drop_after_load": the connection is cut right after the LOAD reply.
"drop_on_pause": the connection is cut, unanswered, when a PAUSE comes.
"mute_after_load": after the LOAD reply, nothing more is answered, PINGs included.
"forget_finished": right after the FINISHED status, one with an empty status list.
"ping_every": seconds between the device's own PINGs on each connection (none by default).
"deep": after CONNECT, a receiver message nested 30,000 levels deep.
"malformed"/"oversize": after CONNECT, a frame that is no CastMessage / a huge length.
"silent": TLS is accepted but nothing is ever answered.
"odd_reply": LAUNCH is answered with a type that is a number, and nothing starts.
Prints "ready PORT"; logs what it was told and what it fetched.
"""
import json
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.request

cfg = json.load(open(sys.argv[1]))
log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(cfg["log"], "a") as f:
            f.write(line + "\n")


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def encode(src, dst, ns, payload):
    def field(n, data):
        return varint(n << 3 | 2) + varint(len(data)) + data
    body = varint(1 << 3) + varint(0) + field(2, src.encode()) + field(3, dst.encode())
    body += field(4, ns.encode()) + varint(5 << 3) + varint(0) + field(6, payload.encode())
    return struct.pack(">I", len(body)) + body


def decode(body):
    i, out = 0, {}
    while i < len(body):
        tag, shift = 0, 0
        while True:
            b = body[i]; i += 1
            tag |= (b & 0x7F) << shift; shift += 7
            if not b & 0x80:
                break
        field, wire = tag >> 3, tag & 7
        if wire == 0:
            v, shift = 0, 0
            while True:
                b = body[i]; i += 1
                v |= (b & 0x7F) << shift; shift += 7
                if not b & 0x80:
                    break
            out[field] = v
        elif wire == 2:
            n, shift = 0, 0
            while True:
                b = body[i]; i += 1
                n |= (b & 0x7F) << shift; shift += 7
                if not b & 0x80:
                    break
            out[field] = body[i:i + n]; i += n
        else:
            raise ValueError("wire type")
    return out


class Device:
    def __init__(self):
        self.lock = threading.Lock()
        self.volume = cfg.get("volume", 0.5)
        self.muted = False
        self.app = None  # (transport, session)
        self.launches = 0
        self.session = 0
        self.session_gone = False
        self.state = "IDLE"
        self.idle = None
        self.media = None   # the LOAD's media object, echoed with the duration
        self.media_told = set()  # senders that heard this session's media object
        self.base = 0.0     # media time at `since` while playing, or frozen
        self.since = 0.0
        self.length = float(cfg.get("play_seconds", 5))
        self.senders = []   # Sender

    def now_time(self):
        if self.state == "PLAYING":
            return min(self.length, self.base + time.monotonic() - self.since)
        return self.base

    def tick(self):
        if self.state == "PLAYING" and self.now_time() >= self.length:
            self.base, self.state, self.idle = self.length, "IDLE", "FINISHED"
            return True
        return False

    def media_status(self, rid=0, sender=None, full=False):
        # As receivers do, the media object goes with a session's first status to each
        # sender (and with the answer to GET_STATUS or LOAD), not with every change.
        status = []
        if self.session and not self.session_gone:
            s = {"mediaSessionId": self.session, "playbackRate": 1, "playerState": self.state,
                 "currentTime": self.now_time(), "supportedMediaCommands": 274447,
                 "volume": {"level": 1, "muted": False}, "currentItemId": self.session,
                 "repeatMode": "REPEAT_OFF"}
            if self.state == "IDLE" and self.idle:
                s["idleReason"] = self.idle
            if self.media is not None and (full or sender not in self.media_told):
                s["media"] = dict(self.media, duration=self.length)
                if sender is not None:
                    self.media_told.add(sender)
            status.append(s)
        return {"type": "MEDIA_STATUS", "status": status, "requestId": rid}

    def receiver_status(self, rid=0):
        apps = []
        if self.app:
            apps.append({"appId": MEDIA_RECEIVER, "appType": "WEB", "displayName": "Default Media Receiver",
                         "iconUrl": "", "isIdleScreen": False, "launchedFromCloud": False,
                         "namespaces": [{"name": n} for n in APP_NAMESPACES],
                         "sessionId": self.app[1], "statusText": "Default Media Receiver",
                         "transportId": self.app[0], "universalAppId": MEDIA_RECEIVER})
        return {"type": "RECEIVER_STATUS", "requestId": rid,
                "status": {"applications": apps, "isActiveInput": False, "isStandBy": True,
                           "userEq": {},
                           "volume": {"controlType": "attenuation", "level": self.volume,
                                      "muted": self.muted, "stepInterval": 0.05}}}


dev = Device()
MEDIA = "urn:x-cast:com.google.cast.media"
# The Cast default media receiver, the one application this device has.
MEDIA_RECEIVER = "CC1AD845"
RECV = "urn:x-cast:com.google.cast.receiver"
CONN = "urn:x-cast:com.google.cast.tp.connection"
APP_NAMESPACES = ["urn:x-cast:com.google.cast.debugoverlay", "urn:x-cast:com.google.cast.cac",
                  MEDIA]


class Sender:
    """One TLS connection: the virtual connections its senders opened decide what it hears."""

    def __init__(self, conn):
        self.conn = conn
        self.lock = threading.Lock()
        self.channels = set()  # (sender id, destination) pairs CONNECTed
        self.muted = False

    def send(self, src, dst, ns, obj):
        with self.lock:
            self.conn.sendall(encode(src, dst, ns, json.dumps(obj)))

    def hears(self, dst):
        return any(d == dst for _, d in self.channels)


def broadcast(ns=MEDIA, skip=None):
    """A status to every sender connected to its source, as devices push each change
    (requestId 0, destination "*")."""
    with dev.lock:
        src = "receiver-0" if ns == RECV else (dev.app[0] if dev.app else None)
        targets = [s for s in dev.senders if s is not skip and src and s.hears(src)]
        out = [(s, dev.receiver_status() if ns == RECV else dev.media_status(sender=s))
               for s in targets]
    for sender, status in out:
        try:
            sender.send(src, "*", ns, status)
        except OSError:
            pass


def fetch(url, sender, src, dst, rid, gen):
    # The monotonic clock is the one steady_clock reads: a benchmark times against it.
    log("fetching %s %.6f" % (url, time.monotonic()))
    quirk = cfg.get("quirk")
    try:
        r = urllib.request.urlopen(url, timeout=10)
    except Exception as e:
        # The receiver cannot open the media: the session ends in error, and the sender
        # that asked hears LOAD_FAILED.
        log("fetch failed %s %s" % (url, e))
        with dev.lock:
            if dev.session == gen:
                dev.state, dev.idle = "IDLE", "ERROR"
        broadcast()
        try:
            sender.send(dst, src, MEDIA, {"type": "LOAD_FAILED", "requestId": rid,
                                          "itemId": gen, "detailedErrorCode": 104})
        except OSError:
            pass
        return
    # The media opened: the LOAD is answered, and every other sender hears it.
    with dev.lock:
        reply = dev.media_status(rid, sender=sender, full=True)
    try:
        sender.send(dst, src, MEDIA, reply)
    except OSError:
        pass
    broadcast()
    if quirk == "mute_after_load":
        sender.muted = True
    if quirk == "drop_after_load":
        try:
            sender.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    try:
        with r:
            n = len(r.read())
        log("fetched %s %d" % (url, n))
        with dev.lock:
            if dev.session == gen and dev.state == "BUFFERING":
                dev.state, dev.since = "PLAYING", time.monotonic()
    except Exception as e:
        log("fetch failed %s %s" % (url, e))
        with dev.lock:
            if dev.session == gen:
                dev.state, dev.idle = "IDLE", "ERROR"
    broadcast()


def serve(conn):
    me = Sender(conn)
    send = me.send
    with dev.lock:
        dev.senders.append(me)
    closed = threading.Event()

    def pinger():
        while not closed.wait(cfg["ping_every"]):
            try:
                send("receiver-0", "sender-0", "urn:x-cast:com.google.cast.tp.heartbeat",
                     {"type": "PING"})
            except OSError:
                return

    if cfg.get("ping_every"):
        threading.Thread(target=pinger, daemon=True).start()
    buf = b""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            buf += data
            while len(buf) >= 4:
                n = struct.unpack(">I", buf[:4])[0]
                if len(buf) < 4 + n:
                    break
                m = decode(buf[4:4 + n]); buf = buf[4 + n:]
                src, dst = m[2].decode(), m[3].decode()
                ns, payload = m[4].decode(), json.loads(m[6].decode())
                kind = payload.get("type")
                rid = payload.get("requestId", 0)
                if kind in ("PING", "PONG"):
                    log(kind.lower())
                else:
                    log("%s %s %s" % (dst, kind, json.dumps(payload)))
                quirk = cfg.get("quirk")
                if quirk == "silent" or me.muted:
                    continue
                if quirk == "drop_on_pause" and kind == "PAUSE":
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                if ns == CONN:
                    with dev.lock:
                        if kind == "CONNECT":
                            me.channels.add((src, dst))
                        elif kind == "CLOSE":
                            me.channels.discard((src, dst))
                if kind == "CONNECT" and dst == "receiver-0":
                    if quirk == "malformed":
                        conn.sendall(struct.pack(">I", 5) + b"\x0a\xff\xff\xff\xff")
                    elif quirk == "deep":
                        conn.sendall(encode(dst, src, RECV, "[" * 30000 + "]" * 30000))
                    elif quirk == "oversize":
                        conn.sendall(struct.pack(">I", 0xFFFFFFF0) + b"x" * 64)
                if kind == "PING":
                    send(dst, src, ns, {"type": "PONG"})
                elif ns == RECV and kind == "LAUNCH" and quirk == "odd_reply":
                    send(dst, src, ns, {"type": 5, "requestId": rid})
                elif ns == RECV:
                    changed, closing = False, None
                    with dev.lock:
                        refused = None
                        if kind == "LAUNCH" and payload.get("appId") != MEDIA_RECEIVER:
                            # A device has no other application: it refuses, as real ones do.
                            refused = {"type": "LAUNCH_ERROR", "reason": "NOT_FOUND",
                                       "requestId": rid}
                        elif kind == "LAUNCH":
                            changed = dev.app is None
                            if changed:
                                # Each launch is a new application, with ids of its own.
                                dev.launches += 1
                                dev.app = ("web-%d" % (6 + dev.launches),
                                           "sess-%d" % (6 + dev.launches))
                        elif kind == "SET_VOLUME":
                            volume = payload.get("volume", {})
                            if "level" in volume:
                                dev.volume = min(1.0, max(0.0, float(volume["level"])))
                            if "muted" in volume:
                                dev.muted = bool(volume["muted"])
                            changed = True
                        elif kind == "STOP" and dev.app:
                            closing = dev.app[0]
                            dev.app, dev.session_gone, changed = None, True, True
                        reply = refused or dev.receiver_status(rid)
                    send(dst, src, ns, reply)
                    if closing:
                        # The application's virtual connections go with it.
                        with dev.lock:
                            gone = [(s, c) for s in dev.senders for c in list(s.channels)
                                    if c[1] == closing]
                            for s, c in gone:
                                s.channels.discard(c)
                        for s, c in gone:
                            try:
                                s.send(closing, c[0], CONN, {"type": "CLOSE"})
                            except OSError:
                                pass
                    if changed:
                        broadcast(RECV)
                elif ns == MEDIA and (src, dst) not in me.channels:
                    # A receiver application ignores senders that did not CONNECT to it.
                    log("not connected %s %s" % (src, dst))
                elif ns == MEDIA:
                    started = None
                    with dev.lock:
                        if kind == "PAUSE" and quirk == "refuse_pause":
                            send(dst, src, ns, {"type": "INVALID_PLAYER_STATE", "requestId": rid})
                            continue
                        if kind == "LOAD" and quirk in ("load_failed", "load_cancelled"):
                            reply = {"type": quirk.upper(), "requestId": rid}
                            send(dst, src, ns, reply)
                            continue
                        session = payload.get("mediaSessionId")
                        if (kind in ("PAUSE", "PLAY", "STOP", "SEEK") and
                                (session != dev.session or dev.session_gone)):
                            send(dst, src, ns, {"type": "INVALID_REQUEST", "requestId": rid,
                                                "reason": "INVALID_MEDIA_SESSION_ID"})
                            continue
                        if kind == "LOAD":
                            dev.session += 1
                            dev.session_gone = False
                            dev.state, dev.idle = "BUFFERING", None
                            dev.base = float(payload.get("currentTime", 0))
                            media = payload.get("media", {})
                            # The device echoes what it was told, with the default stream type.
                            dev.media = {"contentId": media.get("contentId"),
                                         "contentType": media.get("contentType", ""),
                                         "streamType": media.get("streamType", "BUFFERED"),
                                         "metadata": media.get("metadata", {})}
                            dev.media_told = set()
                            started = (media.get("contentId", ""), dev.session)
                        elif kind == "PAUSE" and dev.state == "PLAYING":
                            dev.base, dev.state = dev.now_time(), "PAUSED"
                        elif kind == "PLAY" and dev.state == "PAUSED":
                            dev.state, dev.since = "PLAYING", time.monotonic()
                        elif kind == "STOP":
                            dev.base, dev.state, dev.idle = dev.now_time(), "IDLE", "CANCELLED"
                        elif kind == "SEEK":
                            dev.base, dev.since = float(payload["currentTime"]), time.monotonic()
                            resume = payload.get("resumeState")
                            if resume == "PLAYBACK_START" and dev.state == "PAUSED":
                                dev.state = "PLAYING"
                            elif resume == "PLAYBACK_PAUSE" and dev.state == "PLAYING":
                                dev.state = "PAUSED"
                        reply = None if started else dev.media_status(
                            rid, sender=me, full=kind == "GET_STATUS")
                    if started:
                        threading.Thread(target=fetch, args=(started[0], me, src, dst, rid,
                                                             started[1]), daemon=True).start()
                        continue
                    send(dst, src, ns, reply)
                    if kind != "GET_STATUS":
                        broadcast()
    except (OSError, ValueError, KeyError, IndexError, TypeError) as e:
        log("connection error %s" % e)
    finally:
        closed.set()
        with dev.lock:
            if me in dev.senders:
                dev.senders.remove(me)
        try:
            conn.close()
        except OSError:
            pass


def clock():
    while True:
        time.sleep(0.1)
        with dev.lock:
            ended = dev.tick()
        if ended:
            broadcast()
            if cfg.get("forget_finished"):
                # As receivers do once a finished session is gone: an empty status list.
                with dev.lock:
                    dev.session_gone = True
                broadcast()


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((cfg.get("ip", "127.0.0.1"), cfg.get("port", 0)))
    sock.listen(8)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cfg["cert"], cfg["key"])
    threading.Thread(target=clock, daemon=True).start()
    print("ready %d" % sock.getsockname()[1], flush=True)
    while True:
        raw, _ = sock.accept()
        log("accepted")
        if cfg.get("quirk") == "plain":
            try:
                raw.sendall(b"HTTP/1.0 400 not tls here\r\n\r\n")
                raw.close()
            except OSError:
                pass
            continue
        try:
            raw.settimeout(10)
            conn = ctx.wrap_socket(raw, server_side=True)
            conn.settimeout(None)
        except (ssl.SSLError, OSError) as e:
            log("handshake failed %s" % e)
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
