#!/usr/bin/python3
"""A Chromecast controller nobody here wrote, pychromecast, drives a device at a known
address: the default media receiver, a track played, paused, sought, the volume set, and
the statuses the device pushes heard without asking. Prints one JSON line per step.

  /usr/bin/python3 cast_pychromecast.py HOST PORT URL
"""
import json
import sys
import threading
import time

import pychromecast
from pychromecast.controllers.media import MediaStatusListener

host, port, url = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def say(step, **values):
    print(json.dumps(dict(values, step=step)), flush=True)


class Heard(MediaStatusListener):
    def __init__(self):
        self.states = []
        self.changed = threading.Condition()

    def new_media_status(self, status):
        with self.changed:
            self.states.append(status.player_state)
            self.changed.notify_all()

    def wait_for(self, state, timeout=10):
        with self.changed:
            return self.changed.wait_for(lambda: self.states and self.states[-1] == state,
                                         timeout)


def until(ok, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if ok():
            return True
        time.sleep(0.05)
    return ok()


cast = pychromecast.get_chromecast_from_host(
    (host, port, None, "Chromecast Audio", "Salon"), tries=1, timeout=10)
cast.wait(timeout=10)
say("connected", volume=cast.status.volume_level if cast.status else None)

mc = cast.media_controller
heard = Heard()
mc.register_status_listener(heard)
mc.play_media(url, "audio/flac", title="Titre", stream_type="BUFFERED")
mc.block_until_active(timeout=10)
say("active", app=cast.app_id, session=mc.status.media_session_id,
    content_type=mc.status.content_type, stream_type=mc.status.stream_type,
    content_id=mc.status.content_id, duration=mc.status.duration)
# PLAYING comes once the device has fetched the media: only pushed, never asked for.
say("playing", heard=heard.wait_for("PLAYING"))

mc.pause()
say("paused", heard=heard.wait_for("PAUSED"))
mc.seek(1.5)
# The seek asks to resume; the device says so on its own.
say("sought", heard=heard.wait_for("PLAYING"), time=mc.status.current_time)

cast.set_volume(0.25)
say("volume", level=until(lambda: cast.status and abs(cast.status.volume_level - 0.25) < 1e-6)
    and cast.status.volume_level)

say("finished", heard=heard.wait_for("IDLE", 15), reason=mc.status.idle_reason,
    states=heard.states)
cast.disconnect(timeout=5)
