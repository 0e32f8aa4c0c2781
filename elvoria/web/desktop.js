// The desktop window's side of the media keys and of files opened from outside:
// the program announces what plays on the session bus, and passes back the keys
// pressed and the files a file manager opened with Elvoria.

import { api, call, onPhone } from "./api.js";

// What the sound menu shows only changes on these; the position it extrapolates.
function snapshot(player) {
  const track = player.current;
  const status = !track ? "Stopped" : player.playing ? "Playing" : "Paused";
  const art = track?.cover ? new URL(track.cover, location.href).href : "";
  return {
    status,
    track: track ? {
      id: track.id, title: track.title || "", artist: track.artist || "", album: track.album || "",
      art_url: art, duration: player.duration(),
    } : null,
    position: player.position(),
    volume: player.volume(),
    can_next: Boolean(track) && (player.index + 1 < player.queue.length || player.repeat === "all"),
    can_previous: Boolean(track),
  };
}

function sameExceptPosition(a, b) {
  if (!a || !b) return false;
  const { position: pa, ...ra } = a;
  const { position: pb, ...rb } = b;
  return JSON.stringify(ra) === JSON.stringify(rb);
}

export function connectDesktop(player) {
  if (onPhone) return;
  let last = null;
  const report = (force = false) => {
    const now = snapshot(player);
    if (!force && sameExceptPosition(now, last)) return;
    last = now;
    call("media_state", now).catch(() => {});
  };
  player.subscribe(() => report());
  // A seek is a jump the sound menu cannot guess.
  player.audio.addEventListener("seeked", () => report(true));

  const actions = {
    play: () => { if (!player.playing) player.toggle(); },
    pause: () => { if (player.playing) player.toggle(); },
    playpause: () => player.toggle(),
    stop: () => { if (player.playing) player.toggle(); player.seek(0); },
    next: () => player.next(),
    previous: () => player.previous(),
    seek: (offset) => player.seek(player.position() + offset),
    position: (seconds) => player.seek(seconds),
    volume: (v) => player.setVolume(v),
  };
  window.elvoriaMedia = (name, value) => { actions[name]?.(Number(value) || 0); };

  const openFiles = async () => {
    try {
      const opened = await api("opened_files");
      if (opened.tracks?.length) player.play(opened.tracks, 0);
    } catch { /* nothing was opened */ }
  };
  window.elvoriaOpenFiles = openFiles;
  openFiles();
}
