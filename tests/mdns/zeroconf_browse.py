#!/usr/bin/python3
"""Browses one DNS-SD type with Debian's python3-zeroconf, a browser nobody here wrote,
and prints as JSON what it resolved: name, server, port, IPv4 addresses, TXT and the
records' lifetimes.

Usage: zeroconf_browse.py TYPE SECONDS INTERFACE_ADDRESS
"""
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
from zeroconf.const import _TYPES

kind, seconds, address = sys.argv[1], float(sys.argv[2]), sys.argv[3]
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
names = []


def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added and name not in names:
        names.append(name)


browser = ServiceBrowser(zc, kind, handlers=[changed])
time.sleep(seconds)
found = []
for name in names:
    info = zc.get_service_info(kind, name, timeout=3000)
    if not info:
        found.append({"name": name, "resolved": False})
        continue
    # The lifetimes the records came with, by record type, as the cache holds them.
    ttls = {}
    for owner in (kind, name, info.server):
        for record in zc.cache.entries_with_name(owner):
            if record.type in (12, 33, 16, 1) and (record.type != 12 or record.alias == name):
                ttls[_TYPES.get(record.type, str(record.type))] = record.ttl
    found.append({"name": name, "resolved": True, "server": info.server, "port": info.port, "ttls": ttls,
                  "addresses": info.parsed_addresses(IPVersion.V4Only),
                  "txt": sorted("%s=%s" % (k.decode(), (v or b"").decode()) for k, v in info.properties.items())})
browser.cancel()
zc.close()
print(json.dumps(found))
