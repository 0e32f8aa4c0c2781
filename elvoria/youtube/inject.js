// Runs in every page of the YouTube window. On the site it turns video links into the
// alternative watch page; on player pages it shows the bar and, while a speaker is
// chosen, captures the video's sound and pushes it to the program.
(() => {
  if (window.__elvoria) return;
  window.__elvoria = true;
  const T = __TEXTS__;
  const SITE = "youtube.com";
  const ALT = "yout-ube.com";
  const VIDEO_ID = /^[A-Za-z0-9_-]{6,20}$/;
  const TOP = 2147483647;

  const bridge = () => {
    const b = window.elvoria;
    return b && typeof b.call === "function" ? b : null;
  };
  // Every call is skipped while the bridge is missing; failures read as no answer.
  const call = (method, ...args) => {
    const b = bridge();
    if (!b) return Promise.resolve(undefined);
    try {
      return Promise.resolve(b.call(method, ...args)).catch(() => undefined);
    } catch (e) {
      return Promise.resolve(undefined);
    }
  };

  let full = false;
  let paintBar = () => {};
  const setFull = (...on) =>
    call("fullscreen", ...on).then((r) => {
      if (r && typeof r.on === "boolean") full = r.on;
      paintBar();
    });
  window.addEventListener("keydown", (e) => { if (e.key === "Escape") setFull(false); }, true);

  const onSite = (host) => host === SITE || host.endsWith("." + SITE);
  if (onSite(location.hostname)) {
    const convert = (href) => {
      let u;
      try {
        u = new URL(href, location.href);
      } catch (e) {
        return null;
      }
      if (!onSite(u.hostname)) return null;
      let id = null;
      if (u.pathname === "/watch") id = u.searchParams.get("v");
      else if (u.pathname.startsWith("/shorts/")) id = u.pathname.slice("/shorts/".length).split("/")[0];
      return id && VIDEO_ID.test(id) ? "https://" + ALT + "/watch?v=" + id : null;
    };
    window.addEventListener("click", (e) => {
      const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
      const target = link && convert(link.getAttribute("href"));
      if (!target) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      location.assign(target);
    }, true);
    // The site changes pages without reloading.
    const watch = () => {
      const target = convert(location.href);
      if (target) location.replace(target);
      else call("browsing", location.href);
    };
    setInterval(watch, 400);
    watch();
    return;
  }

  const host = document.body || document.documentElement;
  const buttonStyle = "background:rgba(0,0,0,.6);color:#fff;border:0;border-radius:6px;" +
    "padding:6px 10px;cursor:pointer;font:inherit;";
  const bar = document.createElement("div");
  bar.id = "elvoria-bar";
  bar.style.cssText = `position:fixed;top:10px;left:10px;z-index:${TOP};display:flex;gap:8px;` +
    "align-items:center;font:600 13px 'Segoe UI',sans-serif;transition:opacity .15s ease-out;";
  const back = document.createElement("button");
  back.id = "elvoria-back";
  back.textContent = T.back;
  back.style.cssText = buttonStyle;
  back.addEventListener("click", (e) => {
    e.stopPropagation();
    if (bridge()) call("back");
    else history.back();
  });
  const label = document.createElement("span");
  label.id = "elvoria-output";
  label.style.cssText = "background:rgba(0,0,0,.6);color:#a78bfa;border-radius:6px;padding:6px 10px;";
  const fullButton = document.createElement("button");
  fullButton.id = "elvoria-full";
  fullButton.textContent = T.full;
  fullButton.style.cssText = buttonStyle;
  fullButton.addEventListener("click", (e) => {
    e.stopPropagation();
    setFull();
  });
  bar.append(back, label, fullButton);
  host.appendChild(bar);
  paintBar = () => { bar.style.opacity = full ? "0" : "1"; };
  bar.addEventListener("mouseenter", () => { bar.style.opacity = "1"; });
  bar.addEventListener("mouseleave", () => { if (full) bar.style.opacity = "0"; });
  paintBar();

  // The player's own full screen does not work here: the window fills the screen instead.
  window.addEventListener("dblclick", (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    setFull();
  }, true);
  window.addEventListener("keydown", (e) => {
    if (e.key !== "f" && e.key !== "F") return;
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const focus = document.activeElement;
    if (focus && /^(INPUT|TEXTAREA|SELECT)$/.test(focus.tagName)) return;
    // The player's own key handler would ask for full screen again.
    e.preventDefault();
    e.stopImmediatePropagation();
    setFull();
  }, true);
  const enter = function () { setFull(true); return Promise.resolve(); };
  const leave = function () { setFull(false); return Promise.resolve(); };
  for (const name of ["requestFullscreen", "webkitRequestFullscreen", "webkitRequestFullScreen", "mozRequestFullScreen", "msRequestFullscreen"])
    Element.prototype[name] = enter;
  for (const name of ["exitFullscreen", "webkitExitFullscreen", "webkitCancelFullScreen", "mozCancelFullScreen", "msExitFullscreen"])
    Document.prototype[name] = leave;

  let sonos = false;
  let target = null;
  let announced = false;
  let ctx = null;
  let gain = null;
  let processor = null;
  let video = null;
  let built = false;
  let unlockShown = false;
  let pending = [];
  let pendingFrames = 0;

  const applyOutput = () => {
    // The PC is silent while a speaker plays.
    if (gain) gain.gain.value = sonos ? 0 : 1;
  };
  const title = () => document.title.replace(/ - YouTube$/, "");

  const send = () => {
    if (!pendingFrames || !bridge()) return;
    const bytes = new Uint8Array(pendingFrames * 4);
    const view = new DataView(bytes.buffer);
    let at = 0;
    for (const block of pending)
      for (let i = 0; i < block.length; i++, at += 2) view.setInt16(at, block[i], true);
    pending = [];
    pendingFrames = 0;
    let binary = "";
    for (let i = 0; i < bytes.length; i += 32768)
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    call("push", btoa(binary));
  };

  const build = () => {
    if (built) return;
    built = true;
    const source = ctx.createMediaElementSource(video);
    processor = ctx.createScriptProcessor(4096, 2, 2);
    gain = ctx.createGain();
    source.connect(processor);
    processor.connect(ctx.destination);
    source.connect(gain);
    gain.connect(ctx.destination);
    applyOutput();
    const clamp = (x) => (x > 1 ? 1 : x < -1 ? -1 : x);
    processor.onaudioprocess = (e) => {
      const out = e.outputBuffer;
      for (let c = 0; c < out.numberOfChannels; c++) out.getChannelData(c).fill(0);
      if (!(sonos && announced)) return;
      const input = e.inputBuffer;
      const n = input.length;
      const block = new Int16Array(2 * n);
      // A paused video sends silence, so the speaker keeps its stream.
      if (!video.paused) {
        const left = input.getChannelData(0);
        const right = input.numberOfChannels > 1 ? input.getChannelData(1) : left;
        for (let i = 0; i < n; i++) {
          block[2 * i] = Math.trunc(clamp(left[i]) * 32767);
          block[2 * i + 1] = Math.trunc(clamp(right[i]) * 32767);
        }
      }
      pending.push(block);
      pendingFrames += n;
      if (pendingFrames >= 9600) send();
    };
  };

  const showUnlock = (then) => {
    if (unlockShown || built) return;
    unlockShown = true;
    const button = document.createElement("button");
    button.id = "elvoria-unlock";
    button.textContent = T.unlock;
    button.style.cssText = `position:fixed;left:50%;bottom:40px;transform:translateX(-50%);width:280px;` +
      `z-index:${TOP};background:#8b5cf6;color:#fff;font:bold 14px 'Segoe UI',sans-serif;border:0;` +
      "border-radius:6px;padding:12px 16px;cursor:pointer;";
    button.addEventListener("click", (e) => {
      e.stopPropagation();
      ctx.resume().then(() => {
        button.remove();
        unlockShown = false;
        if (!built) {
          build();
          then();
        }
      }, () => {});
    });
    (document.body || document.documentElement).appendChild(button);
  };

  // The browser keeps the sound suspended until the user has clicked in the page.
  const ensureGraph = (then) => {
    if (built) return then();
    if (!ctx) {
      const Context = window.AudioContext || window.webkitAudioContext;
      ctx = new Context({ sampleRate: 48000 });
    }
    ctx.resume().then(() => {
      if (ctx.state === "running" && !built) {
        build();
        then();
      }
    }, () => {});
    setTimeout(() => {
      if (built) return;
      if (ctx.state === "running") {
        build();
        then();
      } else {
        showUnlock(then);
      }
    }, 800);
  };

  const sync = () => {
    applyOutput();
    if (!(video && sonos && !video.paused)) return;
    ensureGraph(() => {
      applyOutput();
      if (sonos && !announced) {
        announced = true;
        call("started", title());
      }
    });
  };

  const refresh = () =>
    call("output").then((r) => {
      if (!r || typeof r !== "object") return;
      const next = typeof r.target === "string" ? r.target : "";
      if (next === target) return;
      target = next;
      sonos = next !== "";
      announced = false;
      label.textContent = sonos ? T.sonos : T.local;
      // A different speaker thereby restarts the stream towards it.
      sync();
    });
  window.__kvnRefresh = refresh;

  const hook = () => {
    const v = document.querySelector("video");
    if (!v || v.__kvn) return;
    v.__kvn = true;
    video = v;
    v.addEventListener("play", sync);
    v.addEventListener("ended", () => {
      announced = false;
      call("stopped");
    });
    // Autoplay often starts the video before this script runs.
    sync();
  };
  setInterval(hook, 500);
  hook();
  setInterval(refresh, 2000);
  refresh();
})();
