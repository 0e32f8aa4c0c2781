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
