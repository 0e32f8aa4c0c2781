#!/usr/bin/env python3
"""A fake BluOS player: /SyncStatus, /Status, /Play, /Pause, /Stop and /Volume on HTTP,
answering small XML documents, for tests on loopback or in a test's network namespace.

Configuration (JSON file named on the command line):
  {"ip": "127.0.0.1", "port": 0, "name": "Salon", "brand": "Bluesound",
   "modelName": "NODE", "master": null,       # "10.0.0.5:11000": a secondary player
   "playing_state": "stream",                 # what Status says while a stream plays
   "play_seconds": 4, "volume": "25",         # the volume element's text ("-1": none)
   "garbage": ["Status"], "oversize": ["Status"], "silent": ["Status"],
   "log": "/path"}                            # "GET /path?query" and "fetched URL BYTES"
Prints "ready PORT" once listening.
"""
import json
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import quoteattr

cfg = json.load(open(sys.argv[1]))
lock = threading.Lock()
player = {"state": "stop", "secs": 0.0, "totlen": 0, "gen": 0, "volume": cfg.get("volume", "25")}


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
            player["state"] = "stop"
        return
    total = float(cfg.get("play_seconds", 4))
    with lock:
        if player["gen"] != gen:
            return
        player.update(state=cfg.get("playing_state", "play"), totlen=int(total))
    while True:
        time.sleep(0.1)
        with lock:
            if player["gen"] != gen or player["state"] == "stop":
                return
            if player["state"] != "pause":
                player["secs"] += 0.1
            if player["secs"] >= total:
                player["state"] = "stop"
                return


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802
        log("GET " + self.path)
        path, _, query = self.path.partition("?")
        name = path.lstrip("/")
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if name in cfg.get("silent", []):
            time.sleep(30)
            return
        if name in cfg.get("garbage", []):
            return self.reply("{\"not\": \"xml\"}")
        if name in cfg.get("oversize", []):
            return self.reply("<status>" + "x" * (600 * 1024) + "</status>")
        if name == "SyncStatus":
            attrs = " ".join("%s=%s" % (k, quoteattr(str(cfg[k]))) for k in ("name", "brand", "modelName") if k in cfg)
            inner = "<master port=\"11000\">%s</master>" % cfg["master"] if cfg.get("master") else ""
            return self.reply("<SyncStatus %s syncStat=\"1\">%s</SyncStatus>" % (attrs, inner))
        with lock:
            if name == "Play" and "url" in q:
                player["gen"] += 1
                player.update(state="connecting", secs=0.0, totlen=0)
                threading.Thread(target=run_stream, args=(q["url"], player["gen"]), daemon=True).start()
            elif name == "Play" and "seek" in q:
                player["secs"] = float(q["seek"])
            elif name == "Play":
                if player["state"] == "pause":
                    player["state"] = cfg.get("playing_state", "play")
            elif name == "Pause":
                if player["state"] != "stop":
                    player["state"] = "pause"
            elif name == "Stop":
                player["state"] = "stop"
            elif name == "Volume" and "level" in q:
                player["volume"] = q["level"]
            elif name != "Status":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = ("<status etag=\"1\"><state>%s</state><secs>%d</secs><totlen>%s</totlen>"
                    "<volume>%s</volume></status>" % (player["state"], player["secs"],
                                                      player["totlen"], player["volume"]))
        self.reply(body)

    def reply(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass

    def log_message(self, *a):
        pass


srv = ThreadingHTTPServer((cfg.get("ip", "127.0.0.1"), cfg.get("port", 0)), Handler)
srv.daemon_threads = True
print("ready %d" % srv.server_address[1], flush=True)
srv.serve_forever()
