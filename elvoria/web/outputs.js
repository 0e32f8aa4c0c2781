// Speakers other than Sonos (DLNA, MusicCast and the families after them). They take one
// track at a time, so the page chains the tracks itself: it polls output_state and, once
// the device reports `ended`, plays the next track of the player's own list. The player
// bar drives such a device through the same play(tracks, index, position, repeat) and
// command(cmd, value) as a Sonos zone.
//
//   const others = mountOutputs(hooks);
//   hooks.snapshot()           -> {tracks, index, position, repeat, playing}   (the player's list)
//   hooks.onRemoteState(state) the state for the bar, with the index of the playing track
//   others.discover()          -> list of device records (errors kept for entries())
//   others.entries(current, choose) the picker's rows, grouped by family, with the model
//   others.enter(device, snap) starts the list on the device from the player's place
//   others.leave()             stops the device and forgets it (output_release)
//   others.taken() / retake()  whether another controller took the device over, and
//                              taking it back with the track the player was at
//   others.play / command      as a Sonos zone's, for the player bar

import { api } from "./api.js";
import { colon, t } from "./i18n.js";
import { h, showError } from "./ui.js";

const POLL_MS = 1000;

// In the picker's order, after Sonos.
const FAMILIES = [
  ["airplay", "AirPlay"],
  ["chromecast", "Chromecast"],
  ["dlna", "DLNA"],
  ["heos", "HEOS"],
  ["bluos", "BluOS"],
  ["linkplay", "LinkPlay"],
  ["musiccast", "MusicCast"],
];

const EN = {
  "Autres enceintes": "Other speakers",
  "reprise par une autre application": "taken over by another app",
};
const tr = (fr) => (document.documentElement.lang === "en" ? EN[fr] ?? t(fr) : fr);

// The index to play after `index` ends by itself, or -1 to stop.
export function nextIndex(index, length, repeat) {
  if (length <= 0 || index < 0) return -1;
  if (repeat === "one") return Math.min(index, length - 1);
  if (index + 1 < length) return index + 1;
  return repeat === "all" ? 0 : -1;
}

export function mountOutputs(hooks = {}) {
  let devices = [];
  let errors = {};
  let device = null; // the chosen device record
  let index = -1; // the player's index of the track the device plays
  let poll = null;
  let lastState = null;
  let pollFailed = false;
  // Bumped by every play request: a state read that began before it cannot end the new
  // track, and a chaining step never runs twice for one end.
  let generation = 0;
  // Play requests under way: until the device has the new track it may still report the
  // old one's end, so no state is read meanwhile.
  let starting = 0;
  // The generation whose end was the end of the list: nothing follows it.
  let finishedAt = -1;
  // Another controller gave the device a track of its own: it is left alone until the
  // listener takes it back (choosing it again, or play).
  let taken = false;
  // The last failure of each device, shown under its name in the picker until it answers.
  const failures = new Map();

  async function discover() {
    const found = await api("outputs_discover");
    devices = found.devices || [];
    errors = found.errors || {};
    return devices;
  }

  function entries(current, choose) {
    const rows = [];
    for (const [kind, title] of FAMILIES) {
      const members = devices.filter((d) => d.kind === kind);
      const failure = errors[kind];
      if (!members.length && !failure) continue;
      rows.push(h("div.output-heading", {}, title));
      // The last search's failure, quietly under its family.
      if (failure) rows.push(h("div.output-error.secondary", {}, String(failure)));
      for (const d of members) {
        rows.push(h("button.output-entry", {
          "aria-pressed": String(current.kind === "output" && current.uid === d.uid),
          "data-output-kind": d.kind,
          onclick: () => choose({ kind: "output", uid: d.uid, name: d.name, family: d.kind, groups: Boolean(d.groups) }),
        }, d.name, taken && device?.uid === d.uid ? h("span.secondary.output-taken", {}, " · " + tr("reprise par une autre application"))
          : d.members?.length > 1 ? h("span.secondary.output-members", {}, " " + d.members.join(", "))
          : d.model ? h("span.secondary.output-model", {}, " " + d.model) : null));
        if (failures.has(d.uid)) rows.push(h("div.output-error.secondary.output-device-error", {}, failures.get(d.uid)));
      }
    }
    const known = new Set(FAMILIES.map(([kind]) => kind));
    const unlisted = Object.entries(errors).filter(([family]) => !known.has(family));
    if (unlisted.length) rows.push(h("div.output-heading", {}, tr("Autres enceintes")));
    for (const [family, message] of unlisted) {
      rows.push(h("div.output-error.secondary", {}, `${family}${colon()}${message}`));
    }
    return rows;
  }

  function report(state) {
    lastState = state;
    hooks.onRemoteState?.({ ...state, index });
  }

  async function start(at, position = 0) {
    if (!device) return;
    const snap = hooks.snapshot?.() || {};
    const track = snap.tracks?.[at];
    if (!track) return;
    const mine = ++generation;
    index = at;
    taken = false;
    report({ state: "loading", position, duration: track.duration || 0, volume: lastState?.volume ?? null, ended: false });
    starting += 1;
    const uid = device.uid;
    try {
      await api("output_play", uid, track.id, position);
      failures.delete(uid);
    } catch (err) {
      failures.set(uid, err?.message || String(err));
      if (mine === generation) {
        showError(err);
        report({ state: "stopped", position: 0, duration: track.duration || 0, volume: lastState?.volume ?? null, ended: false });
      }
    } finally {
      starting -= 1;
    }
  }

  async function tick() {
    if (!device || starting) return;
    const uid = device.uid;
    const mine = generation;
    let state;
    try {
      state = await api("output_state", uid);
    } catch (err) {
      failures.set(uid, err?.message || String(err));
      if (!pollFailed) showError(err);
      pollFailed = true;
      if (device?.uid === uid) report({ state: "stopped", position: 0, duration: 0, volume: null, ended: false });
      return;
    }
    pollFailed = false;
    failures.delete(uid);
    if (device?.uid !== uid || mine !== generation) return;
    taken = Boolean(state.taken);
    if (state.ended && finishedAt === generation) {
      report({ ...state, ended: false });
      return;
    }
    report(state);
    if (!state.ended) return;
    const snap = hooks.snapshot?.() || {};
    const next = nextIndex(index, snap.tracks?.length || 0, snap.repeat);
    if (next >= 0) await start(next);
    else {
      // The end of the list: the device stays stopped and this end is not acted on again.
      finishedAt = generation;
      report({ ...state, ended: false });
    }
  }

  function startPolling() {
    stopPolling();
    pollFailed = false;
    poll = setInterval(tick, POLL_MS);
  }
  function stopPolling() {
    if (poll) clearInterval(poll);
    poll = null;
  }

  async function enter(next, snap) {
    device = next;
    lastState = null;
    taken = false;
    index = snap?.index ?? -1;
    if (snap?.tracks?.length && index >= 0) {
      await start(index, snap.position || 0);
      if (!snap.playing) {
        // Moved as it stood, paused: the bar says so at once, not only at the next poll.
        const mine = generation;
        await api("output_command", device.uid, "pause").catch(() => {});
        const state = await api("output_state", device.uid).catch(() => null);
        if (state && device && mine === generation) report(state);
      }
    }
    startPolling();
  }

  async function leave() {
    const uid = device?.uid || "";
    stopPolling();
    generation += 1;
    device = null;
    lastState = null;
    await api("output_release", uid).catch(showError);
  }

  async function play(tracks, at = 0, position = 0) {
    if (!device) return false;
    await start(at, position);
    return true;
  }

  async function command(cmd, value) {
    if (!device) return false;
    const snap = hooks.snapshot?.() || {};
    const length = snap.tracks?.length || 0;
    try {
      if (cmd === "next") {
        const next = index + 1 < length ? index + 1 : snap.repeat === "all" && length ? 0 : -1;
        if (next >= 0) await start(next);
      } else if (cmd === "previous") {
        if ((lastState?.position || 0) > 3 || index <= 0) await api("output_command", device.uid, "seek", 0);
        else await start(index - 1);
      } else if (cmd === "play" && taken) {
        // Resuming would play the other controller's track: ours starts again instead.
        await retake();
      } else if (cmd === "repeat") {
        // The list and its repeat mode stay the page's: read again at the end of the track.
      } else {
        await api("output_command", device.uid, cmd, value);
        const mine = generation;
        const state = await api("output_state", device.uid);
        if (device && mine === generation) report(state);
      }
    } catch (err) {
      showError(err);
    }
    return true;
  }

  async function retake() {
    if (!device || !taken) return;
    const snap = hooks.snapshot?.() || {};
    await start(index >= 0 ? index : snap.index ?? -1, 0);
  }

  return {
    discover,
    entries,
    enter,
    leave,
    play,
    command,
    state: () => (lastState ? { ...lastState, index } : null),
    chosen: () => device,
    taken: () => taken,
    retake,
    // After a regrouping: the fresh list, and the chosen device's new name.
    replace(list) {
      devices = list || [];
      const d = device && devices.find((x) => x.uid === device.uid);
      if (d) device = { ...device, name: d.name };
      return d || null;
    },
    count: () => devices.length,
    destroy: stopPolling,
  };
}
