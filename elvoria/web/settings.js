// The settings page: folders and scan, language, hiding, retro sound, cache, covers,
// lyrics, remote access and the advanced mode.

import { api, call, forget } from "./api.js";
import { plural, t } from "./i18n.js";
import { h, icon, showError, toast } from "./ui.js";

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
  const render = (folders) => {
    box.replaceChildren(...folders.map((f) => h("div.folder", {}, icon("folder"), h("div.path", { title: f }, f),
      h("button.button", { onclick: async () => { try { render((await api("remove_folder", f)).folders); } catch (err) { showError(err); } } }, t("Supprimer")))));
  };
  render(ctx.state.settings.music_folders || []);
  const input = h("input.input", { placeholder: "/home/…/Musique", style: "flex:1" });
  const add = async (folder) => {
    if (!folder) return;
    try {
      const r = await api("add_folder", folder);
      ctx.state.settings.music_folders = r.folders;
      render(r.folders);
      input.value = "";
    } catch (err) { showError(err); }
  };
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
    scanText.textContent = s.scanning ? `${t("Analyse en cours")} : ${s.done || 0} / ${s.found || 0}`
      : s.error ? s.error : s.finished_at ? `${t("Dernière analyse")} : ${new Date(s.finished_at * 1000).toLocaleString()}` : "";
    if (s.warning) scanText.textContent += ` — ${s.warning}`;
  };
  showScan(ctx.state.scan);
  ctx.onLeave(ctx.onStatus((status) => showScan(status.scan)));
  return section("Dossiers de musique", box,
    h("div.folder", {}, input, h("button.button", { onclick: () => add(input.value.trim()) }, icon("plus")), ctx.remote ? null : pick),
    h("div.setting", {}, h("div", { style: "flex:1" }, progress, scanText), scan),
    totals(ctx));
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
    cacheBox.replaceChildren(
      choice("Cache des conversions", `${info.legacy_mb} Mo / ${info.limit_mb} Mo`, info.limit_mb, (info.sizes || []).map((v) => [v, `${v} Mo`]),
        async (v) => showCache(await api("set_legacy_cache", Number(v)))),
      h("div.setting", {}, h("div"), h("button.button", { onclick: async () => { try { const r = await api("clear_legacy_cache"); showCache(r); toast(`${r.removed}`, "success", 2000); } catch (err) { showError(err); } } }, t("Vider le cache"))));
  };
  call("cache_info").then(showCache).catch(() => {});
  const set = (key) => async (value) => { await api("set_legacy_option", key, value); s[key] = value; };
  return section("Son rétro",
    choice("Horloge", null, s.legacy_clock, LEGACY.legacy_clock, set("legacy_clock")),
    choice("Filtre LED Amiga", null, s.amiga_led, LEGACY.amiga_led, set("amiga_led")),
    toggle("Canaux inversés", null, s.amiga_reverse, set("amiga_reverse")),
    toggle("Stéréo élargie", null, s.legacy_3d, set("legacy_3d")),
    choice("Boucles", null, s.legacy_loops, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => [n, n]), (v) => set("legacy_loops")(Number(v))),
    cacheBox);
}

// The code with the time it has left.
function showCode(box, { code, expires_in }) {
  const until = Date.now() + expires_in * 1000;
  clearInterval(box._timer);
  const tick = () => {
    const left = Math.max(0, Math.round((until - Date.now()) / 1000));
    box.replaceChildren(code, h("div.help", {}, left ? `${t("Valable encore")} ${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}` : t("Code expiré")));
    if (!left || !box.isConnected) clearInterval(box._timer);
  };
  box._timer = setInterval(tick, 1000);
  tick();
}

async function remoteSection(ctx) {
  const box = h("div");
  const render = (r) => {
    if (!r || r.error) { box.replaceChildren(h("div.help", {}, r?.error || "")); return; }
    const code = h("div.code");
    box.replaceChildren(
      toggle("Accès à distance", "Un téléphone du réseau local peut servir de télécommande.", r.enabled, async (on) => render(await api("set_remote", on))),
      r.error ? h("div.help", { style: "color: var(--error)" }, r.error) : null,
      r.running ? h("div.setting", {}, h("div", {}, ...(r.addresses || []).map((a) => h("div", {}, `http://${a}:${r.port}`)), code),
        h("button.button", { onclick: async () => { try { showCode(code, await api("remote_new_code")); } catch (err) { showError(err); } } }, t("Nouveau code"))) : null,
      (r.devices || []).length ? h("div", {}, h("div.help", {}, t("Appareils jumelés")),
        ...r.devices.map((d) => h("div.folder", {}, h("div.path", {}, d.name || d.id),
          h("button.button", { onclick: async () => { try { render(await api("remote_revoke", d.id)); } catch (err) { showError(err); } } }, t("Révoquer"))))) : null);
  };
  call("remote_status").then(render).catch(() => render(null));
  return section("Accès à distance", box);
}

async function advancedSection(ctx) {
  const s = ctx.state.settings;
  const logBox = h("pre", { style: "max-height: 240px; overflow: auto; font-size: 12px; color: var(--text-2); white-space: pre-wrap" });
  const showLog = (r) => { if (r && !r.error) logBox.textContent = (r.lines || []).join("\n"); };
  const debug = h("div", { hidden: !s.elite },
    toggle("Journal de débogage", null, s.debug_log, async (on) => { showLog(await api("set_debug_log", on)); s.debug_log = on; }),
    logBox,
    choice("Fenêtres simultanées", null, s.max_instances || 1, [1, 2, 3, 4, 5].map((n) => [n, n]), async (v) => api("set_max_instances", Number(v))));
  if (s.elite) call("debug_tail", 50).then(showLog).catch(() => {});
  return section("Mode avancé",
    toggle("Mode avancé", null, s.elite, async (on) => { await api("set_elite", on); s.elite = on; debug.hidden = !on; }),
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
  page.append(section("Bibliothèque",
    choice("Langue", null, s.language || "auto", [["auto", "Automatique"], ["fr", "Français"], ["en", "English"]],
      async (v) => { await api("set_language", v); location.reload(); }),
    toggle("Masquer les fichiers rétro égarés", `${t("Les fichiers rétro rangés parmi de la musique ordinaire sont cachés.")} (${ctx.state.junk ?? 0})`, s.hide_legacy_in_music_folders,
      async (on) => { await api("set_hide_junk", on); s.hide_legacy_in_music_folders = on; }),
    toggle("Masquer les doublons", `${t("Les copies de moindre qualité sont cachées ; la meilleure copie est lue.")} (${ctx.state.dups ?? 0})`, s.hide_duplicates,
      async (on) => { await api("set_hide_duplicates", on); s.hide_duplicates = on; })));
  page.append(await retroSection(ctx));
  page.append(section("Pochettes",
    toggle("Pochettes en ligne", "Les pochettes manquantes sont cherchées sur MusicBrainz et Cover Art Archive.", s.online_covers,
      async (on) => { await api("set_online_covers", on); s.online_covers = on; }),
    toggle("Captures de démos", "Les morceaux SID, modules et Amiga prennent une capture de la démo ou du jeu d'origine.", s.demo_covers,
      async (on) => { await api("set_demo_covers", on); s.demo_covers = on; }),
    toggle("Paroles en ligne", "Les paroles manquantes sont cherchées sur LRCLIB.", s.online_lyrics,
      async (on) => { await api("set_online_lyrics", on); s.online_lyrics = on; })));
  page.append(await remoteSection(ctx));
  page.append(await advancedSection(ctx));
}
