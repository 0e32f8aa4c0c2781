// The queue, the playing track and its position kept on this device, so a reload (or
// a phone's browser dropping the page) comes back to where the listener was.
//
// A whole library can be in the queue and localStorage holds a few megabytes, so the
// tracks are stored as columns: each text once in a table, the track's own id and the
// media address prefix replaced by markers. The prefix carries a token the program
// draws at every start; it is swapped for a fresh one when the queue comes back.

const QUEUE_KEY = "elvoria.queue";
const PLACE_KEY = "elvoria.place";
const ORDER_KEY = "elvoria.order";
const MUTED_KEY = "elvoria.muted";
const FORMAT = 2;
const PREFIX = /^(.*?\/m\/[^/]+\/)/;
const ID = "\u0002";
const AT = "\u0001";
// What the page reads from a queued track; the rest is fetched again with the album.
const FIELDS = ["id", "title", "artist", "album", "album_artist", "album_id", "duration", "url", "compat_url", "cover",
  "kind", "codec", "subsong", "track", "disc", "year", "favorite", "plays", "ephemeral"];

export function prefixOf(url) {
  return (typeof url === "string" && url.match(PREFIX)?.[1]) || "";
}

const NUMERIC = new Set(["id", "album_id", "duration", "subsong", "track", "disc", "plays", "favorite", "ephemeral"]);
const LITERAL = "\u0003";
const ADDRESSES = new Set(["url", "compat_url", "cover"]);
const ROWS_PER_STEP = 4000;

// Runs of equal values as [value, count, ...]; integer columns store the differences
// between neighbours first, so ids that count up cost a single pair.
function packColumn(values) {
  const ints = values.every(Number.isInteger);
  const runs = [];
  for (let i = 0; i < values.length; i++) {
    const v = ints && i ? values[i] - values[i - 1] : values[i];
    if (runs.length && runs[runs.length - 2] === v) runs[runs.length - 1] += 1;
    else runs.push(v, 1);
  }
  return { delta: ints, runs };
}

function unpackColumn({ delta, runs }) {
  let length = 0;
  for (let i = 1; i < runs.length; i += 2) length += runs[i];
  const out = new Array(length);
  let at = 0;
  for (let i = 0; i < runs.length; i += 2) for (let n = 0; n < runs[i + 1]; n++) out[at++] = runs[i];
  if (delta) for (let i = 1; i < out.length; i++) out[i] += out[i - 1];
  return out;
}

// Encodes in steps (a generator yields between them) so a whole library in the queue
// never blocks the page for long; the last value is the text to store.
export function* encodeQueue(queue) {
  const prefix = prefixOf(queue.find((x) => x?.url)?.url);
  const texts = [];
  const index = new Map();
  const text = (value, id, address) => {
    let s = value;
    if (s.startsWith(LITERAL) || (address && (s.includes(AT) || s.includes(ID)))) s = LITERAL + s;
    else if (address) {
      if (prefix && s.startsWith(prefix)) s = AT + s.slice(prefix.length);
      // Addresses hold the track's own id: with it masked they repeat.
      if (id !== "") s = s.replace(id, ID);
    }
    let n = index.get(s);
    if (n === undefined) { n = texts.length; texts.push(s); index.set(s, n); }
    return n;
  };
  const numeric = FIELDS.map((f) => NUMERIC.has(f));
  const address = FIELDS.map((f) => ADDRESSES.has(f));
  const columns = FIELDS.map(() => new Array(queue.length));
  // Neighbours share their album's texts: the previous row's answer saves a lookup.
  const last = FIELDS.map(() => [undefined, -1]);
  for (let row = 0; row < queue.length; row++) {
    const track = queue[row] || {};
    const id = track.id === undefined || track.id === null ? "" : String(track.id);
    for (let c = 0; c < FIELDS.length; c++) {
      const v = track[FIELDS[c]];
      if (numeric[c]) { columns[c][row] = typeof v === "boolean" ? (v ? 1 : 0) : v ?? null; continue; }
      if (!address[c] && v === last[c][0]) { columns[c][row] = last[c][1]; continue; }
      const n = typeof v === "string" ? text(v, id, address[c]) : v === null || v === undefined ? -1 : text(String(v), "", false);
      columns[c][row] = n;
      last[c] = [v, n];
    }
    if (row % ROWS_PER_STEP === ROWS_PER_STEP - 1) yield null;
  }
  const packed = columns.map(packColumn);
  yield null;
  return JSON.stringify({ format: FORMAT, prefix, fields: FIELDS, length: queue.length, texts, columns: packed });
}

export function encodeNow(queue) {
  const steps = encodeQueue(queue);
  for (;;) { const { value, done } = steps.next(); if (done) return value; }
}

export function decodeQueue(stored, freshPrefix) {
  const data = JSON.parse(stored);
  if (data?.format !== FORMAT) return [];
  const { fields, texts, length } = data;
  const columns = data.columns.map(unpackColumn);
  const prefix = freshPrefix || data.prefix;
  const ids = columns[fields.indexOf("id")];
  const numeric = fields.map((f) => NUMERIC.has(f));
  const flag = fields.map((f) => f === "favorite" || f === "ephemeral");
  const address = fields.map((f) => ADDRESSES.has(f));
  const queue = new Array(length);
  for (let row = 0; row < length; row++) {
    const track = {};
    const id = String(ids[row]);
    for (let c = 0; c < fields.length; c++) {
      const v = columns[c][row];
      if (numeric[c]) { track[fields[c]] = flag[c] ? Boolean(v) : v; continue; }
      if (v === null || v < 0) { track[fields[c]] = null; continue; }
      let s = texts[v];
      if (s.startsWith(LITERAL)) s = s.slice(1);
      else if (address[c]) {
        s = s.replace(ID, id);
        if (s.startsWith(AT)) s = prefix + s.slice(1);
      }
      track[fields[c]] = s;
    }
    queue[row] = track;
  }
  return queue;
}

// Writes the queue, given as `text` when already encoded; when it is too big for the
// storage, a window around the playing track is kept instead. Returns the part kept.
export function saveQueue(queue, index, text = null) {
  let from = 0, to = queue.length;
  for (;;) {
    try {
      localStorage.setItem(QUEUE_KEY, from === 0 && to === queue.length && text !== null ? text : encodeNow(queue.slice(from, to)));
      return { from, length: to - from };
    } catch {
      if (to - from <= 1) { localStorage.removeItem(QUEUE_KEY); return { from: 0, length: 0 }; }
      const keep = Math.floor((to - from) / 2);
      from = Math.max(0, Math.min(index - Math.floor(keep / 2), queue.length - keep));
      to = from + keep;
    }
  }
}

export function savePlace(place) {
  try { localStorage.setItem(PLACE_KEY, JSON.stringify(place)); } catch {}
}

export function loadPlace() {
  try { return JSON.parse(localStorage.getItem(PLACE_KEY) || "null"); } catch { return null; }
}

export function storedQueue() {
  return localStorage.getItem(QUEUE_KEY);
}

export function forgetQueue() {
  localStorage.removeItem(QUEUE_KEY);
  localStorage.removeItem(PLACE_KEY);
  localStorage.removeItem(ORDER_KEY);
}

// A shuffled queue's order before shuffling, as the queue position of each track in
// that order; null when the queue is not shuffled.
export function saveOrder(order) {
  try {
    if (order) localStorage.setItem(ORDER_KEY, JSON.stringify(packColumn(order)));
    else localStorage.removeItem(ORDER_KEY);
  } catch { localStorage.removeItem(ORDER_KEY); }
}

export function loadOrder(length) {
  try {
    const order = unpackColumn(JSON.parse(localStorage.getItem(ORDER_KEY) || "null"));
    return order.every((i) => Number.isInteger(i) && i >= 0 && i < length) ? order : null;
  } catch { return null; }
}

export function saveMuted(muted) {
  try { localStorage.setItem(MUTED_KEY, muted ? "1" : "0"); } catch {}
}

export function loadMuted() {
  try { return localStorage.getItem(MUTED_KEY) === "1"; } catch { return false; }
}
