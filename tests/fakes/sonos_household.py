#!/usr/bin/python3
"""A household of fake Sonos ZonePlayers for tests.

Each room answers SSDP searches, serves its device description on port 1400 of its own
address and speaks SOAP on the AVTransport, RenderingControl, GroupRenderingControl and
ZoneGroupTopology control URLs, with the UPnP error codes a real player gives: 701 while
it is loading, 711 for a seek it cannot make, 712 for a play mode while a radio or the
line-in is the source, 800 when a grouped room is asked to play.
A room keeps its queue, fetches the tracks it plays over HTTP (Range, as a speaker does)
and moves its position with the clock. Its description lists the services with their
SCPDs, whose arguments name the state variables players use, and it takes GENA
subscriptions: the first event and one on every change, with LastChange holding the
whole evented state. Every call is recorded; a control server lets the test read the
record (events sent included) and switch faults on.

Usage: sonos_household.py CONFIG.json   (run it inside the test's network namespace)
"""

import http.client
import json
import re
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid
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

    def serial(self):
        return "48-A6-B8-%s:E" % self.uid[-6:]

    def mac(self):
        return "48:A6:B8:%s" % ":".join(self.uid[-6:][i:i + 2] for i in (0, 2, 4))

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
            attrs = ('UUID=%s Location=%s ZoneName=%s Icon="x-rincon-roomicon:living" '
                     'Configuration="1" SoftwareVersion="70.3-35220" SWGen="2" MinCompatibleVersion="69.0-00000" '
                     'LegacyCompatibleVersion="58.0-00000" BootSeq="42" TVConfigurationError="0" '
                     'HdmiCecAvailable="0" WirelessMode="0" WirelessLeafOnly="0" ChannelFreq="2412" '
                     'BehindWifiExtender="0" WifiEnabled="1" EthLink="0" Orientation="0" RoomCalibrationState="4" '
                     'SecureRegState="3" VoiceConfigState="0" MicEnabled="0" AirPlayEnabled="1" '
                     'IdleState="1" MoreInfo=""' % (
                         quoteattr(m["uid"]), quoteattr("http://%s:1400/xml/device_description.xml" % m["ip"]),
                         quoteattr(m["name"])))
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
        return {"DelegatedGroupCoordinatorID": "", "NewGroupID": room.uid + ":7"}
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
    if action == "GetMediaInfo":
        queued = room.av_uri.startswith("x-rincon-queue:")
        return {"NrTracks": str(len(room.queue) if queued else 1), "MediaDuration": "NOT_IMPLEMENTED",
                "CurrentURI": room.av_uri, "CurrentURIMetaData": "" if queued else room.av_meta,
                "NextURI": "", "NextURIMetaData": "", "PlayMedium": "NETWORK",
                "RecordMedium": "NOT_IMPLEMENTED", "WriteStatus": "NOT_IMPLEMENTED"}
    if action == "GetTransportSettings":
        return {"PlayMode": room.play_mode, "RecQualityMode": "NOT_IMPLEMENTED"}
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


# Each service: its type, control and event URLs and its SCPD, as a ZonePlayer lists them.
SERVICE_INFO = {
    "AVTransport": ("/MediaRenderer/AVTransport/Control", "/MediaRenderer/AVTransport/Event",
                    "/xml/AVTransport1.xml"),
    "RenderingControl": ("/MediaRenderer/RenderingControl/Control",
                         "/MediaRenderer/RenderingControl/Event", "/xml/RenderingControl1.xml"),
    "GroupRenderingControl": ("/MediaRenderer/GroupRenderingControl/Control",
                              "/MediaRenderer/GroupRenderingControl/Event",
                              "/xml/GroupRenderingControl1.xml"),
    "ZoneGroupTopology": ("/ZoneGroupTopology/Control", "/ZoneGroupTopology/Event",
                          "/xml/ZoneGroupTopology1.xml"),
}
EVENT_URLS = {v[1]: k for k, v in SERVICE_INFO.items()}
SCPD_URLS = {v[2]: k for k, v in SERVICE_INFO.items()}

I = ("InstanceID", "in", "A_ARG_TYPE_InstanceID")
CH = ("Channel", "in", "A_ARG_TYPE_Channel")
# Every action this household answers, each argument with the state variable it stands for.
ACTIONS = {
    "AVTransport": {
        "SetAVTransportURI": [I, ("CurrentURI", "in", "AVTransportURI"),
                              ("CurrentURIMetaData", "in", "AVTransportURIMetaData")],
        "AddMultipleURIsToQueue": [
            I, ("UpdateID", "in", "A_ARG_TYPE_ObjectID"), ("NumberOfURIs", "in", "A_ARG_TYPE_NumTracks"),
            ("EnqueuedURIs", "in", "A_ARG_TYPE_ManyURIs"),
            ("EnqueuedURIsMetaData", "in", "A_ARG_TYPE_ManyURIMetaData"),
            ("ContainerURI", "in", "A_ARG_TYPE_URI"), ("ContainerMetaData", "in", "A_ARG_TYPE_URIMetaData"),
            ("DesiredFirstTrackNumberEnqueued", "in", "A_ARG_TYPE_TrackNumber"),
            ("EnqueueAsNext", "in", "A_ARG_TYPE_EnqueueAsNext"),
            ("FirstTrackNumberEnqueued", "out", "A_ARG_TYPE_TrackNumber"),
            ("NumTracksAdded", "out", "A_ARG_TYPE_NumTracks"),
            ("NewQueueLength", "out", "A_ARG_TYPE_NumTracks"),
            ("NewUpdateID", "out", "A_ARG_TYPE_ObjectID")],
        "RemoveAllTracksFromQueue": [I],
        "BecomeCoordinatorOfStandaloneGroup": [
            I, ("DelegatedGroupCoordinatorID", "out", "A_ARG_TYPE_MemberID"),
            ("NewGroupID", "out", "A_ARG_TYPE_GroupID")],
        "SetPlayMode": [I, ("NewPlayMode", "in", "CurrentPlayMode")],
        "Seek": [I, ("Unit", "in", "A_ARG_TYPE_SeekMode"), ("Target", "in", "A_ARG_TYPE_SeekTarget")],
        "Play": [I, ("Speed", "in", "TransportPlaySpeed")],
        "Pause": [I], "Stop": [I], "Next": [I], "Previous": [I],
        "GetTransportInfo": [I, ("CurrentTransportState", "out", "TransportState"),
                             ("CurrentTransportStatus", "out", "TransportStatus"),
                             ("CurrentSpeed", "out", "TransportPlaySpeed")],
        "GetPositionInfo": [I, ("Track", "out", "CurrentTrack"),
                            ("TrackDuration", "out", "CurrentTrackDuration"),
                            ("TrackMetaData", "out", "CurrentTrackMetaData"),
                            ("TrackURI", "out", "CurrentTrackURI"),
                            ("RelTime", "out", "RelativeTimePosition"),
                            ("AbsTime", "out", "AbsoluteTimePosition"),
                            ("RelCount", "out", "RelativeCounterPosition"),
                            ("AbsCount", "out", "AbsoluteCounterPosition")],
        "GetMediaInfo": [I, ("NrTracks", "out", "NumberOfTracks"),
                         ("MediaDuration", "out", "CurrentMediaDuration"),
                         ("CurrentURI", "out", "AVTransportURI"),
                         ("CurrentURIMetaData", "out", "AVTransportURIMetaData"),
                         ("NextURI", "out", "NextAVTransportURI"),
                         ("NextURIMetaData", "out", "NextAVTransportURIMetaData"),
                         ("PlayMedium", "out", "PlaybackStorageMedium"),
                         ("RecordMedium", "out", "RecordStorageMedium"),
                         ("WriteStatus", "out", "RecordMediumWriteStatus")],
        "GetTransportSettings": [I, ("PlayMode", "out", "CurrentPlayMode"),
                                 ("RecQualityMode", "out", "CurrentRecordQualityMode")],
    },
    "RenderingControl": {
        "GetVolume": [I, CH, ("CurrentVolume", "out", "Volume")],
        "SetVolume": [I, CH, ("DesiredVolume", "in", "Volume")],
        "GetMute": [I, CH, ("CurrentMute", "out", "Mute")],
        "SetMute": [I, CH, ("DesiredMute", "in", "Mute")],
        "GetBass": [I, ("CurrentBass", "out", "Bass")],
        "SetBass": [I, ("DesiredBass", "in", "Bass")],
        "GetTreble": [I, ("CurrentTreble", "out", "Treble")],
        "SetTreble": [I, ("DesiredTreble", "in", "Treble")],
        "GetLoudness": [I, CH, ("CurrentLoudness", "out", "Loudness")],
        "SetLoudness": [I, CH, ("DesiredLoudness", "in", "Loudness")],
    },
    "GroupRenderingControl": {
        "GetGroupVolume": [I, ("CurrentVolume", "out", "GroupVolume")],
        "SetGroupVolume": [I, ("DesiredVolume", "in", "GroupVolume")],
    },
    "ZoneGroupTopology": {
        "GetZoneGroupState": [("ZoneGroupState", "out", "ZoneGroupState")],
    },
}
# State variables: type, whether they are evented (through LastChange or on their own),
# and the values allowed.
VARIABLES = {
    "AVTransport": {
        "TransportState": ("string", ["STOPPED", "PLAYING", "PAUSED_PLAYBACK", "TRANSITIONING"]),
        "TransportStatus": ("string", None), "TransportPlaySpeed": ("string", ["1"]),
        "CurrentPlayMode": ("string", ["NORMAL", "REPEAT_ALL", "REPEAT_ONE", "SHUFFLE_NOREPEAT",
                                       "SHUFFLE", "SHUFFLE_REPEAT_ONE"]),
        "CurrentRecordQualityMode": ("string", None), "NumberOfTracks": ("ui4", None),
        "CurrentTrack": ("ui4", None), "CurrentTrackDuration": ("string", None),
        "CurrentMediaDuration": ("string", None), "CurrentTrackMetaData": ("string", None),
        "CurrentTrackURI": ("string", None), "AVTransportURI": ("string", None),
        "AVTransportURIMetaData": ("string", None), "NextAVTransportURI": ("string", None),
        "NextAVTransportURIMetaData": ("string", None), "PlaybackStorageMedium": ("string", None),
        "RecordStorageMedium": ("string", None), "RecordMediumWriteStatus": ("string", None),
        "RelativeTimePosition": ("string", None), "AbsoluteTimePosition": ("string", None),
        "RelativeCounterPosition": ("i4", None), "AbsoluteCounterPosition": ("i4", None),
        "LastChange": ("string", None),
        "A_ARG_TYPE_InstanceID": ("ui4", None),
        "A_ARG_TYPE_SeekMode": ("string", ["TRACK_NR", "REL_TIME", "TIME_DELTA"]),
        "A_ARG_TYPE_SeekTarget": ("string", None), "A_ARG_TYPE_ObjectID": ("string", None),
        "A_ARG_TYPE_NumTracks": ("ui4", None), "A_ARG_TYPE_ManyURIs": ("string", None),
        "A_ARG_TYPE_ManyURIMetaData": ("string", None), "A_ARG_TYPE_URI": ("string", None),
        "A_ARG_TYPE_URIMetaData": ("string", None), "A_ARG_TYPE_TrackNumber": ("ui4", None),
        "A_ARG_TYPE_EnqueueAsNext": ("boolean", None), "A_ARG_TYPE_MemberID": ("string", None),
        "A_ARG_TYPE_GroupID": ("string", None),
    },
    "RenderingControl": {
        "Volume": ("ui2", None), "Mute": ("boolean", None), "Bass": ("i2", None),
        "Treble": ("i2", None), "Loudness": ("boolean", None), "LastChange": ("string", None),
        "A_ARG_TYPE_InstanceID": ("ui4", None),
        "A_ARG_TYPE_Channel": ("string", ["Master", "LF", "RF"]),
    },
    "GroupRenderingControl": {
        "GroupVolume": ("ui2", None), "GroupMute": ("boolean", None),
        "GroupVolumeChangeable": ("boolean", None), "A_ARG_TYPE_InstanceID": ("ui4", None),
    },
    "ZoneGroupTopology": {"ZoneGroupState": ("string", None), "ZoneGroupName": ("string", None),
                          "ZoneGroupID": ("string", None), "ZonePlayerUUIDsInGroup": ("string", None)},
}
EVENTED = {"LastChange", "GroupVolume", "GroupMute", "GroupVolumeChangeable", "ZoneGroupState",
           "ZoneGroupName", "ZoneGroupID", "ZonePlayerUUIDsInGroup"}


def scpd(service):
    actions = []
    for name, args in ACTIONS[service].items():
        a = "".join("<argument><name>%s</name><direction>%s</direction>"
                    "<relatedStateVariable>%s</relatedStateVariable></argument>" % arg for arg in args)
        actions.append("<action><name>%s</name><argumentList>%s</argumentList></action>" % (name, a))
    variables = []
    for name, (kind, allowed) in VARIABLES[service].items():
        values = ("<allowedValueList>%s</allowedValueList>" % "".join(
            "<allowedValue>%s</allowedValue>" % v for v in allowed)) if allowed else ""
        variables.append('<stateVariable sendEvents="%s"><name>%s</name><dataType>%s</dataType>%s'
                         '</stateVariable>' % ("yes" if name in EVENTED else "no", name, kind, values))
    return ('<?xml version="1.0" encoding="utf-8"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
            '<specVersion><major>1</major><minor>0</minor></specVersion>'
            '<actionList>%s</actionList><serviceStateTable>%s</serviceStateTable></scpd>'
            % ("".join(actions), "".join(variables)))


def service_list(names):
    out = []
    for n in names:
        control, event, scpd_url = SERVICE_INFO[n]
        out.append("<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
                   "<serviceId>urn:upnp-org:serviceId:%s</serviceId><controlURL>%s</controlURL>"
                   "<eventSubURL>%s</eventSubURL><SCPDURL>%s</SCPDURL></service>"
                   % (n, n, control, event, scpd_url))
    return "<serviceList>%s</serviceList>" % "".join(out)


def description(room):
    return ('<?xml version="1.0" encoding="utf-8"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            '<specVersion><major>1</major><minor>0</minor></specVersion><device>'
            '<deviceType>%s</deviceType><friendlyName>%s - Sonos One - %s</friendlyName>'
            '<manufacturer>Sonos, Inc.</manufacturer><manufacturerURL>http://www.sonos.com</manufacturerURL>'
            '<modelNumber>S18</modelNumber><modelDescription>Sonos One</modelDescription>'
            '<modelName>Sonos One</modelName><modelURL>http://www.sonos.com/products/zoneplayers/S18</modelURL>'
            '<softwareVersion>70.3-35220</softwareVersion><swGen>2</swGen>'
            '<hardwareVersion>1.20.1.6-2.1</hardwareVersion><serialNum>%s</serialNum>'
            '<MACAddress>%s</MACAddress><UDN>uuid:%s</UDN><minCompatibleVersion>69.0-00000</minCompatibleVersion>'
            '<displayVersion>15.4</displayVersion><zoneType>14</zoneType><feature1>0x00000000</feature1>'
            '<roomName>%s</roomName><displayName>One</displayName>%s<deviceList><device>'
            '<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>'
            '<friendlyName>%s - Sonos One Media Renderer</friendlyName><manufacturer>Sonos, Inc.</manufacturer>'
            '<modelName>Sonos One</modelName><UDN>uuid:%s_MR</UDN>%s</device></deviceList>'
            '</device></root>'
            % (ZONE_PLAYER, escape(room.ip), escape(room.uid), escape(room.serial()),
               escape(room.mac()), escape(room.uid), escape(room.name),
               service_list(["ZoneGroupTopology"]), escape(room.name), escape(room.uid),
               service_list(["AVTransport", "RenderingControl", "GroupRenderingControl"])))


# -- GENA: subscriptions and the events each one is sent ----------------------------------
SUBS = {}     # sid -> {"room", "service", "callback", "expires", "seq", "last", "failures"}
EVENTS = []   # what was sent: sid, room, service, seq, body


def lastchange(namespace, inner):
    return ('<Event xmlns="urn:schemas-upnp-org:metadata-1-0/%s/"><InstanceID val="0">%s'
            '</InstanceID></Event>' % (namespace, inner))


def val(name, value, channel=None):
    ch = ' channel=%s' % quoteattr(channel) if channel else ""
    return "<%s%s val=%s/>" % (name, ch, quoteattr(str(value)))


def event_properties(room, service):
    """The evented state of `room` for `service`, as (name, text) pairs: never empty."""
    if service == "AVTransport":
        boss = coordinator_of(room)
        boss.current_position()
        queued = boss.av_uri.startswith("x-rincon-queue:")
        uri, meta = ("", "")
        if 1 <= boss.track <= len(boss.queue):
            uri, meta = boss.queue[boss.track - 1]
        elif not queued:
            uri, meta = boss.av_uri, boss.av_meta
        d = boss.duration()
        nxt = boss.queue[boss.track] if queued and 0 < boss.track < len(boss.queue) else ("", "")
        inner = "".join([
            val("TransportState", boss.state), val("CurrentPlayMode", boss.play_mode),
            val("CurrentCrossfadeMode", 0),
            val("NumberOfTracks", len(boss.queue) if queued else 1),
            val("CurrentTrack", boss.track if queued else 1), val("CurrentSection", 0),
            val("CurrentTrackURI", uri), val("CurrentTrackDuration", hms(d) if d is not None else "0:00:00"),
            val("CurrentTrackMetaData", meta), val("NextTrackURI", nxt[0]),
            val("NextTrackMetaData", nxt[1]),
            val("EnqueuedTransportURI", boss.av_uri if queued else ""),
            val("EnqueuedTransportURIMetaData", ""),
            val("AVTransportURI", room.av_uri), val("AVTransportURIMetaData", room.av_meta),
            val("NextAVTransportURI", ""), val("NextAVTransportURIMetaData", ""),
            val("CurrentTransportActions", "Set, Stop, Pause, Play, X_DLNA_SeekTime, Next, Previous"),
            val("CurrentValidPlayModes", "SHUFFLE,REPEAT,REPEATONE,CROSSFADE"),
            val("TransportStatus", "OK"), val("PlaybackStorageMedium", "NETWORK"),
            val("RecordStorageMedium", "NOT_IMPLEMENTED"), val("RecordMediumWriteStatus", "NOT_IMPLEMENTED"),
            val("CurrentRecordQualityMode", "NOT_IMPLEMENTED"), val("TransportPlaySpeed", 1),
            val("CurrentMediaDuration", "NOT_IMPLEMENTED")])
        return [("LastChange", lastchange("AVT", inner))]
    if service == "RenderingControl":
        inner = "".join([
            val("Volume", room.volume, "Master"), val("Volume", 100, "LF"), val("Volume", 100, "RF"),
            val("Mute", int(room.muted), "Master"), val("Mute", 0, "LF"), val("Mute", 0, "RF"),
            val("Mute", 0, "SpeakerOnly"), val("Bass", room.bass), val("Treble", room.treble),
            val("Loudness", int(room.loudness), "Master"), val("OutputFixed", 0),
            val("HeadphoneConnected", 0), val("SpeakerSize", 3), val("SubGain", 0),
            val("SubCrossover", 0), val("SubPolarity", 0), val("SubEnabled", 1),
            val("PresetNameList", "FactoryDefaults")])
        return [("LastChange", lastchange("RCS", inner))]
    if service == "GroupRenderingControl":
        boss = coordinator_of(room)
        members = [HOUSE[u] for u in ORDER if HOUSE[u].coordinator == boss.uid] or [boss]
        return [("GroupMute", "1" if all(m.muted for m in members) else "0"),
                ("GroupVolume", str(round(sum(m.volume for m in members) / len(members)))),
                ("GroupVolumeChangeable", "1")]
    members = [u for u in ORDER if HOUSE[u].coordinator == room.coordinator]
    return [("ZoneGroupState", topology_xml(room)), ("ThirdPartyMediaServersX", ""),
            ("AvailableSoftwareUpdate", '<UpdateItem xmlns="urn:schemas-rinconnetworks-com:update-1-0" Type="Software"/>'),
            ("AlarmRunSequence", "RINCON_0:0:0"), ("ZoneGroupName", coordinator_of(room).name),
            ("ZoneGroupID", room.coordinator + ":7"), ("ZonePlayerUUIDsInGroup", ",".join(members)),
            ("AreasUpdateID", ""), ("SourceAreasUpdateID", ""), ("NetsettingsUpdateID", "")]


def propertyset(props):
    return ('<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">%s</e:propertyset>'
            % "".join("<e:property><%s>%s</%s></e:property>" % (k, escape(v), k) for k, v in props))


def notifier():
    """Sends each subscription its first event and then one on every change of state, as
    players do; a listener that refuses (412) or stays unreachable loses its subscription."""
    while True:
        time.sleep(0.1)
        out = []
        with LOCK:
            now = time.monotonic()
            for sid, sub in list(SUBS.items()):
                if sub["expires"] < now:
                    del SUBS[sid]
                    continue
                room = HOUSE[sub["room"]]
                if room.uid in VANISHED:
                    continue
                body = propertyset(event_properties(room, sub["service"]))
                if body != sub["last"]:
                    sub["last"] = body
                    out.append((sid, sub, sub["seq"], body, room.ip))
                    sub["seq"] += 1
        for sid, sub, seq, body, ip in out:
            url = urllib.parse.urlsplit(sub["callback"])
            status = None
            try:
                c = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=3,
                                               source_address=(ip, 0))
                c.request("NOTIFY", url.path or "/", body.encode("utf-8"),
                          {"HOST": url.netloc, "CONTENT-TYPE": 'text/xml; charset="utf-8"',
                           "NT": "upnp:event", "NTS": "upnp:propchange", "SID": sid, "SEQ": str(seq)})
                status = c.getresponse().status
                c.close()
            except OSError:
                pass
            with LOCK:
                EVENTS.append({"sid": sid, "room": sub["room"], "service": sub["service"], "seq": seq,
                               "body": body, "status": status, "time": time.time()})
                del EVENTS[:-400]
                if status == 412 or (status is None and sub["failures"] >= 5):
                    SUBS.pop(sid, None)
                elif status is None:
                    sub["failures"] += 1
                    sub["last"] = None  # sent again until the listener answers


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
            if self.path in SCPD_URLS:
                return self.send(200, scpd(SCPD_URLS[self.path]))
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

        def empty(self, status, headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Server", "Linux UPnP/1.0 Sonos/70.3-35220 (ZPS12)")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_SUBSCRIBE(self):
            if self.vanished():
                return
            service = EVENT_URLS.get(self.path)
            if not service:
                return self.empty(404)
            m = re.fullmatch(r"Second-(\d+)", self.headers.get("TIMEOUT", "Second-1800").strip())
            seconds = min(int(m.group(1)), 86400) if m else 1800
            sid = self.headers.get("SID")
            callback = self.headers.get("CALLBACK", "")
            with LOCK:
                if sid:
                    # A renewal names its subscription and nothing else.
                    if sid not in SUBS or callback or self.headers.get("NT"):
                        return self.empty(412 if sid not in SUBS else 400)
                    SUBS[sid]["expires"] = time.monotonic() + seconds
                else:
                    url = re.match(r"<(http://[^>]+)>", callback.strip())
                    if self.headers.get("NT") != "upnp:event" or not url:
                        return self.empty(412)
                    sid = "uuid:%s_sub%010d" % (room.uid, len(EVENTS) + len(SUBS) + int(time.time()) % 100000)
                    while sid in SUBS:
                        sid += "0"
                    SUBS[sid] = {"room": room.uid, "service": service, "callback": url.group(1),
                                 "expires": time.monotonic() + seconds, "seq": 0, "last": None,
                                 "failures": 0}
                CALLS.append({"room": room.uid, "service": service, "action": "SUBSCRIBE",
                              "args": {"SID": sid}, "time": time.time()})
            self.empty(200, [("SID", sid), ("TIMEOUT", "Second-%d" % seconds)])

        def do_UNSUBSCRIBE(self):
            if self.vanished():
                return
            sid = self.headers.get("SID", "")
            with LOCK:
                gone = SUBS.pop(sid, None)
            self.empty(200 if gone else 412)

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
                subs = [{"sid": k, "room": v["room"], "service": v["service"], "callback": v["callback"]}
                        for k, v in SUBS.items()]
                self.reply({"calls": CALLS, "media": MEDIA, "searches": SEARCHES, "rooms": rooms,
                            "subscriptions": subs, "events": EVENTS})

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
                    EVENTS.clear()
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
    threading.Thread(target=notifier, daemon=True).start()
    host, port = cfg["control"].rsplit(":", 1)
    control = Server((host, int(port)), control_handler())
    control.serve_forever()


if __name__ == "__main__":
    main()
