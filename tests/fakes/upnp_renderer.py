#!/usr/bin/env python3
"""A fake UPnP media renderer on loopback, for the DLNA output tests.

Usage: upnp_renderer.py CONFIG.json PORTFILE

It serves the description documents the config names ("docs": path -> text, "big":
path -> size of a junk document, "slow": path -> seconds to wait before answering,
"drip": path -> seconds between the bytes of its document), answers SOAP on any other POST path as an AVTransport
and RenderingControl would, and records every request. GET /_state returns the record
and state as JSON; POST /_state merges a JSON object into the state (for instance
{"transport": "STOPPED"} or {"faults": {"Seek": {"status": 500, "code": "711"}}}).

"bind" is the address to serve on (127.0.0.1 by default). With "ssdp": {"locations":
[...], "delay": seconds}, it also answers SSDP searches on that address's interface (run
it inside a test's network namespace): one answer per location after the delay, a
location starting with "/" being a path on this server.

With "device": {"name", "udn", "manufacturer", "model"}, it describes itself as real
renderers do: "/description.xml" with the AVTransport, RenderingControl and
ConnectionManager services (ids, SCPD, control and event URLs), their SCPD documents
whose arguments name the real state variables, and GENA eventing: SUBSCRIBE gives a SID
and a TIMEOUT, then the full state and each change (TransportState, the URI, the volume,
mute) come as NOTIFY with a LastChange event, in order, to the subscriber's CALLBACK.
With "musiccast": true in "device", it is a Yamaha MusicCast renderer: the description's
yamaha:X_device names its Extended Control base, which answers "main/setPower" and
"main/getStatus" with a "response_code".
"""
import json
import queue
import re
import sys
import threading
import time
import urllib.request
import uuid
from xml.sax.saxutils import escape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

config = json.load(open(sys.argv[1]))
lock = threading.Lock()
state = {
    "transport": "NO_MEDIA_PRESENT",
    "after_play": "PLAYING",
    "uri": "",
    "metadata": "",
    "rel_time": "0:00:00",
    "duration": "0:00:00",
    "volume": 30,
    "mute": "0",
    "faults": {},
    "garbage": {},
    "hang": [],
    "calls": [],
}
state.update(config.get("state", {}))


def arg(body, name):
    m = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    if not m:
        return None
    text = m.group(1)
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace(
        "&apos;", "'").replace("&amp;", "&")


def envelope(service, action, values):
    inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values.items())
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>'
            % (action, service, inner, action))


def fault(code):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>'
            '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%s</errorCode>'
            '<errorDescription>refused</errorDescription></UPnPError></detail></s:Fault></s:Body>'
            '</s:Envelope>' % code)


AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RC = "urn:schemas-upnp-org:service:RenderingControl:1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"
SERVICES = {"AVTransport": AVT, "RenderingControl": RC, "ConnectionManager": CM}

# Each action: (name, [(argument, direction, state variable)]).
ACTIONS = {
    "AVTransport": [
        ("SetAVTransportURI", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("CurrentURI", "in", "AVTransportURI"),
                               ("CurrentURIMetaData", "in", "AVTransportURIMetaData")]),
        ("GetMediaInfo", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("NrTracks", "out", "NumberOfTracks"),
                          ("MediaDuration", "out", "CurrentMediaDuration"), ("CurrentURI", "out", "AVTransportURI"),
                          ("CurrentURIMetaData", "out", "AVTransportURIMetaData"),
                          ("NextURI", "out", "NextAVTransportURI"),
                          ("NextURIMetaData", "out", "NextAVTransportURIMetaData"),
                          ("PlayMedium", "out", "PlaybackStorageMedium"),
                          ("RecordMedium", "out", "RecordStorageMedium"),
                          ("WriteStatus", "out", "RecordMediumWriteStatus")]),
        ("GetTransportInfo", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"),
                              ("CurrentTransportState", "out", "TransportState"),
                              ("CurrentTransportStatus", "out", "TransportStatus"),
                              ("CurrentSpeed", "out", "TransportPlaySpeed")]),
        ("GetPositionInfo", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("Track", "out", "CurrentTrack"),
                             ("TrackDuration", "out", "CurrentTrackDuration"),
                             ("TrackMetaData", "out", "CurrentTrackMetaData"), ("TrackURI", "out", "CurrentTrackURI"),
                             ("RelTime", "out", "RelativeTimePosition"), ("AbsTime", "out", "AbsoluteTimePosition"),
                             ("RelCount", "out", "RelativeCounterPosition"),
                             ("AbsCount", "out", "AbsoluteCounterPosition")]),
        ("Stop", [("InstanceID", "in", "A_ARG_TYPE_InstanceID")]),
        ("Play", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("Speed", "in", "TransportPlaySpeed")]),
        ("Pause", [("InstanceID", "in", "A_ARG_TYPE_InstanceID")]),
        ("Seek", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("Unit", "in", "A_ARG_TYPE_SeekMode"),
                  ("Target", "in", "A_ARG_TYPE_SeekTarget")]),
    ],
    "RenderingControl": [
        ("GetVolume", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("Channel", "in", "A_ARG_TYPE_Channel"),
                       ("CurrentVolume", "out", "Volume")]),
        ("SetVolume", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("Channel", "in", "A_ARG_TYPE_Channel"),
                       ("DesiredVolume", "in", "Volume")]),
        ("GetMute", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("Channel", "in", "A_ARG_TYPE_Channel"),
                     ("CurrentMute", "out", "Mute")]),
        ("SetMute", [("InstanceID", "in", "A_ARG_TYPE_InstanceID"), ("Channel", "in", "A_ARG_TYPE_Channel"),
                     ("DesiredMute", "in", "Mute")]),
    ],
    "ConnectionManager": [
        ("GetProtocolInfo", [("Source", "out", "SourceProtocolInfo"), ("Sink", "out", "SinkProtocolInfo")]),
        ("GetCurrentConnectionIDs", [("ConnectionIDs", "out", "CurrentConnectionIDs")]),
    ],
}
# State variables: (type, evented, allowed values).
VARIABLES = {
    "AVTransport": {
        "LastChange": ("string", True, None),
        "TransportState": ("string", False, ["STOPPED", "PLAYING", "TRANSITIONING", "PAUSED_PLAYBACK",
                                             "NO_MEDIA_PRESENT"]),
        "TransportStatus": ("string", False, ["OK", "ERROR_OCCURRED"]),
        "TransportPlaySpeed": ("string", False, ["1"]),
        "AVTransportURI": ("string", False, None), "AVTransportURIMetaData": ("string", False, None),
        "NextAVTransportURI": ("string", False, None), "NextAVTransportURIMetaData": ("string", False, None),
        "NumberOfTracks": ("ui4", False, None), "CurrentMediaDuration": ("string", False, None),
        "PlaybackStorageMedium": ("string", False, None), "RecordStorageMedium": ("string", False, None),
        "RecordMediumWriteStatus": ("string", False, None), "CurrentTrack": ("ui4", False, None),
        "CurrentTrackDuration": ("string", False, None), "CurrentTrackMetaData": ("string", False, None),
        "CurrentTrackURI": ("string", False, None), "RelativeTimePosition": ("string", False, None),
        "AbsoluteTimePosition": ("string", False, None), "RelativeCounterPosition": ("i4", False, None),
        "AbsoluteCounterPosition": ("i4", False, None),
        "A_ARG_TYPE_SeekMode": ("string", False, ["REL_TIME", "TRACK_NR"]),
        "A_ARG_TYPE_SeekTarget": ("string", False, None), "A_ARG_TYPE_InstanceID": ("ui4", False, None),
    },
    "RenderingControl": {
        "LastChange": ("string", True, None), "Volume": ("ui2", False, None), "Mute": ("boolean", False, None),
        "A_ARG_TYPE_Channel": ("string", False, ["Master"]), "A_ARG_TYPE_InstanceID": ("ui4", False, None),
    },
    "ConnectionManager": {
        "SourceProtocolInfo": ("string", True, None), "SinkProtocolInfo": ("string", True, None),
        "CurrentConnectionIDs": ("string", True, None),
    },
}
SINK = ",".join("http-get:*:%s:*" % t for t in ("audio/mpeg", "audio/flac", "audio/x-flac", "audio/mp4",
                                                 "audio/ogg", "audio/wav", "audio/L16;rate=44100;channels=2"))


YAMAHA = ('<yamaha:X_device xmlns:yamaha="urn:schemas-yamaha-com:device-1-0">'
          "<yamaha:X_URLBase>{base}/</yamaha:X_URLBase><yamaha:X_serviceList><yamaha:X_service>"
          "<yamaha:X_specType>urn:schemas-yamaha-com:service:X_YamahaRemoteControl:1</yamaha:X_specType>"
          "<yamaha:X_controlURL>/YamahaRemoteControl/ctrl</yamaha:X_controlURL>"
          "<yamaha:X_unitDescURL>/YamahaRemoteControl/desc.xml</yamaha:X_unitDescURL></yamaha:X_service>"
          "<yamaha:X_service><yamaha:X_specType>urn:schemas-yamaha-com:service:X_YamahaExtendedControl:1"
          "</yamaha:X_specType><yamaha:X_yxcControlURL>/YamahaExtendedControl/v1/</yamaha:X_yxcControlURL>"
          "<yamaha:X_yxcVersion>1911</yamaha:X_yxcVersion></yamaha:X_service></yamaha:X_serviceList>"
          "</yamaha:X_device>")


def standard_docs(device):
    services = "".join(
        "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s</serviceId>"
        "<SCPDURL>/%s/scpd.xml</SCPDURL><controlURL>/%s/control</controlURL>"
        "<eventSubURL>/%s/event</eventSubURL></service>" % (t, n, n, n, n) for n, t in SERVICES.items())
    docs = {"/description.xml": (
        '<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
        "<friendlyName>%s</friendlyName><manufacturer>%s</manufacturer><modelName>%s</modelName>"
        "<UDN>%s</UDN><serviceList>%s</serviceList></device>%s</root>"
        % (escape(device.get("name", "Renderer")), escape(device.get("manufacturer", "Acme")),
           escape(device.get("model", "Box 2")), escape(device.get("udn", "uuid:renderer")), services,
           YAMAHA if device.get("musiccast") else ""))}
    for name in SERVICES:
        actions = "".join(
            "<action><name>%s</name><argumentList>%s</argumentList></action>" % (
                a, "".join("<argument><name>%s</name><direction>%s</direction>"
                           "<relatedStateVariable>%s</relatedStateVariable></argument>" % arg for arg in args))
            for a, args in ACTIONS[name])
        variables = "".join(
            '<stateVariable sendEvents="%s"><name>%s</name><dataType>%s</dataType>%s</stateVariable>' % (
                "yes" if evented else "no", v, kind,
                "<allowedValueList>%s</allowedValueList>" % "".join(
                    "<allowedValue>%s</allowedValue>" % x for x in allowed) if allowed else "")
            for v, (kind, evented, allowed) in VARIABLES[name].items())
        docs["/%s/scpd.xml" % name] = (
            '<?xml version="1.0"?>\n<scpd xmlns="urn:schemas-upnp-org:service-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion>"
            "<actionList>%s</actionList><serviceStateTable>%s</serviceStateTable></scpd>" % (actions, variables))
    return docs


if "device" in config:
    for path, text in standard_docs(config["device"]).items():
        config.setdefault("docs", {}).setdefault(path, text)

subscriptions = {}  # sid -> {"service", "callback", "queue"}


def evented(service):
    # What a subscriber of the service is told: the variables LastChange carries.
    if service == "AVTransport":
        return {"TransportState": state["transport"], "TransportStatus": "OK", "TransportPlaySpeed": "1",
                "AVTransportURI": state["uri"] or "", "CurrentTrackURI": state["uri"] or "",
                "CurrentTrackDuration": state["duration"], "CurrentMediaDuration": state["duration"],
                "NumberOfTracks": "1" if state["uri"] else "0"}
    if service == "RenderingControl":
        return {"Volume": str(state["volume"]), "Mute": state["mute"]}
    return {}


def last_change(service, values):
    ns = "urn:schemas-upnp-org:metadata-1-0/%s/" % ("AVT" if service == "AVTransport" else "RCS")
    inner = "".join('<%s%s val="%s"/>' % (k, ' channel="Master"' if service == "RenderingControl" else "",
                                         escape(v, {'"': "&quot;"})) for k, v in values.items())
    event = '<Event xmlns="%s"><InstanceID val="0">%s</InstanceID></Event>' % (ns, inner)
    return ('<?xml version="1.0"?>\n<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">'
            "<e:property><LastChange>%s</LastChange></e:property></e:propertyset>" % escape(event))


def deliver(sid, sub):
    seq = 0
    while True:
        body = sub["queue"].get()
        if body is None:
            return
        request = urllib.request.Request(sub["callback"], data=body.encode(), method="NOTIFY", headers={
            "Content-Type": 'text/xml; charset="utf-8"', "NT": "upnp:event", "NTS": "upnp:propchange",
            "SID": sid, "SEQ": str(seq)})
        seq += 1
        try:
            # Some control points never answer a NOTIFY: what was sent is enough.
            urllib.request.urlopen(request, timeout=2).read()
        except Exception:  # noqa: BLE001
            pass


def notify_changes(before):
    # Called under the lock with each service's values before the change.
    for sid, sub in subscriptions.items():
        now = evented(sub["service"])
        changed = {k: v for k, v in now.items() if before.get(sub["service"], {}).get(k) != v}
        if changed:
            sub["queue"].put(last_change(sub["service"], changed))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/xml"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_state":
            with lock:
                return self.send(200, json.dumps(state), "application/json")
        if self.path.startswith("/YamahaExtendedControl/v1/") and config.get("device", {}).get("musiccast"):
            return self.extended_control(self.path[len("/YamahaExtendedControl/v1/"):])
        with lock:
            state["calls"].append({"get": self.path})
        drip = config.get("drip", {})
        if self.path in drip and self.path in config.get("docs", {}):
            data = config["docs"][self.path].encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(float(drip[self.path]))
            except OSError:
                pass
            return
        slow = config.get("slow", {})
        if self.path in slow:
            time.sleep(float(slow[self.path]))
        docs = config.get("docs", {})
        if self.path in docs:
            base = "http://%s:%d" % self.server.server_address[:2]
            return self.send(200, docs[self.path].replace("{base}", base))
        big = config.get("big", {})
        if self.path in big:
            head = b'<?xml version="1.0"?><root><device><x>'
            return self.send(200, head + b"a" * int(big[self.path]))
        self.send(404, "")

    def extended_control(self, request):
        path, _, query = request.partition("?")
        args = dict(p.partition("=")[::2] for p in query.split("&") if p)
        with lock:
            state["calls"].append({"get": self.path})
            power = state.setdefault("power", "standby")
            if path == "main/setPower" and args.get("power") in ("on", "standby", "toggle"):
                state["power"] = args["power"] if args["power"] != "toggle" else (
                    "standby" if power == "on" else "on")
                answer = {"response_code": 0}
            elif path == "main/getStatus":
                answer = {"response_code": 0, "power": power, "sleep": 0, "volume": state["volume"],
                          "mute": state["mute"] == "1", "max_volume": 100, "input": "server"}
            else:
                answer = {"response_code": 3}  # invalid request
        self.send(200, json.dumps(answer), "application/json")

    def do_SUBSCRIBE(self):  # noqa: N802
        service = self.path.strip("/").split("/")[0]
        with lock:
            state["calls"].append({"subscribe": self.path, "sid": self.headers.get("SID", "")})
            if service not in SERVICES or "device" not in config:
                return self.send(404, "")
            sid = self.headers.get("SID")
            if sid:
                if sid not in subscriptions:
                    return self.send(412, "")
            else:
                callback = self.headers.get("CALLBACK", "").strip().lstrip("<").split(">")[0]
                if self.headers.get("NT") != "upnp:event" or not callback.startswith("http://"):
                    return self.send(412, "")
                sid = "uuid:" + str(uuid.uuid4())
                sub = {"service": service, "callback": callback, "queue": queue.Queue()}
                subscriptions[sid] = sub
                threading.Thread(target=deliver, args=(sid, sub), daemon=True).start()
                # The first event is the whole state, sent once the answer has gone.
                sub["queue"].put(last_change(service, evented(service)))
        self.send_response(200)
        self.send_header("SID", sid)
        self.send_header("TIMEOUT", "Second-1800")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_UNSUBSCRIBE(self):  # noqa: N802
        with lock:
            state["calls"].append({"unsubscribe": self.path})
            sub = subscriptions.pop(self.headers.get("SID", ""), None)
        if sub:
            sub["queue"].put(None)
        self.send(200 if sub else 412, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path == "/_state":
            with lock:
                before = {n: evented(n) for n in SERVICES}
                state.update(json.loads(body))
                notify_changes(before)
            return self.send(200, "{}", "application/json")
        soapaction = self.headers.get("SOAPACTION", "")
        service, _, action = soapaction.strip('"').partition("#")
        with lock:
            state["calls"].append({"path": self.path, "action": action, "soapaction": soapaction,
                                   "content_type": self.headers.get("Content-Type", ""),
                                   "body": body})
            hang = action in state["hang"]
            f = state["faults"].get(action)
            garbage = state["garbage"].get(action)
        if hang:
            time.sleep(30)
        if f:
            text = fault(f["code"]) if "code" in f else f.get("body", "")
            return self.send(f.get("status", 500), text)
        if garbage is not None:
            return self.send(200, garbage)
        values = {}
        with lock:
            before = {n: evented(n) for n in SERVICES}
            if action == "SetAVTransportURI":
                state["uri"] = arg(body, "CurrentURI")
                state["metadata"] = arg(body, "CurrentURIMetaData")
                state["transport"] = "STOPPED"
            elif action == "Play":
                state["transport"] = state["after_play"]
            elif action == "Pause":
                state["transport"] = "PAUSED_PLAYBACK"
            elif action == "Stop":
                state["transport"] = "STOPPED"
            elif action == "Seek":
                state["rel_time"] = arg(body, "Target")
            elif action == "SetVolume":
                state["volume"] = int(arg(body, "DesiredVolume"))
            elif action == "GetTransportInfo":
                values = {"CurrentTransportState": state["transport"],
                          "CurrentTransportStatus": "OK", "CurrentSpeed": "1"}
            elif action == "GetPositionInfo":
                values = {"Track": "1", "TrackDuration": state["duration"],
                          "TrackURI": state["uri"],
                          "RelTime": state["rel_time"], "AbsTime": "NOT_IMPLEMENTED"}
            elif action == "GetVolume":
                values = {"CurrentVolume": str(state["volume"])}
            elif action == "GetMute":
                values = {"CurrentMute": state["mute"]}
            elif action == "SetMute":
                state["mute"] = "1" if arg(body, "DesiredMute") in ("1", "true") else "0"
            elif action == "GetMediaInfo":
                values = {"NrTracks": "1" if state["uri"] else "0", "MediaDuration": state["duration"],
                          "CurrentURI": escape(state["uri"] or ""),
                          "CurrentURIMetaData": escape(state["metadata"] or ""), "NextURI": "",
                          "NextURIMetaData": "", "PlayMedium": "NETWORK", "RecordMedium": "NOT_IMPLEMENTED",
                          "WriteStatus": "NOT_IMPLEMENTED"}
            elif action == "GetProtocolInfo":
                values = {"Source": "", "Sink": SINK}
            elif action == "GetCurrentConnectionIDs":
                values = {"ConnectionIDs": "0"}
            notify_changes(before)
        self.send(200, envelope(service, action, values))


def search_listener(host):
    import socket
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", 1900))
    listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton("239.255.255.250") + socket.inet_aton(host))
    return listener


def answer_searches(listener, host, port, ssdp):
    import socket
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind((host, 0))
    locations = [l if not l.startswith("/") else "http://%s:%d%s" % (host, port, l)
                 for l in ssdp.get("locations", [])]
    while True:
        data, peer = listener.recvfrom(65535)
        if not data.startswith(b"M-SEARCH"):
            continue
        time.sleep(float(ssdp.get("delay", 0)))
        for location in locations:
            sender.sendto(("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\n"
                           "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
                           "LOCATION: %s\r\n\r\n" % location).encode(), peer)
            # Paced, so that a flood is not lost to the receiver's buffer.
            time.sleep(0.001)


class Server(ThreadingHTTPServer):
    def server_bind(self):
        # Not HTTPServer's: its reverse lookup of the address waits for a name server that
        # a test's namespace does not have.
        import socketserver
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


server = Server((config.get("bind", "127.0.0.1"), 0), Handler)
server.daemon_threads = True
if "ssdp" in config:
    # Listening before the port is told, so that no search of the test is missed.
    threading.Thread(target=answer_searches, daemon=True,
                     args=(search_listener(config["bind"]), config["bind"],
                           server.server_address[1],
                           config["ssdp"])).start()
with open(sys.argv[2] + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
