#!/usr/bin/env python3
"""A BluOS player on HTTP as the custom-integration API describes it, for tests on
loopback or in a test's network namespace.

What real players do and this one does too: "/Status" and "/SyncStatus" carry an "etag";
asked with "etag" and "timeout" they answer only once something changed (state, track,
volume, grouping; not the seconds going by) or when the timeout is over. "/SyncStatus"
has every attribute players send (icon, db, modelName, model, brand, initialized, id,
mac, volume, name, etag, schemaVersion, syncStat, class) and its "master" or "slave"
children; "/Status" the elements of a playing track; "/Volume" answers
<volume db= mute= etag=>level</volume>; "/Play", "/Pause", "/Stop" answer the new
<state>; "/Skip" and "/Back" the queue position <id>; "/AddSlave" and "/RemoveSlave"
regroup.

Configuration (JSON file named on the command line):
  {"ip": "127.0.0.1", "port": 0, "name": "Salon", "brand": "Bluesound",
   "modelName": "NODE", "model": "N130", "mac": "90:56:82:12:34:56",
   "master": null,                            # "10.0.0.5": a secondary player
   "playing_state": "stream",                 # what Status says while a stream plays
   "play_seconds": 4, "volume": "25",         # the volume element's text ("-1": fixed)
   "garbage": ["Status"], "oversize": ["Status"], "silent": ["Status"],
   "silent_after": 1.0,                       # seconds after a URL is played: no answers at all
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
from xml.sax.saxutils import escape, quoteattr

cfg = json.load(open(sys.argv[1]))
lock = threading.Condition()
player = {"state": "stop", "secs": 0.0, "totlen": 0, "gen": 0, "volume": str(cfg.get("volume", "25")),
          "mute": "0", "url": "", "song": 0, "etag": 1, "sync_etag": 1, "slaves": []}
HEADER = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
silenced_at = [0.0]  # when the player stops answering (a cable pulled)


def log(text):
    if cfg.get("log"):
        with lock, open(cfg["log"], "a") as f:
            f.write(text + "\n")


def changed(sync=False):
    # Called under the lock: every waiting long poll wakes up.
    player["etag"] += 1
    if sync:
        player["sync_etag"] += 1
    lock.notify_all()


def run_stream(url, gen):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            size = len(r.read())
        log("fetched %s %d" % (url, size))
    except Exception as e:  # noqa: BLE001
        log("fetch failed %s %s" % (url, e))
        with lock:
            player["state"] = "stop"
            changed()
        return
    total = float(cfg.get("play_seconds", 4))
    with lock:
        if player["gen"] != gen:
            return
        player.update(state=cfg.get("playing_state", "play"), totlen=int(total))
        changed()
    while True:
        time.sleep(0.1)
        with lock:
            if player["gen"] != gen or player["state"] == "stop":
                return
            if player["state"] != "pause":
                player["secs"] += 0.1
            if player["secs"] >= total:
                player["state"] = "stop"
                changed()
                return


def db_of(volume):
    level = int(volume) if volume.lstrip("-").isdigit() else 0
    return "%.1f" % (-80 + 0.8 * max(0, level))


def status_xml():
    p = player
    url = p["url"]
    title = url.rsplit("/", 1)[-1] if url else ""
    items = [("album", ""), ("artist", ""), ("canMovePlayback", "true"), ("canSeek", "1" if p["totlen"] else "0"),
             ("cursor", str(p["song"])), ("db", db_of(p["volume"])), ("fn", url), ("image", ""),
             ("indexing", "0"), ("mid", "0"), ("mode", "1"), ("mute", p["mute"]), ("name", title),
             ("pid", "1"), ("prid", "0"), ("quality", "cd"), ("repeat", "2"), ("service", "Stream"),
             ("serviceIcon", "/images/StreamIcon.png"), ("serviceName", "Stream"), ("shuffle", "0"),
             ("sid", "1"), ("song", str(p["song"])), ("state", p["state"]), ("streamFormat", "MP3 320 kb/s"),
             ("syncStat", str(p["sync_etag"])), ("title1", title), ("title2", ""), ("title3", ""),
             ("totlen", str(p["totlen"])), ("volume", p["volume"]), ("secs", str(int(p["secs"])))]
    body = "".join("  <%s>%s</%s>\n" % (k, escape(v), k) for k, v in items)
    return HEADER + '<status etag="%08x">\n%s</status>' % (p["etag"], body)


def sync_xml():
    p = player
    host = cfg.get("ip", "127.0.0.1")
    attrs = [("icon", "/images/players/%s_nt.png" % cfg.get("model", "N130")), ("db", db_of(p["volume"])),
             ("modelName", cfg.get("modelName")), ("model", cfg.get("model", "N130")), ("brand", cfg.get("brand")),
             ("initialized", "true"), ("id", "%s:%d" % (host, port)), ("mac", cfg.get("mac", "90:56:82:12:34:56")),
             ("volume", p["volume"]), ("name", cfg.get("name")), ("etag", str(p["sync_etag"])),
             ("schemaVersion", "34"), ("syncStat", str(p["sync_etag"])), ("class", "streamer")]
    text = " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in attrs if v is not None)
    inner = "<pairWithSub/>\n<bluetoothOutput/>\n"
    if cfg.get("master"):
        inner += '<master port="11000">%s</master>\n' % escape(cfg["master"])
    for ip, sport in p["slaves"]:
        inner += '<slave id=%s port=%s/>\n' % (quoteattr(ip), quoteattr(sport))
    return HEADER + "<SyncStatus %s>\n%s</SyncStatus>" % (text, inner)


def wait_change(key, q):
    # Long polling: an "etag" equal to the current one waits for a change or the timeout.
    if "etag" not in q:
        return
    try:
        limit = float(q.get("timeout", "100"))
    except ValueError:
        limit = 100.0
    current = ("%08x" % player[key]) if key == "etag" else str(player[key])
    end = time.monotonic() + limit
    while q["etag"] == current and time.monotonic() < end:
        lock.wait(end - time.monotonic())
        current = ("%08x" % player[key]) if key == "etag" else str(player[key])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802
        log("GET " + self.path)
        path, _, query = self.path.partition("?")
        name = path.lstrip("/")
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if name in cfg.get("silent", []) or (silenced_at[0] and time.monotonic() >= silenced_at[0]):
            time.sleep(30)
            return
        if name in cfg.get("garbage", []):
            return self.reply("{\"not\": \"xml\"}")
        if name in cfg.get("oversize", []):
            return self.reply("<status>" + "x" * (600 * 1024) + "</status>")
        with lock:
            body = self.answer(name, q)
        if silenced_at[0] and time.monotonic() >= silenced_at[0]:
            # Gone: what it held open is never answered either.
            time.sleep(30)
            return
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.reply(body)

    def answer(self, name, q):
        p = player
        if name == "SyncStatus":
            wait_change("sync_etag", q)
            return sync_xml()
        if name == "Status":
            wait_change("etag", q)
            return status_xml()
        if name == "Play" and "url" in q:
            if cfg.get("silent_after") is not None and not silenced_at[0]:
                silenced_at[0] = time.monotonic() + float(cfg["silent_after"])
            p["gen"] += 1
            p.update(state="connecting", secs=0.0, totlen=0, url=q["url"], song=0)
            threading.Thread(target=run_stream, args=(q["url"], p["gen"]), daemon=True).start()
            changed()
        elif name == "Play" and "seek" in q:
            try:
                p["secs"] = float(q["seek"])
            except ValueError:
                return HEADER + "<error>Invalid seek</error>"
            changed()
        elif name == "Play":
            if p["state"] == "pause":
                p["state"] = cfg.get("playing_state", "play")
                changed()
        elif name == "Pause":
            if p["state"] != "stop":
                p["state"] = "pause"
                changed()
        elif name == "Stop":
            p["state"] = "stop"
            changed()
        elif name in ("Skip", "Back"):
            return HEADER + "<id>%d</id>" % p["song"]
        elif name == "Volume":
            if "level" in q and p["volume"] != "-1":
                p["volume"] = str(max(0, min(100, int(float(q["level"])))))
                changed(sync=True)
            if "mute" in q:
                p["mute"] = "1" if q["mute"] == "1" else "0"
                changed(sync=True)
            return HEADER + '<volume db="%s" mute="%s" offsetDb="0" etag="%08x">%s</volume>' % (
                db_of(p["volume"]), p["mute"], p["etag"], p["volume"])
        elif name == "AddSlave":
            ip, sport = q.get("slave", ""), q.get("port", "11000")
            if ip and (ip, sport) not in p["slaves"]:
                p["slaves"].append((ip, sport))
                changed(sync=True)
            return HEADER + "<addSlave>\n<slave id=%s port=%s/>\n</addSlave>" % (quoteattr(ip), quoteattr(sport))
        elif name == "RemoveSlave":
            key = (q.get("slave", ""), q.get("port", "11000"))
            if key in p["slaves"]:
                p["slaves"].remove(key)
                changed(sync=True)
            return sync_xml()
        else:
            return None
        return HEADER + "<state>%s</state>" % p["state"]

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
port = srv.server_address[1]
print("ready %d" % port, flush=True)
srv.serve_forever()
