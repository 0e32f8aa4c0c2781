// The settings page: folders and scan, language, hiding, retro sound, cache, covers,
// lyrics, remote access and the advanced mode.

import { mountCoverSettings } from "./cover_settings.js";
import { mountMaintenance } from "./maintenance.js";
import { api, call, forget } from "./api.js";
import { colon, plural, t } from "./i18n.js";
import { askConfirm, formatDate, h, icon, showError, toast } from "./ui.js";

const LEGACY = {
  legacy_clock: [["auto", "Automatique"], ["pal", "PAL"], ["ntsc", "NTSC"]],
  amiga_led: [["auto", "Automatique"], ["on", "Activé"], ["off", "Désactivé"]],
};

function toggle(label, help, checked, onchange) {
  const input = h("input", { type: "checkbox", checked: Boolean(checked), "aria-label": t(label) });
  input.addEventListener("change", async () => {
    input.disabled = true;
    try { await onchange(input.checked); } catch (err) { input.checked = !input.checked; showError(err); }
    input.disabled = false;
  });
  return h("div.setting", {}, h("div", {}, h("div", {}, t(label)), help ? h("div.help", {}, t(help)) : null),
    h("label.switch", {}, input, h("span")));
}

function choice(label, help, value, options, onchange) {
  const select = h("select", { "aria-label": t(label) }, ...options.map(([v, text]) => h("option", { value: v, selected: String(v) === String(value) }, t(String(text)))));
  select.addEventListener("change", async () => { try { await onchange(select.value); } catch (err) { showError(err); } });
  return h("div.setting", {}, h("div", {}, h("div", {}, t(label)), help ? h("div.help", {}, t(help)) : null), select);
}

function section(title, ...children) {
  return h("section", {}, h("h2", {}, t(title)), ...children);
}

async function foldersSection(ctx) {
  const box = h("div");
  const watch = watchSettings(ctx);
  const render = (folders) => {
    watch.refresh();
    box.replaceChildren(...folders.map((f) => h("div.folder", {}, icon("folder"), h("div.path", { title: f }, f),
      h("button.button", { onclick: async () => { try { render((await api("remove_folder", f)).folders); } catch (err) { showError(err); } } }, t("Supprimer")))));
  };
  render(ctx.state.settings.music_folders || []);
  const input = h("input.input", { placeholder: "/home/…/Musique", style: "flex:1", "aria-label": t("Dossier à ajouter") });
  const add = async (folder) => {
    if (!folder) return;
    try {
      const before = (ctx.state.settings.music_folders || []).length;
      const r = await api("add_folder", folder);
      ctx.state.settings.music_folders = r.folders;
      render(r.folders);
      input.value = "";
      // A new folder is only useful once indexed.
      if (r.folders.length > before) { await api("scan"); ctx.pollSoon(); }
    } catch (err) { showError(err); }
  };
  input.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); add(input.value.trim()); } });
  const pick = h("button.button", {
    onclick: async () => { try { const r = await api("choose_folder"); if (r.folder) add(r.folder); } catch (err) { showError(err); } },
  }, icon("folder"), t("Ajouter un dossier"));
  const scanText = h("div.help");
  const bar = h("div.progress-bar");
  const progress = h("div.progress", { hidden: true }, bar);
  const scan = h("button.button.primary", {
    onclick: async () => { try { await api("scan"); ctx.pollSoon(); } catch (err) { showError(err); } },
  }, t("Analyser maintenant"));
  const showScan = (s) => {
    if (!s) return;
    scan.disabled = Boolean(s.scanning);
    progress.hidden = !s.scanning;
    bar.style.width = `${s.found ? Math.round(((s.done || 0) / s.found) * 100) : 0}%`;
    scanText.textContent = s.scanning ? `${t("Analyse en cours")}${colon()}${s.done || 0} / ${s.found || 0}`
      : s.error ? s.error : s.finished_at ? `${t("Dernière analyse")}${colon()}${formatDate(s.finished_at)}` : t("Pas encore analysé");
    if (s.warning) scanText.textContent += ` — ${s.warning}`;
  };
  showScan(ctx.state.scan);
  ctx.onLeave(ctx.onStatus((status) => showScan(status.scan)));
  return section("Dossiers de musique", box,
    h("div.folder", {}, input, h("button.button", { onclick: () => add(input.value.trim()), "aria-label": t("Ajouter ce dossier"), title: t("Ajouter ce dossier") }, icon("plus")), ctx.remote ? null : pick),
    h("div.setting", {}, h("div", { style: "flex:1" }, progress, scanText), scan),
    ...watch.rows,
    totals(ctx));
}

const RESCAN_CHOICES = [[0, "Jamais"], [5, "5 min"], [10, "10 min"], [30, "30 min"], [60, "1 h"], [240, "4 h"], [1440, "24 h"]];

// Following the folders: live on this PC's disks, by periodic rescans on network shares.
function watchSettings(ctx) {
  const s = ctx.state.settings;
  const state = h("div.help.watch-state");
  let asked = 0;
  const showState = async () => {
    const mine = ++asked;
    try {
      const w = await api("watch_status");
      if (mine !== asked) return;
      const parts = [];
      if (w.enabled) parts.push(plural(w.watches || 0, "dossier surveillé", "dossiers surveillés"));
      if (w.network?.length) parts.push(plural(w.network.length, "partage réseau", "partages réseau"));
      if (w.limit_reached) parts.push(t("limite de surveillance du système atteinte : ces dossiers sont réanalysés à intervalle"));
      if (w.missing?.length) parts.push(`${t("introuvable")}${colon()}${w.missing.join(", ")}`);
      state.textContent = parts.join(" · ");
    } catch { state.textContent = ""; }
  };
  const minutes = Number.isFinite(Number(s.rescan_minutes)) ? Number(s.rescan_minutes) : 10;
  const choices = RESCAN_CHOICES.some(([v]) => v === minutes) ? RESCAN_CHOICES : [...RESCAN_CHOICES, [minutes, `${minutes} min`]];
  const follow = toggle("Suivre les dossiers", "Les fichiers ajoutés, modifiés ou supprimés dans les dossiers de ce PC apparaissent en quelques secondes, sans nouvelle analyse.",
    s.watch_folders !== false, async (on) => { await api("set_watch_folders", on); s.watch_folders = on; setTimeout(showState, 300); });
  const rescan = choice("Réanalyse des partages réseau", "Un NAS ne signale pas ses changements : ses dossiers sont réanalysés à cet intervalle, et seuls les fichiers changés sont relus.",
    minutes, choices, async (v) => { const r = await api("set_rescan_minutes", Number(v)); s.rescan_minutes = r.rescan_minutes; setTimeout(showState, 300); });
  // The watches follow folders as they are added and as their scan goes down the tree.
  ctx.onLeave(ctx.onStatus(() => showState()));
  return { rows: [follow, rescan, h("div.setting", {}, state)], refresh: showState };
}

function totals(ctx) {
  const box = h("div.help");
  const show = (stats) => {
    if (!stats) return;
    box.textContent = `${plural(stats.tracks || 0, "titre", "titres")} · ${plural(stats.albums || 0, "album", "albums")} · ${plural(stats.artists || 0, "artiste", "artistes")}`;
  };
  show(ctx.state.stats);
  ctx.onLeave(ctx.onStatus((status) => { ctx.state.stats = status.stats; show(status.stats); }));
  return h("div.setting", {}, box);
}

async function retroSection(ctx) {
  const s = ctx.state.settings;
  const cacheBox = h("div");
  const showCache = (info) => {
    if (!info || info.error) { cacheBox.replaceChildren(); return; }
    const mb = (v) => `${Number(v).toLocaleString(document.documentElement.lang)} ${t("Mo")}`;
    cacheBox.replaceChildren(
      choice("Cache des conversions", `${t("Utilisé")}${colon()}${mb(info.legacy_mb)} / ${mb(info.limit_mb)} · ${t("copies CD")}${colon()}${mb(info.hd_mb || 0)}`, info.limit_mb,
        (info.sizes || []).map((v) => [v, mb(v)]),
        async (v) => showCache(await api("set_legacy_cache", Number(v)))),
      h("div.setting", {}, h("div.help", {}, t("Les conversions déjà faites sont gardées pour être relues sans attendre.")),
        h("button.button", { onclick: async () => {
          try {
            const r = await api("clear_legacy_cache");
            showCache(r);
            toast(r.removed ? plural(r.removed, "fichier supprimé", "fichiers supprimés") : t("Le cache était déjà vide"), "success", 3000);
          } catch (err) { showError(err); }
        } }, t("Vider le cache"))));
  };
  call("cache_info").then(showCache).catch(() => {});
  const set = (key) => async (value) => { await api("set_legacy_option", key, value); s[key] = value; };
  const toolsBox = h("div.tools-list", { "aria-label": t("Convertisseurs") });
  const showTools = (tools) => {
    if (!tools || tools.error) return;
    const rows = [["modules", "Modules (openmpt123)"], ["sid", "SID C64 (sidplayfp)"], ["amiga", "Formats Amiga (UADE)"],
      ["game", "Musique de consoles"], ["stream", "Flux de jeux"], ["midi", "MIDI"]];
    toolsBox.replaceChildren(...rows.filter(([key]) => key in tools).flatMap(([key, label]) => {
      const v = tools[key];
      const text = v === null ? t("vérification…") : v ? t("disponible") : t("absent");
      const extra = key === "amiga" && tools.amiga_error ? ` — ${tools.amiga_error}` : "";
      return [h("div", {}, t(label)), h(`div.${v ? "ok" : v === null ? "wait" : "missing"}`, {}, text + extra)];
    }));
  };
  showTools(ctx.state.tools);
  call("tools").then(showTools).catch(() => {});
  return section("Son rétro",
    choice("Horloge", "Vitesse de la machine d'origine : PAL en Europe, NTSC en Amérique du Nord et au Japon.", s.legacy_clock, LEGACY.legacy_clock, set("legacy_clock")),
    choice("Filtre LED Amiga", "Le filtre passe-bas de l'Amiga, qui adoucit les aigus.", s.amiga_led, LEGACY.amiga_led, set("amiga_led")),
    toggle("Canaux inversés", "Échange la gauche et la droite des modules et des morceaux Amiga.", s.amiga_reverse, set("amiga_reverse")),
    toggle("Stéréo élargie", "Élargit l'image stéréo des morceaux rétro.", s.legacy_3d, set("legacy_3d")),
    choice("Boucles", "Combien de fois un morceau rétro est joué à la suite ; plus de boucles allongent la conversion.", s.legacy_loops || 1,
      [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => [n, n]), (v) => set("legacy_loops")(Number(v))),
    cacheBox,
    h("div", {}, h("div.help", {}, t("Convertisseurs")), toolsBox));
}

// The code with the time it has left; `stop` ends it early (used by a phone).
function showCode(box, { code, expires_in }) {
  const until = Date.now() + expires_in * 1000;
  clearInterval(box._timer);
  const digits = h("div.code-digits", { "aria-label": t("Code de jumelage") }, code);
  const left = h("div.help", { "aria-live": "off" });
  box.replaceChildren(digits, left);
  const tick = () => {
    const seconds = Math.max(0, Math.round((until - Date.now()) / 1000));
    left.textContent = seconds ? `${t("Valable encore")} ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}` : t("Code expiré");
    if (!seconds || !box.isConnected) clearInterval(box._timer);
  };
  box._timer = setInterval(tick, 1000);
  tick();
  return () => { clearInterval(box._timer); box.replaceChildren(h("div.help", {}, t("Code utilisé : un appareil vient d'être jumelé."))); };
}

function remoteSection(ctx) {
  const box = h("div");
  const code = h("div.code");
  const devicesBox = h("div");
  let endCode = null;
  let known = null;
  // The phone asks for the code on the PC: it is on screen as soon as access is on.
  let issued = false;
  const newCode = async () => { try { endCode = showCode(code, await api("remote_new_code")); } catch (err) { showError(err); } };
  const showDevices = (devices) => {
    const ids = devices.map((d) => d.id).join(",");
    if (known !== null && ids === known) return;
    // A new device used the code on screen: it serves one device only.
    if (known !== null && endCode && devices.some((d) => !known.split(",").includes(d.id))) { endCode(); endCode = null; }
    known = ids;
    devicesBox.replaceChildren(...(devices.length ? [h("div.help", {}, t("Appareils jumelés")),
      ...devices.map((d) => h("div.folder", {}, h("div.path", {}, d.name || d.id),
        d.last_seen ? h("div.help", {}, formatDate(d.last_seen)) : "",
        h("button.button", {
          onclick: async () => {
            if (!(await askConfirm(`${t("Révoquer")} « ${d.name || d.id} » ?`, "Révoquer"))) return;
            try { render(await api("remote_revoke", d.id)); } catch (err) { showError(err); }
          },
        }, t("Révoquer"))))] : []));
  };
  const render = (r) => {
    if (!r) { box.replaceChildren(); return; }
    const parts = [
      toggle("Accès à distance", "Un téléphone du réseau local peut servir de télécommande.", r.enabled, async (on) => render(await api("set_remote", on))),
    ];
    if (r.error) parts.push(h("div.help", { style: "color: var(--error)" }, r.error));
    if (r.running) {
      parts.push(h("div.setting", {}, h("div", {}, ...(r.addresses || []).map((a) => h("div", {}, `http://${a}:${r.port}`)), code),
        h("button.button", { onclick: newCode }, t("Nouveau code"))));
      if (!issued) { issued = true; newCode(); }
    } else issued = false;
    parts.push(devicesBox);
    box.replaceChildren(...parts);
    showDevices(r.devices || []);
  };
  call("remote_status").then(render).catch(() => render(null));
  // Pairing happens on the phone: follow it while the section is open.
  ctx.onLeave(ctx.onStatus(() => {
    call("remote_status").then((r) => { if (r && !r.error) showDevices(r.devices || []); }).catch(() => {});
  }));
  return section("Accès à distance", box);
}

// The sound goes to the Sonos speaker chosen in the player bar, or stays on the PC.
function youtubeSetting() {
  const open = async () => {
    let uid = null;
    try {
      uid = JSON.parse(localStorage.getItem("elvoria.speaker") || "null")?.uid || null;
    } catch {}
    try {
      await api("youtube_open", uid);
    } catch (err) {
      showError(err);
    }
  };
  return h("div.setting", {},
    h("div", {}, h("div", {}, t("YouTube")),
      h("div.help", {}, t("Ouvre YouTube dans sa propre fenêtre ; le son des vidéos va sur l'enceinte Sonos choisie."))),
    h("button.button", { onclick: open }, t("Ouvrir YouTube")));
}

async function advancedSection(ctx) {
  const s = ctx.state.settings;
  const logBox = h("pre", { style: "max-height: 240px; overflow: auto; font-size: 12px; color: var(--text-2); white-space: pre-wrap" });
  const showLog = (r) => { if (r && !r.error) logBox.textContent = (r.lines || []).join("\n"); };
  const debug = h("div", { hidden: !s.elite },
    toggle("Journal de débogage", "Écrit le détail de ce que fait Elvoria, pour comprendre un problème.", s.debug_log, async (on) => { showLog(await api("set_debug_log", on)); s.debug_log = on; }),
    logBox,
    choice("Fenêtres simultanées", null, s.max_instances || 1, [1, 2, 3, 4, 5].map((n) => [n, n]), async (v) => api("set_max_instances", Number(v))),
    youtubeSetting());
  if (s.elite) call("debug_tail", 50).then(showLog).catch(() => {});
  return section("Mode avancé",
    toggle("Mode avancé", "Montre les réglages pour utilisateurs avertis.", s.elite, async (on) => { await api("set_elite", on); s.elite = on; debug.hidden = !on; }),
    debug);
}

export async function settings(ctx, main) {
  const s = ctx.state.settings;
  main.append(h("div.view-head", {}, h("h1", {}, t("Réglages"))));
  const page = h("div.settings");
  main.append(page);
  if (ctx.remote) {
    // Everything else is the PC's to change.
    page.append(section("Accès à distance", h("div.setting", {}, h("div.help", {}, t("Ce téléphone est jumelé avec le PC.")),
      h("button.button", { onclick: () => { forget(); location.reload(); } }, t("Oublier ce PC")))));
    return;
  }
  page.append(await foldersSection(ctx));
  const junkHelp = h("div.help");
  const dupsHelp = h("div.help");
  const counts = () => {
    junkHelp.textContent = `${t("Les fichiers rétro rangés parmi de la musique ordinaire sont cachés.")} (${ctx.state.junk ?? 0})`;
    dupsHelp.textContent = `${t("Les copies de moindre qualité sont cachées ; la meilleure copie est lue.")} (${ctx.state.dups ?? 0})`;
  };
  const withHelp = (setting, help) => { setting.querySelector(".help")?.replaceWith(help); return setting; };
  // The counts change with every scan: read them again when one ends.
  const recount = async () => {
    try { const init = await api("init"); ctx.state.junk = init.junk; ctx.state.dups = init.dups; counts(); } catch {}
  };
  let scanning = Boolean(ctx.state.scan?.scanning);
  ctx.onLeave(ctx.onStatus((status) => {
    const now = Boolean(status.scan?.scanning);
    if (scanning && !now) recount();
    scanning = now;
  }));
  counts();
  recount();
  page.append(section("Bibliothèque",
    choice("Langue", null, s.language || "auto", [["auto", "Automatique"], ["fr", "Français"], ["en", "English"]],
      async (v) => { await api("set_language", v); location.reload(); }),
    withHelp(toggle("Masquer les fichiers rétro égarés", "-", s.hide_legacy_in_music_folders,
      async (on) => { const r = await api("set_hide_junk", on); s.hide_legacy_in_music_folders = on; ctx.state.junk = r.hidden; counts(); }), junkHelp),
    withHelp(toggle("Masquer les doublons", "-", s.hide_duplicates,
      async (on) => { const r = await api("set_hide_duplicates", on); s.hide_duplicates = on; ctx.state.dups = r.hidden; counts(); }), dupsHelp)));
  page.append(await retroSection(ctx));
  // The cover switches only work with a program that runs the cover service, which
  // then reports its progress in the status.
  const covers = await call("status").then((st) => Boolean(st && "covers" in st)).catch(() => false);
  if (covers) {
    const holder = h("div");
    page.append(holder);
    const mounted = mountCoverSettings(holder, { settings: s, onStatus: ctx.onStatus });
    ctx.onLeave(mounted.destroy);
  }
  page.append(section("Paroles",
    toggle("Paroles en ligne", "Les paroles manquantes sont cherchées sur LRCLIB.", s.online_lyrics,
      async (on) => { await api("set_online_lyrics", on); s.online_lyrics = on; })));
  page.append(section("Mini lecteur",
    toggle("Animation du mini lecteur", "Des barres suivent le son sous la pochette du mini lecteur.", s.mini_visualizer !== false,
      async (on) => { await api("set_mini_visualizer", on); s.mini_visualizer = on; })));
  page.append(remoteSection(ctx));
  // Backups, plays and files go through the PC's own dialogs.
  if (!ctx.remote) mountMaintenance(page);
  page.append(await advancedSection(ctx));
}
