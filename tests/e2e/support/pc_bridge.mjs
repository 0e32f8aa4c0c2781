// The page as the PC window runs it: `window.elvoria.call` instead of HTTP. Methods a
// phone may call go to the real program over the paired connection; the PC-only ones
// (remote access, converters, cache, folders, scan) are answered in the interface
// API's own shapes from a small model the test can change, and every call is recorded.
import { pairedPage } from "./program.mjs";

function bridge(model) {
  const calls = [];
  const status = () => ({ ...model.remote, devices: [...model.remote.devices] });
  const cache = () => ({ legacy_mb: 12, hd_mb: 3, limit_mb: 1024, sizes: [256, 512, 1024, 2048, 5120] });
  const local = {
    remote_status: () => status(),
    set_remote: (on) => { Object.assign(model.remote, { enabled: Boolean(on), running: Boolean(on), addresses: on ? ["192.168.1.20"] : [] }); return status(); },
    remote_new_code: () => ({ code: "123456", expires_in: 600 }),
    remote_revoke: (id) => { model.remote.devices = model.remote.devices.filter((d) => d.id !== id); return status(); },
    tools: () => ({ modules: true, sid: true, amiga: false, amiga_mode: "native", amiga_error: "", game: false, stream: false, midi: true }),
    cache_info: cache,
    set_legacy_cache: cache,
    clear_legacy_cache: () => ({ ...cache(), removed: model.removed }),
    add_folder: (f) => { if (!model.folders.includes(f)) model.folders.push(f); return { folders: [...model.folders] }; },
    remove_folder: (f) => { model.folders = model.folders.filter((x) => x !== f); return { folders: [...model.folders] }; },
    scan: () => ({ started: true }),
    set_hide_junk: () => ({ hidden: model.init.junk ?? 0 }),
    set_hide_duplicates: () => ({ hidden: model.init.dups ?? 0 }),
    set_language: (v) => ({ lang: v === "en" ? "en" : "fr" }),
    debug_tail: () => ({ enabled: false, lines: [] }),
    set_debug_log: () => ({ enabled: false, lines: [] }),
    set_elite: (on) => ({ elite: Boolean(on) }),
    set_mini: (on) => ({ mini: Boolean(on) }),
    set_fullscreen: (on) => ({ on: Boolean(on) }),
    choose_folder: () => ({ folder: model.chosen ?? null }),
    set_watch_folders: (on) => ({ watch_folders: Boolean(on) }),
    set_rescan_minutes: (m) => ({ rescan_minutes: Number(m) }),
    watch_status: () => ({ enabled: true, watches: 42, network: ["/mnt/nas"], missing: [], limit_reached: false, ...model.watch }),
  };
  const PC_ONLY = new Set([...Object.keys(local), "set_volume", "set_equalizer", "set_mini_visualizer", "set_online_lyrics",
    "set_online_covers", "set_demo_covers", "set_legacy_option", "set_max_instances", "rescan_covers"]);
  const remote = async (method, args) => {
    const r = await fetch(`/remote/rpc/${method}`, { method: "POST", headers: { Authorization: `Bearer ${localStorage.getItem("elvoria.remote.token")}` }, body: JSON.stringify(args) });
    return r.json();
  };
  window.__pc = { model, calls };
  window.elvoria = {
    async call(method, ...args) {
      calls.push([method, args]);
      if (PC_ONLY.has(method)) return local[method] ? local[method](...args) : {};
      const result = await remote(method, args);
      if (method === "init") {
        delete result.settings.remote;
        return { ...result, ...model.init, settings: { ...result.settings, music_folders: [...model.folders], ...model.settings } };
      }
      if (method === "status") return { ...result, ...model.status };
      return result;
    },
  };
}

export async function pcPage(browser, base, token, options, patch = {}, route = "#/settings") {
  const model = {
    remote: { enabled: false, running: false, port: 34999, addresses: [], devices: [], error: "" },
    folders: ["/srv/musique"], removed: 0, init: {}, status: {}, settings: {}, ...patch,
  };
  return pairedPage(browser, base, token, options, route, (context) => context.addInitScript(bridge, model));
}
