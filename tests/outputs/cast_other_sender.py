#!/usr/bin/python3
"""Another sender on the same Chromecast, as a listener's phone would be, through
pychromecast: it quits the running application, then plays a URL of its own.

  /usr/bin/python3 cast_other_sender.py HOST PORT URL
"""
import sys
import time

import pychromecast

host, port, url = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cast = pychromecast.get_chromecast_from_host((host, port, None, "Chromecast", "Phone"),
                                             tries=1, timeout=10)
cast.wait(timeout=10)
cast.quit_app()
end = time.monotonic() + 10
while cast.app_id is not None and time.monotonic() < end:
    time.sleep(0.05)
mc = cast.media_controller
mc.play_media(url, "audio/mpeg", title="Theirs")
# The event may still stand from the session that was quit: its own status is waited for.
end = time.monotonic() + 10
while mc.status.content_id != url and time.monotonic() < end:
    time.sleep(0.05)
print("ok" if mc.status.content_id == url and mc.status.media_session_id else "no session",
      flush=True)
cast.disconnect(timeout=5)
