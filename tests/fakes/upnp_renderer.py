#!/usr/bin/env python3
"""A fake UPnP media renderer on loopback, for the DLNA output tests.

Usage: upnp_renderer.py CONFIG.json PORTFILE

It serves the description documents the config names ("docs": path -> text, "big":
path -> size of a junk document, "slow": path -> seconds to wait before answering), answers SOAP on any other POST path as an AVTransport
and RenderingControl would, and records every request. GET /_state returns the record
and state as JSON; POST /_state merges a JSON object into the state (for instance
{"transport": "STOPPED"} or {"faults": {"Seek": {"status": 500, "code": "711"}}}).
"""
import json
import re
import sys
import threading
import time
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
        with lock:
            state["calls"].append({"get": self.path})
        slow = config.get("slow", {})
        if self.path in slow:
            time.sleep(float(slow[self.path]))
        docs = config.get("docs", {})
        if self.path in docs:
            return self.send(200, docs[self.path])
        big = config.get("big", {})
        if self.path in big:
            head = b'<?xml version="1.0"?><root><device><x>'
            return self.send(200, head + b"a" * int(big[self.path]))
        self.send(404, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path == "/_state":
            with lock:
                state.update(json.loads(body))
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
        self.send(200, envelope(service, action, values))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[2] + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
