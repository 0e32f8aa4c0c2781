// Where the music plays: this device or a Sonos room or group. While a Sonos zone is
// chosen the player bar drives it through sonos_play / sonos_command and shows what
// sonos_state reports; moving back to this device hands the position back.
//
//   const speakers = mount(container, hooks);
//   hooks.snapshot()           -> {tracks, index, position, repeat, playing}   (local queue)
//   hooks.pauseLocal()         stop the page's own audio (playback moved away)
//   hooks.resumeLocal(at)      at = {index, position, playing}: play here again from there
//   hooks.onRemoteState(state) Sonos state for the bar while a zone is chosen, null when back
//   speakers.play(tracks, index, position, repeat) -> true when Sonos took it
//   speakers.command(cmd, value)                   -> true when Sonos took it
//   speakers.target()  {kind: "local"} or {kind: "sonos", uid, name}

import { api, onPhone } from "./api.js";
import { t } from "./i18n.js";
import { h, icon, showError } from "./ui.js";
import { mountOutputs } from "./outputs.js";

const CHOICE_KEY = "elvoria.speaker";
const POLL_MS = 1000;

const EN = {
  "Ce PC": "This PC",
  "Ce téléphone": "This phone",
  "Sortie audio": "Audio output",
  "Rechercher les enceintes": "Search for speakers",
  "Recherche…": "Searching…",
  "Aucune enceinte trouvée": "No speaker found",
  "reprise par une autre application": "taken over by another app",
  "Groupe": "Group",
  "Pièces du groupe": "Rooms of the group",
  "Volume du groupe": "Group volume",
  "Tonalité": "Tone",
  "Graves": "Bass",
  "Aigus": "Treble",
  "Loudness": "Loudness",
  "Fermer": "Close",
};
const tr = (fr) => (document.documentElement.lang === "en" ? EN[fr] ?? t(fr) : fr);

function remembered() {
  try {
    const v = JSON.parse(localStorage.getItem(CHOICE_KEY) || "null");
    return v && typeof v.uid === "string" ? v : null;
  } catch {
    return null;
  }
}

function slider(value, min, max, onchange, label) {
  const input = h("input.slider", { type: "range", min, max, step: 1, value, "aria-label": label, title: label });
  input.addEventListener("change", () => onchange(Number(input.value)));
  return input;
}

export function mount(container, hooks = {}) {
  const local = { kind: "local", name: tr(onPhone ? "Ce téléphone" : "Ce PC") };
  let current = local;
  let zones = [];
  let searching = null;
  let lastError = "";
  let poll = null;
  let lastState = null;
  let pollFailed = false;
  // DLNA, MusicCast and the other families: chained one track at a time by outputs.js.
  const others = mountOutputs({
    snapshot: () => hooks.snapshot?.(),
    onRemoteState: (state) => {
      if (!others.chosen()) return;
      showName(state?.taken ? `${current.name} · ${tr("reprise par une autre application")}` : current.name);
      hooks.onRemoteState?.(state);
    },
  });

  const label = h("span.output-name", {}, current.name);
  const button = h("button.output-button", {
    "aria-haspopup": "dialog", "aria-expanded": "false",
    onclick: () => (panel.hidden ? openPanel() : closePanel()),
  }, speakerIcon(), label);
  const groupButton = h("button.button.output-group", { hidden: true, onclick: () => openGroupDialog() }, tr("Groupe"));
  // Headings, errors and the refresh button sit among the choices: a dialog, not a menu.
  const panel = h("div.output-panel", { role: "dialog", "aria-label": tr("Sortie audio"), hidden: true });
  container.append(button, groupButton, panel);

  function speakerIcon() {
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("class", "icon");
    svg.setAttribute("aria-hidden", "true");
    const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
    path.setAttribute("d", "M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11");
    svg.append(path);
    return svg;
  }

  // The button's name holds the place it shows, which may be all that is visible of it.
  function showName(text) {
    label.textContent = text;
    const name = `${tr("Sortie audio")} : ${text}`;
    button.setAttribute("aria-label", name);
    button.title = name;
  }

  function show() {
    showName(current.name);
    groupButton.hidden = !(current.kind === "sonos" || (current.kind === "output" && current.groups));
  }

  function renderPanel() {
    const entries = [
      h("div.output-panel-head", {}, h("span", {}, tr("Sortie audio")),
        h("button.icon-button.output-refresh", {
          "aria-label": tr(searching ? "Recherche…" : "Rechercher les enceintes"), title: tr("Rechercher les enceintes"),
          disabled: Boolean(searching), onclick: () => refresh(),
        }, searching ? h("span.spinner", { "aria-hidden": "true" }) : icon("refresh"))),
      h("button.output-entry", { "aria-pressed": String(current.kind === "local"), onclick: () => choose(local) }, local.name),
    ];
    // A family shows its heading only for something to put under it.
    if (zones.length || lastError) entries.push(h("div.output-heading", {}, "Sonos"));
    if (lastError) entries.push(h("div.output-error.secondary", {}, lastError));
    for (const zone of zones) {
      const others = zone.members.filter((m) => m !== zone.name);
      entries.push(h("button.output-entry", {
        "aria-pressed": String(current.kind === "sonos" && current.uid === zone.uid),
        onclick: () => choose({ kind: "sonos", uid: zone.uid, name: zone.name }),
      }, zone.name, others.length ? h("span.secondary", {}, " " + zone.members.join(", ")) : null));
    }
    entries.push(...others.entries(current, choose));
    if (!zones.length && !searching && !others.count()) entries.push(h("div.output-empty.secondary", {}, tr("Aucune enceinte trouvée")));
    panel.replaceChildren(...entries);
  }

  function openPanel() {
    panel.hidden = false;
    button.setAttribute("aria-expanded", "true");
    renderPanel();
    // Only a picker that knows no speaker at all searches by itself; the button refreshes.
    if (!zones.length && !others.count() && !searching) refresh();
  }
  function closePanel() { panel.hidden = true; button.setAttribute("aria-expanded", "false"); }
  // The picker's own pieces, wherever they are shown (the phone's sheet borrows them).
  const ours = (node) => [button, groupButton, panel].some((el) => el.contains(node));
  document.addEventListener("pointerdown", (e) => { if (!ours(e.target)) closePanel(); });
  document.addEventListener("keydown", (e) => { if (e.key === "Escape") closePanel(); });

  async function refresh() {
    if (searching) return searching;
    // Marked as searching before the panel is drawn: it shows the spinner, not "nothing found".
    searching = discoverAll();
    renderPanel();
    return searching;
  }
  async function discoverAll() {
    const outs = others.discover().catch(showError);
    try {
      zones = (await api("sonos_discover")).zones || [];
      lastError = "";
    } catch (err) {
      lastError = err.message || String(err);
    } finally {
      await outs;
      searching = null;
      renderPanel();
    }
    return zones;
  }

  function startPolling() {
    stopPolling();
    pollFailed = false;
    const tick = async () => {
      if (current.kind !== "sonos") return;
      const uid = current.uid;
      try {
        const state = await api("sonos_state", uid);
        if (current.kind !== "sonos" || current.uid !== uid) return;
        lastState = state;
        pollFailed = false;
        hooks.onRemoteState?.(state);
      } catch (err) {
        // One toast per failure spell; the bar falls back to stopped meanwhile.
        if (!pollFailed) showError(err);
        pollFailed = true;
        hooks.onRemoteState?.({ state: "stopped", position: 0, duration: 0, index: -1, ours: false, volume: 0 });
      }
    };
    tick();
    poll = setInterval(tick, POLL_MS);
  }
  function stopPolling() {
    if (poll) clearInterval(poll);
    poll = null;
  }

  async function choose(next, { move = true } = {}) {
    closePanel();
    const previous = current;
    if (next.kind === previous.kind && next.uid === previous.uid) {
      // Chosen again after another controller took it: it plays our track again.
      if (next.kind === "output" && others.taken()) await others.retake().catch(showError);
      return;
    }
    const snap = move ? hooks.snapshot?.() : null;
    try {
      if (previous.kind === "output") await others.leave();
      if (next.kind === "output") {
        if (previous.kind === "sonos") {
          await api("sonos_command", previous.uid, "pause").catch(() => {});
          await api("sonos_release");
        } else hooks.pauseLocal?.();
        await others.enter(next, snap);
      } else if (next.kind === "sonos") {
        if (snap?.tracks?.length) {
          await api("sonos_play", next.uid, snap.tracks.map((x) => x.id), snap.index, snap.position, snap.repeat || "off");
          if (!snap.playing) await api("sonos_command", next.uid, "pause");
          hooks.pauseLocal?.();
        }
        if (previous.kind === "sonos") await api("sonos_command", previous.uid, "pause").catch(() => {});
      } else {
        const state = lastState;
        if (previous.kind === "sonos") {
          await api("sonos_command", previous.uid, "pause").catch(() => {});
          await api("sonos_release");
        }
        if (move && state && state.ours && state.index >= 0) {
          hooks.resumeLocal?.({ index: state.index, position: state.position, playing: state.state === "playing" });
        } else if (move && previous.kind === "output" && snap?.index >= 0) {
          hooks.resumeLocal?.({ index: snap.index, position: snap.position, playing: snap.playing });
        }
      }
    } catch (err) {
      showError(err);
      return;
    }
    current = next;
    lastState = null;
    localStorage.setItem(CHOICE_KEY, JSON.stringify(next.kind === "sonos" ? { uid: next.uid, name: next.name } : { uid: "" }));
    // The YouTube window's sound follows the chosen speaker.
    if (!onPhone) api("youtube_set_output", next.kind === "sonos" ? next.uid : null).catch(() => {});
    show();
    if (current.kind === "sonos") startPolling();
    else {
      stopPolling();
      if (current.kind !== "output") hooks.onRemoteState?.(null);
    }
  }

  // HEOS players: the same dialog through the output methods, without tone controls.
  function openOutputGroupDialog() {
    const leader = current.uid;
    const body = h("div.group-body", {}, h("span.spinner"));
    const close = () => overlay.remove();
    const box = h("div.dialog.group-dialog", { role: "dialog", "aria-modal": "true", "aria-label": tr("Groupe") },
      h("h2", {}, tr("Pièces du groupe")), body,
      h("div.actions", {}, h("button.button", { onclick: close }, tr("Fermer"))));
    const overlay = h("div.dialog-backdrop", { onclick: (e) => { if (e.target === overlay) close(); } }, box);
    overlay.addEventListener("keydown", (e) => { if (e.key === "Escape") close(); });
    document.body.append(overlay);

    async function fill() {
      try {
        const [{ players }, volumes] = await Promise.all([api("output_players", leader), api("output_volumes", leader)]);
        const rows = players.map((p) => {
          const tick = h("input", { type: "checkbox", checked: p.group === leader, disabled: p.uid === leader });
          tick.addEventListener("change", async () => {
            const ticked = players.filter((q) => q.uid === leader || (q.uid === p.uid ? tick.checked : q.group === leader)).map((q) => q.uid);
            try {
              const d = others.replace((await api("output_set_group", leader, ticked)).devices);
              if (d) { current = { ...current, name: d.name }; show(); }
            } catch (err) {
              showError(err);
            }
            fill();
          });
          return h("label.group-room", {}, tick, " ", p.name);
        });
        const group = h("div.group-volume", {}, h("span", {}, tr("Volume du groupe")),
          slider(volumes.group, 0, 100, (v) => api("output_command", leader, "volume", v).catch(showError), tr("Volume du groupe")));
        const members = volumes.members.map((m) => h("div.group-member", {}, h("span", {}, m.name),
          slider(m.volume, 0, 100, (v) => api("output_set_member_volume", leader, m.uid, v).catch(showError), `${tr("Volume")} ${m.name}`)));
        body.replaceChildren(h("div.group-rooms", {}, ...rows), group, ...members);
      } catch (err) {
        showError(err);
        close();
      }
    }
    fill();
  }

  async function openGroupDialog() {
    if (current.kind === "output" && current.groups) return openOutputGroupDialog();
    if (current.kind !== "sonos") return;
    const coordinator = current.uid;
    const body = h("div.group-body", {}, h("span.spinner"));
    const close = () => overlay.remove();
    const box = h("div.dialog.group-dialog", { role: "dialog", "aria-modal": "true", "aria-label": tr("Groupe") },
      h("h2", {}, tr("Pièces du groupe")), body,
      h("div.actions", {}, h("button.button", { onclick: close }, tr("Fermer"))));
    const overlay = h("div.dialog-backdrop", { onclick: (e) => { if (e.target === overlay) close(); } }, box);
    overlay.addEventListener("keydown", (e) => { if (e.key === "Escape") close(); });
    document.body.append(overlay);

    async function fill() {
      try {
        const [{ players }, volumes, { members: tone }] = await Promise.all([
          api("sonos_players"), api("sonos_volumes", coordinator), api("sonos_eq", coordinator)]);
        const rows = players.map((p) => {
          const tick = h("input", { type: "checkbox", checked: p.group === coordinator, disabled: p.uid === coordinator });
          tick.addEventListener("change", async () => {
            const ticked = players.filter((q) => q.uid === coordinator || (q.uid === p.uid ? tick.checked : q.group === coordinator)).map((q) => q.uid);
            try {
              zones = (await api("sonos_set_group", coordinator, ticked)).zones || zones;
              const zone = zones.find((z) => z.uid === coordinator);
              if (zone) { current = { ...current, name: zone.name }; show(); }
            } catch (err) {
              showError(err);
            }
            fill();
          });
          return h("label.group-room", {}, tick, " ", p.name);
        });
        const group = h("div.group-volume", {}, h("span", {}, tr("Volume du groupe")),
          slider(volumes.group, 0, 100, (v) => api("sonos_command", coordinator, "volume", v).catch(showError), tr("Volume du groupe")));
        const members = volumes.members.map((m) => {
          const eq = tone.find((e) => e.uid === m.uid);
          const loud = h("input", { type: "checkbox", checked: Boolean(eq?.loudness) });
          loud.addEventListener("change", () => api("sonos_set_eq", m.uid, "loudness", loud.checked).catch(showError));
          const details = eq ? h("details.group-tone", {}, h("summary", {}, tr("Tonalité")),
            h("label", {}, tr("Graves"), slider(eq.bass, -10, 10, (v) => api("sonos_set_eq", m.uid, "bass", v).catch(showError), tr("Graves"))),
            h("label", {}, tr("Aigus"), slider(eq.treble, -10, 10, (v) => api("sonos_set_eq", m.uid, "treble", v).catch(showError), tr("Aigus"))),
            h("label", {}, loud, " ", tr("Loudness"))) : null;
          return h("div.group-member", {}, h("span", {}, m.name),
            slider(m.volume, 0, 100, (v) => api("sonos_set_member_volume", m.uid, v).catch(showError), `${tr("Volume")} ${m.name}`),
            details);
        });
        body.replaceChildren(h("div.group-rooms", {}, ...rows), group, ...members);
      } catch (err) {
        showError(err);
        close();
      }
    }
    fill();
  }

  // The last choice comes back once its zone is found again; playback is not moved.
  const last = remembered();
  if (last?.uid) {
    refresh().then((found) => {
      const zone = (found || []).find((z) => z.uid === last.uid);
      if (zone && current.kind === "local") choose({ kind: "sonos", uid: zone.uid, name: zone.name }, { move: false });
    });
  }
  show();

  return {
    target: () => ({ ...current }),
    refresh,
    async play(tracks, index = 0, position = 0, repeat = "off") {
      if (others.chosen()) return others.play(tracks, index, position, repeat);
      if (current.kind !== "sonos") return false;
      try {
        await api("sonos_play", current.uid, tracks.map((x) => x.id), index, position, repeat);
      } catch (err) {
        showError(err);
      }
      return true;
    },
    async command(cmd, value) {
      if (others.chosen()) return others.command(cmd, value);
      if (current.kind !== "sonos") return false;
      try {
        await api("sonos_command", current.uid, cmd, value);
        if (poll) {
          const state = await api("sonos_state", current.uid);
          lastState = state;
          hooks.onRemoteState?.(state);
        }
      } catch (err) {
        showError(err);
      }
      return true;
    },
    destroy() {
      stopPolling();
      others.destroy();
      button.remove();
      groupButton.remove();
      panel.remove();
    },
  };
}
