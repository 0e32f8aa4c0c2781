#!/usr/bin/python3
"""A household of fake Sonos ZonePlayers for tests.

Each room answers SSDP searches, serves its device description on port 1400 of its own
address and speaks SOAP on the AVTransport, RenderingControl, GroupRenderingControl and
ZoneGroupTopology control URLs, with the UPnP error codes a real player gives: 701 while
it is loading, 711 for a seek it cannot make, 712 for a play mode while a radio or the
line-in is the source, 800 when a grouped room is asked to play.
A room keeps its queue, fetches the tracks it plays over HTTP (Range, as a speaker does)
and moves its position with the clock. Every call is recorded; a control server lets the
test read the record and switch faults on.

Usage: sonos_household.py CONFIG.json   (run it inside the test's network namespace)
"""

import json
import re
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.etree import ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

ZONE_PLAYER = "urn:schemas-upnp-org:device:ZonePlayer:1"
SSDP_GROUP = "239.255.255.250"
NS_SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
SERVICES = {
    "/MediaRenderer/AVTransport/Control": "urn:schemas-upnp-org:service:AVTransport:1",
    "/MediaRenderer/RenderingControl/Control": "urn:schemas-upnp-org:service:RenderingControl:1",
    "/MediaRenderer/GroupRenderingControl/Control": "urn:schemas-upnp-org:service:GroupRenderingControl:1",
    "/ZoneGroupTopology/Control": "urn:schemas-upnp-org:service:ZoneGroupTopology:1",
}

LOCK = threading.RLock()
CALLS = []
MEDIA = []
SEARCHES = []
FAULTS = {"busy": {}, "no_code": set(), "malformed": set(), "huge": set(), "vanish": {}}
VANISHED = {}


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # The stock bind asks DNS for the host's name, which a closed namespace never answers.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class Fault(Exception):
    def __init__(self, code, text=""):
        super().__init__(code)
        self.code = code
        self.text = text


def hms(seconds):
    s = max(0, int(seconds))
    return "%d:%02d:%02d" % (s // 3600, (s // 60) % 60, s % 60)


def seconds_of(text):
    parts = text.split(":")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        return None
    return int(parts[0]) * 3600 + int(parts[1]) * 60 + int(parts[2])


class Room:
    def __init__(self, cfg):
        self.uid = cfg["uid"]
        self.name = cfg["name"]
        self.ip = cfg["ip"]
        self.invisible = bool(cfg.get("invisible", False))
        self.answers = cfg.get("answers", True)
        self.ssdp = cfg.get("ssdp", True) and self.answers
        self.satellites = cfg.get("satellites", [])
        self.claims = cfg.get("claims", [])  # what this room's topology says of others
        self.coordinator = cfg.get("group", self.uid)
        self.volume = cfg.get("volume", 20)
        self.muted = bool(cfg.get("mute", False))
        self.bass = 0
        self.treble = 0
        self.loudness = True
        self.group_volume = cfg.get("volume", 20)
        self.load_delay = cfg.get("load_delay", 0.0)
        self.queue = []  # (uri, metadata)
        self.play_mode = "NORMAL"
        self.av_uri = "x-rincon-queue:%s#0" % self.uid if self.coordinator == self.uid else "x-rincon:" + self.coordinator
        self.av_meta = ""
        self.track = 0  # 1-based, 0 with no current item
        self.state = "STOPPED"
        self.position = 0.0
        self.anchor = None  # monotonic time the position was last taken while playing
        self.generation = 0
        self.external = None  # (uri, title) when the user switched to another source

    # -- playback clock -------------------------------------------------------------
    def duration(self):
        if not (1 <= self.track <= len(self.queue)):
            return None
        m = re.search(r'duration="([0-9:]+)"', self.queue[self.track - 1][1])
        return seconds_of(m.group(1)) if m else None

    def current_position(self):
        if self.state == "PLAYING" and self.anchor is not None:
            now = time.monotonic()
            self.position += now - self.anchor
            self.anchor = now
            d = self.duration()
            while d is not None and self.position >= d and self.state == "PLAYING":
                self.position -= d
                if self.play_mode == "REPEAT_ONE":
                    pass
                elif self.track < len(self.queue):
                    self.track += 1
                elif self.play_mode == "REPEAT_ALL":
                    self.track = 1
                else:
                    self.state, self.position, self.anchor = "STOPPED", 0.0, None
                    break
                self.start_fetch()
                d = self.duration()
        return self.position

    def start_fetch(self):
        self.generation += 1
        gen = self.generation
        uri = self.queue[self.track - 1][0] if 1 <= self.track <= len(self.queue) else None
        if uri is None:
            return
        threading.Thread(target=self.fetch, args=(uri, gen), daemon=True).start()

    def fetch(self, uri, gen):
        record = {"room": self.uid, "uri": uri, "time": time.time(), "status": None, "bytes": 0}
        with LOCK:
            MEDIA.append(record)
        ok = False
        try:
            req = urllib.request.Request(uri, headers={"Range": "bytes=0-", "User-Agent": "Linux UPnP/1.0 Sonos/70.3"})
            with urllib.request.urlopen(req, timeout=30) as r:
                with LOCK:
                    record["status"] = r.status
                    record["content_type"] = r.headers.get("Content-Type", "")
                    record["content_range"] = r.headers.get("Content-Range", "")
                first = True
                while True:
                    block = r.read(65536)
                    if first:
                        first = False
                        ok = True
                        if self.load_delay:
                            time.sleep(self.load_delay)
                        with LOCK:
                            if self.generation == gen and self.state == "TRANSITIONING":
                                self.state, self.anchor = "PLAYING", time.monotonic()
                    if not block:
                        break
                    with LOCK:
                        record["bytes"] += len(block)
                    if record["bytes"] > (256 << 20):
                        break
        except Exception as e:  # the speaker gives up on a track it cannot read
            with LOCK:
                record["error"] = str(e)
                if self.generation == gen and not ok:
                    self.state, self.anchor = "STOPPED", None

    def begin(self):
        self.position, self.anchor = 0.0, None
        self.state = "TRANSITIONING"
        self.start_fetch()


HOUSE = {}
ORDER = []


def coordinator_of(room):
    return HOUSE.get(room.coordinator, room)


def topology_xml(viewer=None):
    """The household as `viewer` tells it: a room with claims (a rogue device) lists the
    rooms it names with the name, address and group it gives them."""
    entries, order = {}, list(ORDER)
    for uid in ORDER:
        r = HOUSE[uid]
        entries[uid] = {"uid": uid, "name": r.name, "ip": r.ip, "coordinator": r.coordinator,
                        "invisible": r.invisible, "satellites": r.satellites}
    for claim in (viewer.claims if viewer else []):
        if claim["uid"] not in entries:
            order.append(claim["uid"])
            entries[claim["uid"]] = {"uid": claim["uid"], "name": "", "ip": viewer.ip,
                                     "coordinator": claim["uid"], "invisible": False, "satellites": []}
        entries[claim["uid"]].update(claim)
    groups = {}
    for uid in order:
        groups.setdefault(entries[uid]["coordinator"], []).append(entries[uid])
    out = ["<ZoneGroupState><ZoneGroups>"]
    for coord, members in groups.items():
        out.append('<ZoneGroup Coordinator=%s ID=%s>' % (quoteattr(coord), quoteattr(coord + ":7")))
        for m in members:
            attrs = 'UUID=%s Location=%s ZoneName=%s' % (
                quoteattr(m["uid"]), quoteattr("http://%s:1400/xml/device_description.xml" % m["ip"]),
                quoteattr(m["name"]))
            if m["invisible"]:
                attrs += ' Invisible="1"'
            sats = "".join('<Satellite UUID=%s Location=%s ZoneName=%s Invisible="1"/>' % (
                quoteattr(s["uid"]), quoteattr("http://%s:1400/xml/device_description.xml" % s.get("ip", m["ip"])),
                quoteattr(m["name"])) for s in m["satellites"])
            out.append("<ZoneGroupMember %s>%s</ZoneGroupMember>" % (attrs, sats))
        out.append("</ZoneGroup>")
    out.append("</ZoneGroups><VanishedDevices></VanishedDevices></ZoneGroupState>")
    return "".join(out)


def split_metadata(text, n):
    parts = re.findall(r"<DIDL-Lite.*?</DIDL-Lite>", text, flags=re.S)
    return parts if len(parts) == n else [""] * n


def require_coordinator(room):
    if room.coordinator != room.uid:
        raise Fault("800", "Not the group coordinator")


def av_action(room, action, a):
    if action in ("Play", "Pause", "Stop", "Next", "Previous", "Seek", "AddMultipleURIsToQueue",
                  "RemoveAllTracksFromQueue", "SetPlayMode"):
        require_coordinator(room)
    if action == "SetAVTransportURI":
        uri = a.get("CurrentURI", "")
        if uri.startswith("x-rincon:"):
            target = uri[len("x-rincon:"):]
            if target not in HOUSE or target == room.uid:
                raise Fault("402", "Invalid args")
            room.coordinator = HOUSE[target].coordinator
            room.av_uri, room.state = uri, "PLAYING"
            return {}
        if uri.startswith("x-rincon-queue:"):
            require_coordinator(room)
            room.av_uri, room.external = uri, None
            return {}
        require_coordinator(room)
        room.av_uri, room.av_meta, room.external = uri, a.get("CurrentURIMetaData", ""), None
        room.track = 0
        return {}
    if action == "BecomeCoordinatorOfStandaloneGroup":
        old = room.coordinator
        room.coordinator = room.uid
        room.av_uri, room.state = "x-rincon-queue:%s#0" % room.uid, "STOPPED"
        if old == room.uid:  # the others of this group now follow the next member
            rest = [HOUSE[u] for u in ORDER if HOUSE[u].coordinator == room.uid and u != room.uid]
            if rest:
                for r in rest:
                    r.coordinator = rest[0].uid
        return {}
    if action == "RemoveAllTracksFromQueue":
        room.queue, room.track, room.state, room.anchor = [], 0, "STOPPED", None
        return {}
    if action == "AddMultipleURIsToQueue":
        n = int(a.get("NumberOfURIs", "0"))
        uris = a.get("EnqueuedURIs", "").split(" ") if n else []
        if n > 16 or len(uris) != n:
            raise Fault("402", "Invalid args")
        metas = split_metadata(a.get("EnqueuedURIsMetaData", ""), n)
        first = len(room.queue) + 1
        room.queue.extend(zip(uris, metas))
        return {"FirstTrackNumberEnqueued": str(first), "NumTracksAdded": str(n),
                "NewQueueLength": str(len(room.queue)), "NewUpdateID": "1"}
    if action == "SetPlayMode":
        # A player refuses a play mode while a radio or its line-in is the source.
        if not room.av_uri.startswith("x-rincon-queue:"):
            raise Fault("712", "Play mode not supported")
        mode = a.get("NewPlayMode", "")
        if mode not in ("NORMAL", "REPEAT_ALL", "REPEAT_ONE", "SHUFFLE", "SHUFFLE_NOREPEAT", "SHUFFLE_REPEAT_ONE"):
            raise Fault("712", "Play mode not supported")
        room.play_mode = mode
        return {}
    if action == "Seek":
        unit, target = a.get("Unit"), a.get("Target", "")
        if unit == "TRACK_NR":
            if not room.av_uri.startswith("x-rincon-queue:"):
                raise Fault("701")
            if not target.isdigit() or not (1 <= int(target) <= len(room.queue)):
                raise Fault("711", "Illegal seek target")
            room.track, room.position, room.anchor = int(target), 0.0, None
            if room.state != "STOPPED":
                room.begin()
            return {}
        if unit == "REL_TIME":
            if room.state == "TRANSITIONING":
                raise Fault("701", "Transition not available")
            s = seconds_of(target)
            d = room.duration()
            if s is None or d is None or s > d or room.track == 0:
                raise Fault("711", "Illegal seek target")
            room.current_position()
            room.position = float(s)
            if room.state == "PLAYING":
                room.anchor = time.monotonic()
            return {}
        raise Fault("710", "Seek mode not supported")
    if action == "Play":
        if room.av_uri.startswith("x-rincon-queue:"):
            if not room.queue:
                raise Fault("701")
            if room.track == 0:
                room.track = 1
            if room.state == "PAUSED_PLAYBACK":
                room.state, room.anchor = "PLAYING", time.monotonic()
            elif room.state == "STOPPED":
                room.begin()
        else:
            room.state, room.anchor = "PLAYING", time.monotonic()
            if room.av_uri.startswith("x-rincon-mp3radio://"):
                url = "http://" + room.av_uri[len("x-rincon-mp3radio://"):]
                threading.Thread(target=room.fetch, args=(url, -1), daemon=True).start()
        return {}
    if action == "Pause":
        if room.state not in ("PLAYING", "TRANSITIONING"):
            raise Fault("701")
        room.current_position()
        room.state, room.anchor = "PAUSED_PLAYBACK", None
        return {}
    if action == "Stop":
        room.current_position()
        room.state, room.anchor, room.position = "STOPPED", None, 0.0
        return {}
    if action in ("Next", "Previous"):
        step = 1 if action == "Next" else -1
        if not (1 <= room.track + step <= len(room.queue)):
            raise Fault("711")
        room.track += step
        room.begin()
        return {}
    if action == "GetTransportInfo":
        room.current_position()
        return {"CurrentTransportState": room.state, "CurrentTransportStatus": "OK", "CurrentSpeed": "1"}
    if action == "GetPositionInfo":
        pos = room.current_position()
        if room.external:
            return {"Track": "1", "TrackDuration": "0:00:00", "TrackMetaData": "", "TrackURI": room.external,
                    "RelTime": "0:00:07", "AbsTime": "NOT_IMPLEMENTED", "RelCount": "2147483647",
                    "AbsCount": "2147483647"}
        if room.av_uri.startswith("x-rincon-mp3radio:"):
            return {"Track": "1", "TrackDuration": "0:00:00", "TrackMetaData": room.av_meta,
                    "TrackURI": room.av_uri, "RelTime": "NOT_IMPLEMENTED", "AbsTime": "NOT_IMPLEMENTED",
                    "RelCount": "2147483647", "AbsCount": "2147483647"}
        if room.track == 0:
            return {"Track": "", "TrackDuration": "", "TrackMetaData": "", "TrackURI": "", "RelTime": "",
                    "AbsTime": "", "RelCount": "0", "AbsCount": "0"}
        uri, meta = room.queue[room.track - 1]
        d = room.duration()
        return {"Track": str(room.track), "TrackDuration": hms(d) if d is not None else "0:00:00",
                "TrackMetaData": meta, "TrackURI": uri, "RelTime": hms(pos), "AbsTime": "NOT_IMPLEMENTED",
                "RelCount": "2147483647", "AbsCount": "2147483647"}
    raise Fault("401", "Invalid action")


def rc_action(room, action, a):
    def level(name, lo, hi):
        v = a.get(name, "")
        if not re.fullmatch(r"-?\d+", v) or not (lo <= int(v) <= hi):
            raise Fault("402", "Invalid args")
        return int(v)
    if action == "GetVolume":
        return {"CurrentVolume": str(room.volume)}
    if action == "SetVolume":
        room.volume = level("DesiredVolume", 0, 100)
        return {}
    if action == "GetMute":
        return {"CurrentMute": "1" if room.muted else "0"}
    if action == "SetMute":
        room.muted = a.get("DesiredMute") in ("1", "true")
        return {}
    if action == "GetBass":
        return {"CurrentBass": str(room.bass)}
    if action == "SetBass":
        room.bass = level("DesiredBass", -10, 10)
        return {}
    if action == "GetTreble":
        return {"CurrentTreble": str(room.treble)}
    if action == "SetTreble":
        room.treble = level("DesiredTreble", -10, 10)
        return {}
    if action == "GetLoudness":
        return {"CurrentLoudness": "1" if room.loudness else "0"}
    if action == "SetLoudness":
        room.loudness = a.get("DesiredLoudness") in ("1", "true")
        return {}
    raise Fault("401", "Invalid action")


def grc_action(room, action, a):
    if room.coordinator != room.uid:
        raise Fault("701")
    members = [HOUSE[u] for u in ORDER if HOUSE[u].coordinator == room.uid]
    if action == "GetGroupVolume":
        return {"CurrentVolume": str(round(sum(m.volume for m in members) / len(members)))}
    if action == "SetGroupVolume":
        v = a.get("DesiredVolume", "")
        if not v.isdigit() or int(v) > 100:
            raise Fault("402")
        for m in members:
            m.volume = int(v)
        return {}
    raise Fault("401", "Invalid action")


def zgt_action(room, action, a):
    if action == "GetZoneGroupState":
        return {"ZoneGroupState": topology_xml(room)}
    raise Fault("401", "Invalid action")


HANDLERS = {
    "/MediaRenderer/AVTransport/Control": av_action,
    "/MediaRenderer/RenderingControl/Control": rc_action,
    "/MediaRenderer/GroupRenderingControl/Control": grc_action,
    "/ZoneGroupTopology/Control": zgt_action,
}


def envelope(inner):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="%s" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>'
            % (NS_SOAP, inner))


def fault_body(code):
    detail = "<errorCode>%s</errorCode>" % code if code is not None else ""
    return envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>'
                    '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">%s</UPnPError></detail>'
                    '</s:Fault>' % detail)


def description(room):
    return ('<?xml version="1.0" encoding="utf-8"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            '<specVersion><major>1</major><minor>0</minor></specVersion><device>'
            '<deviceType>%s</deviceType><friendlyName>%s - Sonos One</friendlyName>'
            '<manufacturer>Sonos, Inc.</manufacturer><modelName>Sonos One</modelName>'
            '<roomName>%s</roomName><UDN>uuid:%s</UDN></device></root>'
            % (ZONE_PLAYER, escape(room.ip), escape(room.name), escape(room.uid)))


def make_handler(room):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def vanished(self):
            mode = VANISHED.get(room.uid)
            if mode == "hang":
                time.sleep(60)
                self.close_connection = True
                return True
            if mode == "drop":
                self.close_connection = True
                return True
            return False

        def send(self, status, body, ctype='text/xml; charset="utf-8"'):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Server", "Linux UPnP/1.0 Sonos/70.3-35220 (ZPS12)")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.vanished():
                return
            if self.path != "/xml/device_description.xml":
                return self.send(404, "")
            with LOCK:
                huge = room.uid in FAULTS["huge"]
            if huge:
                # A runaway device: a valid description padded far past any real one.
                body = description(room).encode()
                cut = body.rindex(b"</root>")
                pad = b"<!--" + b" " * (3 << 20) + b"-->"
                data = body[:cut] + pad + body[cut:]
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass
                return
            self.send(200, description(room))

        def do_POST(self):
            if self.vanished():
                return
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            service = SERVICES.get(self.path)
            soap_action = self.headers.get("SOAPACTION", "").strip('"')
            if not service or not soap_action.startswith(service + "#"):
                return self.send(404, "")
            action = soap_action.split("#", 1)[1]
            try:
                tree = ET.fromstring(body)
                call = tree.find("{%s}Body" % NS_SOAP)[0]
                if call.tag != "{%s}%s" % (service, action):
                    raise ValueError("action mismatch")
                args = {child.tag: (child.text or "") for child in call}
            except Exception:
                return self.send(500, fault_body("402"))
            with LOCK:
                CALLS.append({"room": room.uid, "service": service.split(":")[-2], "action": action,
                              "args": args, "time": time.time()})
                vanish = FAULTS["vanish"].get(room.uid)
                if vanish and vanish["action"] == action:
                    vanish["after"] -= 1
                    if vanish["after"] < 0:
                        VANISHED[room.uid] = vanish["mode"]
                if room.uid in VANISHED:
                    pass
                elif (room.uid, action) in FAULTS["malformed"]:
                    reply = (200, "<s:Envelope><s:Body><u:%sResponse><broken" % action)
                elif (room.uid, action) in FAULTS["no_code"]:
                    reply = (500, fault_body(None))
                elif FAULTS["busy"].get((room.uid, action), 0) > 0:
                    FAULTS["busy"][(room.uid, action)] -= 1
                    reply = (500, fault_body("701"))
                else:
                    try:
                        out = HANDLERS[self.path](room, action, args)
                        inner = "".join("<%s>%s</%s>" % (k, escape(v), k) for k, v in out.items())
                        reply = (200, envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                                               % (action, service, inner, action)))
                    except Fault as f:
                        reply = (500, fault_body(f.code))
            if self.vanished():
                return
            self.send(*reply)

    return Handler


def control_handler():
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, value):
            data = json.dumps(value).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            with LOCK:
                rooms = {}
                for uid in ORDER:
                    r = HOUSE[uid]
                    rooms[uid] = {"coordinator": r.coordinator, "volume": r.volume, "mute": r.muted,
                                  "bass": r.bass, "treble": r.treble, "loudness": r.loudness,
                                  "queue": [u for u, _ in r.queue], "metadata": [m for _, m in r.queue],
                                  "play_mode": r.play_mode, "track": r.track, "state": r.state,
                                  "position": r.current_position(), "av_uri": r.av_uri}
                self.reply({"calls": CALLS, "media": MEDIA, "searches": SEARCHES, "rooms": rooms})

        def do_POST(self):
            op = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
            with LOCK:
                kind = op.get("op")
                if kind == "busy":
                    FAULTS["busy"][(op["room"], op["action"])] = op["count"]
                elif kind == "no_code":
                    FAULTS["no_code"].add((op["room"], op["action"]))
                elif kind == "malformed":
                    FAULTS["malformed"].add((op["room"], op["action"]))
                elif kind == "huge":
                    FAULTS["huge"].add(op["room"])
                elif kind == "vanish":
                    FAULTS["vanish"][op["room"]] = {"action": op["action"], "after": op["after"],
                                                    "mode": op.get("mode", "drop")}
                elif kind == "act":
                    # Another controller (the household's own app): not in the record.
                    try:
                        HANDLERS["/MediaRenderer/AVTransport/Control"](
                            HOUSE[op["room"]], op["action"], op.get("args", {}))
                    except Fault as f:
                        return self.reply({"fault": f.code})
                elif kind == "external":
                    HOUSE[op["room"]].external = op["uri"]
                elif kind == "set":
                    for k, v in op["values"].items():
                        setattr(HOUSE[op["room"]], k, v)
                elif kind == "clear":
                    CALLS.clear()
                    MEDIA.clear()
            self.reply({})

    return Handler


def ssdp_loop(sock):
    while True:
        data, sender = sock.recvfrom(4096)
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = ""
        for line in text.split("\r\n"):
            if line.lower().startswith("st:"):
                st = line[3:].strip()
        with LOCK:
            SEARCHES.append({"from": sender[0], "st": st, "time": time.time()})
            rooms = [HOUSE[u] for u in ORDER if HOUSE[u].ssdp]
        if st not in (ZONE_PLAYER, "ssdp:all"):
            continue
        for room in rooms:
            reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age = 1800\r\nEXT:\r\n"
                     "LOCATION: http://%s:1400/xml/device_description.xml\r\n"
                     "SERVER: Linux UPnP/1.0 Sonos/70.3-35220 (ZPS12)\r\nST: %s\r\n"
                     "USN: uuid:%s::%s\r\nX-RINCON-HOUSEHOLD: Sonos_test\r\n\r\n"
                     % (getattr(room, "location_ip", room.ip), ZONE_PLAYER, room.uid, ZONE_PLAYER))
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            out.bind((room.ip, 0))
            out.sendto(reply.encode(), sender)
            out.close()


def main():
    cfg = json.load(open(sys.argv[1]))
    for rc in cfg["rooms"]:
        room = Room(rc)
        HOUSE[room.uid] = room
        ORDER.append(room.uid)
    servers = []
    for uid in ORDER:
        room = HOUSE[uid]
        if not room.answers:
            continue
        srv = Server((room.ip, 1400), make_handler(room))
        servers.append(srv)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    mreq = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(cfg["multicast_if"]))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    threading.Thread(target=ssdp_loop, args=(sock,), daemon=True).start()
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    host, port = cfg["control"].rsplit(":", 1)
    control = Server((host, int(port)), control_handler())
    control.serve_forever()


if __name__ == "__main__":
    main()
