#!/usr/bin/env python3
"""A fake HEOS device: the CLI on TCP (JSON replies, one per line, and change events),
optionally an SSDP answer and a device description, for tests in loopback or in a
test's network namespace.

Configuration (JSON file named on the command line):
  {"ip": "127.0.0.1", "port": 0,
   "players": [{"pid": 5, "name": "Salon", "model": "HEOS 7", "ip": "10.79.0.2"}],
   "groups": [{"gid": 5, "name": "", "players": [{"pid": 5, "name": "Salon"}]}],
   "ssdp": {"http_port": 0},          # answer M-SEARCH on 239.255.255.250:1900
   "play_seconds": 3,                  # how long a stream plays before it stops
   "under_process": ["browse/play_stream"],   # interim reply first
   "drop_once": [...], "garbage_once": [...], "oversize_once": [...], "silent": [...],
   "error_on_play": "text",            # a playback error event instead of playing
   "fail": ["player/set_play_state"],  # answered with a failed result
   "log": "/path"}                     # every line received, and "fetched URL BYTES"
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
players = {str(p["pid"]): dict(p, state="stop", level=p.get("level", 20), pos=0, gen=0)
           for p in cfg.get("players", [])}
groups = cfg.get("groups", [])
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


def event(name, message):
    with lock:
        for c in list(listeners):
            send(c, {"heos": {"command": "event/" + name, "message": message}})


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
                event("player_playback_error", "pid=%s&error=%s" % (pid, urllib.parse.quote("Impossible de lire")))
                set_state(pid, "stop")
        return
    if cfg.get("error_on_play"):
        event("player_playback_error", "pid=%s&error=%s" % (pid, urllib.parse.quote(cfg["error_on_play"])))
        return
    with lock:
        if players[pid]["gen"] != gen:
            return
        set_state(pid, "play")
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


def answer(command, attrs):
    ok = {"command": command, "result": "success"}
    pid = attrs.get("pid", "")
    if command == "system/heart_beat":
        return dict(heos=dict(ok, message=""))
    if command == "player/get_players":
        out = [{k: p[k] for k in ("pid", "name", "model", "ip") if k in p} for p in cfg["players"]]
        return dict(heos=dict(ok, message=""), payload=out)
    if command == "group/get_groups":
        return dict(heos=dict(ok, message=""), payload=groups)
    if pid and command.startswith("player/") and pid not in players:
        return dict(heos={"command": command, "result": "fail",
                          "message": "eid=2&text=ID%20Not%20Valid&pid=" + pid})
    if command == "browse/play_stream":
        with lock:
            p = players[pid]
            p["gen"] += 1
            p["pos"] = 0
            gen = p["gen"]
        threading.Thread(target=playing, args=(pid, attrs.get("url", ""), gen), daemon=True).start()
        return dict(heos=dict(ok, message="pid=%s&url=%s" % (pid, urllib.parse.quote(attrs.get("url", ""), safe=""))))
    if command == "player/set_play_state":
        with lock:
            set_state(pid, attrs.get("state", ""))
        return dict(heos=dict(ok, message="pid=%s&state=%s" % (pid, attrs.get("state", ""))))
    if command == "player/get_play_state":
        return dict(heos=dict(ok, message="pid=%s&state=%s" % (pid, players[pid]["state"])))
    if command == "player/get_volume":
        return dict(heos=dict(ok, message="pid=%s&level=%d" % (pid, players[pid]["level"])))
    if command == "player/set_volume":
        with lock:
            players[pid]["level"] = int(attrs["level"])
        event("player_volume_changed", "pid=%s&level=%s&mute=off" % (pid, attrs["level"]))
        return dict(heos=dict(ok, message="pid=%s&level=%s" % (pid, attrs["level"])))
    gid = attrs.get("gid", "")
    g = next((g for g in groups if str(g["gid"]) == gid), None)
    if command in ("group/get_volume", "group/set_volume"):
        if not g:
            return dict(heos={"command": command, "result": "fail", "message": "eid=2&text=ID%20Not%20Valid"})
        if command == "group/set_volume":
            for m in g["players"]:
                players[str(m["pid"])]["level"] = int(attrs["level"])
        level = max(players[str(m["pid"])]["level"] for m in g["players"])
        return dict(heos=dict(ok, message="gid=%s&level=%d" % (gid, level)))
    if command == "group/set_group":
        ids = attrs.get("pid", "").split(",")
        with lock:
            for i in ids:
                old = group_of(i)
                if old:
                    old["players"] = [m for m in old["players"] if str(m["pid"]) not in ids]
            groups[:] = [g for g in groups if len(g["players"]) > 1 and str(g["gid"]) not in ids]
            if len(ids) > 1:
                groups.append({"gid": int(ids[0]), "name": " + ".join(players[i]["name"] for i in ids),
                               "players": [{"pid": int(i), "name": players[i]["name"]} for i in ids]})
        return dict(heos=dict(ok, message="pid=" + attrs.get("pid", "")))
    return dict(heos={"command": command, "result": "fail", "message": "eid=1&text=Unrecognized%20Command"})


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
                send(conn, answer(command, attrs))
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
