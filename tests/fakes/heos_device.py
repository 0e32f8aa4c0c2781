#!/usr/bin/env python3
"""A HEOS device as the CLI describes it: JSON replies, one per line, in the "heos"
envelope (command, result, message) with a payload where the command has one, and the
change events of a registered connection; optionally an SSDP answer and a device
description, for tests in loopback or in a test's network namespace.

What real players send and this one does too: ids are integers (often negative); players
carry "version", "network", "lineout", "serial" and, when grouped, "gid"; a group lists
its players with their "role"; events carry no "result"; an unknown command fails with
"eid=1&text=Command not registered: ..."; a group's level is its loudest member's and
moving it moves every member by as much; "player/set_volume", "set_mute",
"browse/play_stream" and "group/set_group" are followed by their events.

Configuration (JSON file named on the command line):
  {"ip": "127.0.0.1", "port": 0,
   "players": [{"pid": 5, "name": "Salon", "model": "HEOS 7", "ip": "10.79.0.2", "level": 20}],
   "groups": [{"gid": 5, "name": "", "players": [{"pid": 5, "name": "Salon"}]}],
   "account": "user@example.com",     # signed in as; absent: signed out
   "ssdp": {"http_port": 0},          # answer M-SEARCH on 239.255.255.250:1900
   "play_seconds": 3,                  # how long a stream plays before it stops
   "under_process": ["browse/play_stream"],   # interim reply first
   "drop_once": [...], "garbage_once": [...], "oversize_once": [...], "silent": [...],
   "error_on_play": "text",            # a playback error event instead of playing
   "fail": ["player/set_play_state"],  # answered with a failed result
   "drop_events_after": 0.5,           # seconds into the first stream: event connections closed
   "log": "/path"}                     # every line received, "fetched URL BYTES", "event LINE"
Prints "ready PORT" once listening.
"""
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cfg = json.load(open(sys.argv[1]))
lock = threading.RLock()
players = {str(p["pid"]): dict(p, state="stop", level=p.get("level", 20), pos=0, gen=0, mute="off",
                               media=None)
           for p in cfg.get("players", [])}
groups = cfg.get("groups", [])
for g in groups:
    for i, m in enumerate(g["players"]):
        m.setdefault("role", "leader" if str(m["pid"]) == str(g["gid"]) else "member")
listeners = []
spent = set()


def log(text):
    if cfg.get("log"):
        with lock, open(cfg["log"], "a") as f:
            f.write(text + "\n")


def send(conn, obj):
    try:
        conn.sendall((json.dumps(obj) + "\r\n").encode())
    except OSError:
        pass


def event(name, message=None):
    line = {"heos": {"command": "event/" + name}}
    if message is not None:
        line["heos"]["message"] = message
    log("event " + json.dumps(line))
    with lock:
        for c in list(listeners):
            send(c, line)


def encode(value):
    # Values in a message have only the three characters that would break it encoded.
    return str(value).replace("%", "%25").replace("&", "%26").replace("=", "%3D")


def player_info(pid):
    p = players[pid]
    out = {"name": p["name"], "pid": int(p["pid"])}
    g = group_of(pid)
    if g:
        out["gid"] = int(g["gid"])
    out.update(model=p.get("model", "HEOS 1"), version=p.get("version", "3.34.620"),
               ip=p.get("ip", "127.0.0.1"), network=p.get("network", "wired"),
               lineout=p.get("lineout", 0), serial=p.get("serial", "AMS%07d" % abs(int(p["pid"]) % 10000000)))
    return out


def group_level(g):
    return max(players[str(m["pid"])]["level"] for m in g["players"])


def drop_listeners():
    with lock:
        dropped = list(listeners)
        listeners[:] = []
    for c in dropped:
        try:
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    log("dropped event connections")


def once(kind, command):
    if command in cfg.get(kind, []) and (kind, command) not in spent:
        spent.add((kind, command))
        return True
    return False


def group_of(pid):
    for g in groups:
        if any(str(p["pid"]) == pid for p in g["players"]):
            return g
    return None


def set_state(pid, state):
    players[pid]["state"] = state
    event("player_state_changed", "pid=%s&state=%s" % (pid, state))


def playing(pid, url, gen):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            size = len(r.read())
        log("fetched %s %d" % (url, size))
    except Exception as e:  # noqa: BLE001
        log("fetch failed %s %s" % (url, e))
        with lock:
            if players[pid]["gen"] == gen:
                event("player_playback_error", "pid=%s&error=Could Not Download" % pid)
                set_state(pid, "stop")
        return
    if cfg.get("error_on_play"):
        event("player_playback_error", "pid=%s&error=%s" % (pid, encode(cfg["error_on_play"])))
        return
    with lock:
        if players[pid]["gen"] != gen:
            return
        set_state(pid, "play")
        event("player_now_playing_changed", "pid=%s" % pid)
    if cfg.get("drop_events_after") is not None and "drop_events" not in spent:
        spent.add("drop_events")
        threading.Timer(float(cfg["drop_events_after"]), drop_listeners).start()
    total = float(cfg.get("play_seconds", 3))
    pos = 0.0
    while pos < total:
        time.sleep(0.25)
        with lock:
            p = players[pid]
            if p["gen"] != gen:
                return
            if p["state"] == "play":
                pos += 0.25
            p["pos"] = pos
            event("player_now_playing_progress",
                  "pid=%s&cur_pos=%d&duration=%d" % (pid, pos * 1000, total * 1000))
            if p["state"] == "stop":
                return
    with lock:
        if players[pid]["gen"] == gen:
            set_state(pid, "stop")


def answer(command, attrs, line):
    ok = {"command": command, "result": "success"}

    def reply(message="", **extra):
        return dict(heos=dict(ok, message=message), **extra)

    def fail(eid, text, message=""):
        return dict(heos={"command": command, "result": "fail",
                          "message": "eid=%d&text=%s%s" % (eid, text, "&" + message if message else "")})

    pid = attrs.get("pid", "")
    if command == "system/heart_beat":
        return reply()
    if command == "system/check_account":
        return reply("signed_in&un=" + encode(cfg["account"]) if cfg.get("account") else "signed_out")
    if command == "player/get_players":
        with lock:
            return reply(payload=[player_info(str(p["pid"])) for p in cfg["players"]])
    if command == "group/get_groups":
        with lock:
            return reply(payload=groups)
    if command.startswith("player/") and command != "player/get_players" and pid not in players:
        return fail(2, "ID Not Valid", "pid=" + pid)
    if command == "player/get_player_info":
        with lock:
            return reply("pid=" + pid, payload=player_info(pid))
    if command == "browse/play_stream":
        with lock:
            p = players[pid]
            p["gen"] += 1
            p["pos"] = 0
            p["media"] = attrs.get("url", "")
            gen = p["gen"]
        threading.Thread(target=playing, args=(pid, attrs.get("url", ""), gen), daemon=True).start()
        return reply("pid=%s&url=%s" % (pid, encode(attrs.get("url", ""))))
    if command == "player/set_play_state":
        with lock:
            set_state(pid, attrs.get("state", ""))
        return reply("pid=%s&state=%s" % (pid, attrs.get("state", "")))
    if command == "player/get_play_state":
        return reply("pid=%s&state=%s" % (pid, players[pid]["state"]))
    if command == "player/get_now_playing_media":
        with lock:
            url = players[pid]["media"]
        if url is None:
            return reply("pid=" + pid, payload={}, options=[])
        return reply("pid=" + pid, payload={"type": "station", "song": "", "station": url, "album": "",
                                            "artist": "", "image_url": "", "album_id": "", "mid": url,
                                            "qid": 1, "sid": 1024}, options=[])
    if command == "player/get_volume":
        return reply("pid=%s&level=%d" % (pid, players[pid]["level"]))
    if command == "player/set_volume":
        with lock:
            players[pid]["level"] = int(attrs["level"])
            mute = players[pid]["mute"]
        event("player_volume_changed", "pid=%s&level=%s&mute=%s" % (pid, attrs["level"], mute))
        g = group_of(pid)
        if g:
            event("group_volume_changed", "gid=%s&level=%d&mute=off" % (g["gid"], group_level(g)))
        return reply("pid=%s&level=%s" % (pid, attrs["level"]))
    if command == "player/get_mute":
        return reply("pid=%s&state=%s" % (pid, players[pid]["mute"]))
    if command == "player/set_mute":
        state = attrs.get("state", "")
        if state not in ("on", "off"):
            return fail(3, "Invalid Arguments", line[7:].partition("?")[2])
        with lock:
            players[pid]["mute"] = state
            level = players[pid]["level"]
        event("player_volume_changed", "pid=%s&level=%d&mute=%s" % (pid, level, state))
        return reply("pid=%s&state=%s" % (pid, state))
    if command == "player/get_play_mode":
        return reply("pid=%s&repeat=off&shuffle=off" % pid)
    if command == "player/get_queue":
        # A URL stream is not queued: the queue is what the HEOS app filled, here nothing.
        return reply("pid=%s&range=%s&returned=0&count=0" % (pid, attrs.get("range", "0,99")), payload=[])
    if command in ("player/play_next", "player/play_previous"):
        return reply("pid=" + pid)
    gid = attrs.get("gid", "")
    g = next((g for g in groups if str(g["gid"]) == gid), None)
    if command in ("group/get_group_info", "group/get_volume", "group/set_volume"):
        if not g:
            return fail(2, "ID Not Valid", "gid=" + gid)
        if command == "group/get_group_info":
            return reply("gid=" + gid, payload=g)
        if command == "group/set_volume":
            with lock:
                delta = int(attrs["level"]) - group_level(g)
                for m in g["players"]:
                    p = players[str(m["pid"])]
                    p["level"] = max(0, min(100, p["level"] + delta))
                    event("player_volume_changed", "pid=%s&level=%d&mute=%s" % (m["pid"], p["level"], p["mute"]))
            event("group_volume_changed", "gid=%s&level=%d&mute=off" % (gid, group_level(g)))
            return reply("gid=%s&level=%s" % (gid, attrs["level"]))
        return reply("gid=%s&level=%d" % (gid, group_level(g)))
    if command == "group/set_group":
        ids = attrs.get("pid", "").split(",")
        if any(i not in players for i in ids):
            return fail(2, "ID Not Valid", "pid=" + attrs.get("pid", ""))
        with lock:
            for i in ids:
                old = group_of(i)
                if old:
                    old["players"] = [m for m in old["players"] if str(m["pid"]) not in ids]
            groups[:] = [g for g in groups if len(g["players"]) > 1 and str(g["gid"]) not in ids]
            if len(ids) > 1:
                groups.append({"name": " + ".join(players[i]["name"] for i in ids), "gid": int(ids[0]),
                               "players": [{"name": players[i]["name"], "pid": int(i),
                                            "role": "leader" if n == 0 else "member"}
                                           for n, i in enumerate(ids)]})
        event("groups_changed")
        if len(ids) > 1:
            return reply("gid=%s&name=%s&pid=%s" % (ids[0], encode(groups[-1]["name"]), attrs.get("pid", "")))
        return reply("pid=" + attrs.get("pid", ""))
    return fail(1, "Command not registered: " + line)


def serve(conn):
    buf = b""
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                break
            buf += data
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode().strip()
                log(line)
                if not line.startswith("heos://"):
                    continue
                command, _, query = line[7:].partition("?")
                attrs = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
                if command == "system/register_for_change_events":
                    with lock:
                        listeners.append(conn)
                    send(conn, {"heos": {"command": command, "result": "success", "message": "enable=on"}})
                    continue
                if command in cfg.get("silent", []):
                    continue
                if command in cfg.get("fail", []):
                    send(conn, {"heos": {"command": command, "result": "fail",
                                         "message": "eid=9&text=Processing%20Error&" + query}})
                    continue
                if once("drop_once", command):
                    conn.shutdown(socket.SHUT_RDWR)
                    conn.close()
                    return
                if once("garbage_once", command):
                    conn.sendall(b"<html>not json</html>\r\n")
                    continue
                if once("oversize_once", command):
                    conn.sendall(b"{\"heos\": \"" + b"x" * (600 * 1024) + b"\"}\r\n")
                    continue
                if command in cfg.get("under_process", []):
                    send(conn, {"heos": {"command": command, "result": "success", "message": "command under process&" + query}})
                    time.sleep(0.3)
                send(conn, answer(command, attrs, line))
    except OSError:
        pass
    finally:
        with lock:
            if conn in listeners:
                listeners.remove(conn)
        try:
            conn.close()
        except OSError:
            pass


DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
<friendlyName>{name}</friendlyName><manufacturer>Denon</manufacturer><modelName>{model}</modelName>
<UDN>uuid:heos-fake-{pid}</UDN><serviceList>
<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>
<controlURL>/upnp/control/AVTransport</controlURL><eventSubURL>/e</eventSubURL><SCPDURL>/s.xml</SCPDURL></service>
</serviceList></device></root>"""


def start_ssdp(ip, port):
    first = cfg["players"][0]

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            body = DESCRIPTION.format(name=first["name"], model=first.get("model", ""), pid=first["pid"]).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    http = ThreadingHTTPServer((ip, cfg["ssdp"].get("http_port", 0)), Handler)
    threading.Thread(target=http.serve_forever, daemon=True).start()
    location = "http://%s:%d/description.xml" % (ip, http.server_address[1])
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("", 1900))
    udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                   struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(ip)))

    def loop():
        while True:
            data, addr = udp.recvfrom(65507)
            text = data.decode(errors="replace")
            if not text.startswith("M-SEARCH"):
                continue
            st = ""
            for line in text.split("\r\n"):
                name, _, value = line.partition(":")
                if name.strip().lower() == "st":
                    st = value.strip()
            for target in ("urn:schemas-denon-com:device:ACT-Denon:1",
                           "urn:schemas-upnp-org:device:MediaRenderer:1"):
                if st in (target, "ssdp:all"):
                    reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=180\r\nEXT:\r\n"
                             "LOCATION: %s\r\nST: %s\r\nUSN: uuid:heos-fake::%s\r\n\r\n" % (location, target, target))
                    udp.sendto(reply.encode(), addr)

    threading.Thread(target=loop, daemon=True).start()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((cfg.get("ip", "127.0.0.1"), cfg.get("port", 0)))
    srv.listen(16)
    if cfg.get("ssdp") is not None:
        start_ssdp(cfg.get("ip", "127.0.0.1"), 0)
    print("ready %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
