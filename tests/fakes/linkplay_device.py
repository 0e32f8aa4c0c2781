#!/usr/bin/env python3
"""A LinkPlay device: "/httpapi.asp?command=..." over HTTPS (with the certificate and
key it is given) and/or plain HTTP, answering as the LinkPlay HTTP API describes and real
devices reply, and fetching the tracks it is told to play. Optionally a UPnP renderer
description with an SSDP answer, for tests in a test's network namespace.

What real devices do and this one does too: every value of a status is a string;
"getPlayerStatus" and "getPlayerStatusEx" carry the Title, Artist and Album as hex of
their UTF-8 ("Unknown" when there is none) with "mute", "plicount", "offset_pts"...;
"getMetaInfo" gives them plainly under "metaData"; "getStatusEx" names the device's
"project" (WiiM_Pro_with_gc4a, UP2STREAM_AMP_V4...) among its many fields;
"multiroom:getSlaveList" lists the followers; commands answer "OK", anything unknown
"unknown command".

Configuration (JSON file named on the command line):
  {"ip": "127.0.0.1", "https_port": 0, "http_port": 0,   # null: that scheme is not served
   "cert": "c.pem", "key": "k.pem",
   "status": {"uuid": "...", "DeviceName": "...", "project": "WiiM_Pro_with_gc4a"},
   "slaves": [{"name": "...", "ip": "...", "uuid": "..."}],
   "ssdp": {"name": "...", "udn": "uuid:..."},          # answer M-SEARCH on port 1900
   "play_seconds": 4, "vol": "30",
   "garbage": ["getPlayerStatus"], "oversize": [...], "silent": [...], "error_status": [...], "error_status_https": [...],
   "log": "/path"}     # "SCHEME COMMAND" per request and "fetched URL BYTES"
Prints "ready HTTPS_PORT HTTP_PORT" (0 for a scheme not served).
"""
import json
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cfg = json.load(open(sys.argv[1]))
lock = threading.Lock()
player = {"status": "none", "curpos": 0.0, "totlen": 0, "gen": 0, "vol": str(cfg.get("vol", "30")), "mute": "0",
          "url": ""}
UNKNOWN = "Unknown".encode().hex().upper()


def log(text):
    if cfg.get("log"):
        with lock, open(cfg["log"], "a") as f:
            f.write(text + "\n")


def run_stream(url, gen):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            size = len(r.read())
        log("fetched %s %d" % (url, size))
    except Exception as e:  # noqa: BLE001
        log("fetch failed %s %s" % (url, e))
        with lock:
            player["status"] = "stop"
        return
    total = float(cfg.get("play_seconds", 4))
    with lock:
        if player["gen"] != gen:
            return
        player.update(status="play", totlen=int(total * 1000))
    while True:
        time.sleep(0.1)
        with lock:
            if player["gen"] != gen or player["status"] == "stop":
                return
            if player["status"] == "play":
                player["curpos"] += 100
            if player["curpos"] >= total * 1000:
                player["status"] = "stop"
                return


def hexed(text):
    return text.encode().hex().upper() if text else UNKNOWN


def title():
    return urllib.parse.unquote(player["url"].rsplit("/", 1)[-1]) if player["url"] else ""


def status_ex():
    own = cfg.get("status", {})
    if not own or not isinstance(own, dict):
        return own
    # The fields every firmware sends around the three the program reads.
    out = {"language": "en_us", "ssid": "LinkPlay_Speaker", "hideSSID": "1", "firmware": "Linkplay.4.8.618780",
           "build": "release", "Release": "20240812", "group": "1" if cfg.get("master") else "0",
           "wmrm_version": "4.2", "expired": "0", "internet": "1", "MAC": "08:E9:F6:8F:8A:2C",
           "netstat": "2", "apcli0": cfg.get("ip", "127.0.0.1"), "eth0": "", "hardware": "A98",
           "VersionUpdate": "0", "NewVer": "0", "mcu_ver": "0", "capability": "0x28e90b80",
           "streams_all": "0x7bff7ffe", "streams": "0x7b9831fe", "region": "unknown", "RSSI": "-52",
           "battery": "0", "battery_percent": "0", "securemode": "1", "upnp_version": "1005"}
    out.update(own)
    if "project" in own:
        out.setdefault("priv_prj", own["project"])
    if "DeviceName" in own:
        out.setdefault("GroupName", own["DeviceName"])
    return out


def player_status(extended):
    p = player
    out = {"type": "0", "ch": "0", "mode": "10" if p["url"] else "0", "loop": "0", "eq": "0",
           "status": p["status"], "curpos": str(int(p["curpos"])), "offset_pts": str(int(p["curpos"])),
           "totlen": str(p["totlen"]), "Title": hexed(title()), "Artist": UNKNOWN, "Album": UNKNOWN,
           "alarmflag": "0", "plicount": "1" if p["url"] else "0", "plicurr": "1" if p["url"] else "0",
           "vol": p["vol"], "mute": p["mute"]}
    if extended:
        out["vendor"] = ""
    return out


def handle(scheme, command):
    if command == "getStatusEx":
        return json.dumps(status_ex())
    if command in ("getPlayerStatus", "getPlayerStatusEx"):
        with lock:
            return json.dumps(player_status(command == "getPlayerStatusEx"))
    if command == "getMetaInfo":
        with lock:
            return json.dumps({"metaData": {"album": "", "title": title(), "subtitle": "", "artist": "",
                                            "albumArtURI": "un_known", "sampleRate": "44100", "bitDepth": "16",
                                            "bitRate": "", "trackId": ""}})
    if command == "multiroom:getSlaveList":
        slaves = [dict({"name": s.get("name", ""), "uuid": s.get("uuid", ""), "ip": s.get("ip", ""),
                        "version": "4.2", "type": "WiiMu-A31", "channel": 0, "volume": 30, "mute": 0,
                        "battery_percent": 0, "battery_charging": 0}) for s in cfg.get("slaves", [])]
        return json.dumps({"slaves": len(slaves), "wmrm_version": "4.2", "slave_list": slaves})
    parts = command.split(":", 2)
    if parts[0] != "setPlayerCmd" or len(parts) < 2:
        return "unknown command"
    with lock:
        if parts[1] == "play" and len(parts) == 3:
            player["gen"] += 1
            player.update(status="load", curpos=0.0, totlen=0, url=parts[2])
            threading.Thread(target=run_stream, args=(parts[2], player["gen"]), daemon=True).start()
        elif parts[1] == "pause":
            if player["status"] == "play":
                player["status"] = "pause"
        elif parts[1] == "resume":
            if player["status"] == "pause":
                player["status"] = "play"
        elif parts[1] == "onepause":
            player["status"] = {"play": "pause", "pause": "play"}.get(player["status"], player["status"])
        elif parts[1] == "stop":
            player["status"] = "stop"
        elif parts[1] == "seek" and len(parts) == 3:
            player["curpos"] = float(parts[2]) * 1000
        elif parts[1] == "vol" and len(parts) == 3:
            player["vol"] = parts[2]
        elif parts[1] == "mute" and len(parts) == 3 and parts[2] in ("0", "1"):
            player["mute"] = parts[2]
        elif parts[1] in ("next", "prev"):
            # A single URL has nothing after or before it: the device stays where it is.
            pass
        else:
            return "unknown command"
    return "OK"


def make_handler(scheme):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):  # noqa: N802
            path, _, query = self.path.partition("?")
            if path == "/description.xml" and cfg.get("ssdp"):
                return self.reply(description(), "text/xml")
            if path != "/httpapi.asp":
                return self.reply("not found", status=404)
            command = dict(urllib.parse.parse_qsl(query, keep_blank_values=True)).get("command", "")
            log("%s %s" % (scheme, command))
            name = command.split(":", 2)[0] if not command.startswith("setPlayerCmd") else command.split(":")[1]
            key = command if command in ("getStatusEx", "getPlayerStatus") else name
            if key in cfg.get("silent", []):
                time.sleep(30)
                return
            if key in cfg.get("error_status", []) or key in cfg.get("error_status_" + scheme, []):
                return self.reply("busy", status=500)
            if key in cfg.get("garbage", []):
                return self.reply("<html>no json</html>")
            if key in cfg.get("oversize", []):
                return self.reply("{\"status\": \"" + "x" * (600 * 1024) + "\"}")
            self.reply(handle(scheme, command))

        def reply(self, body, content_type="text/html", status=200):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                self.wfile.write(data)
            except OSError:
                pass

        def log_message(self, *a):
            pass

    return Handler


def description():
    s = cfg["ssdp"]
    return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
            "<friendlyName>%s</friendlyName><manufacturer>Linkplay</manufacturer><modelName>WiiM</modelName>"
            "<UDN>%s</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1"
            "</serviceType><controlURL>/upnp/control/rendertransport1</controlURL></service></serviceList>"
            "</device></root>" % (s.get("name", "WiiM"), s.get("udn", "uuid:linkplay-fake")))


def serve(port, scheme):
    srv = ThreadingHTTPServer((cfg.get("ip", "127.0.0.1"), port), make_handler(scheme))
    srv.daemon_threads = True
    if scheme == "https":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cfg["cert"], cfg["key"])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def ssdp(location):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("", 1900))
    udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                   struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(cfg["ip"])))
    target = "urn:schemas-upnp-org:device:MediaRenderer:1"
    while True:
        data, addr = udp.recvfrom(65507)
        text = data.decode(errors="replace")
        if text.startswith("M-SEARCH") and target in text:
            udp.sendto(("HTTP/1.1 200 OK\r\nEXT:\r\nLOCATION: %s\r\nST: %s\r\nUSN: x\r\n\r\n"
                        % (location, target)).encode(), addr)


https = serve(cfg["https_port"], "https") if cfg.get("https_port") is not None else 0
http = serve(cfg["http_port"], "http") if cfg.get("http_port") is not None else 0
if cfg.get("ssdp"):
    threading.Thread(target=ssdp, args=("http://%s:%d/description.xml" % (cfg["ip"], http),), daemon=True).start()
print("ready %d %d" % (https, http), flush=True)
while True:
    time.sleep(3600)
