// The queue, the playing track and its position kept on this device, so a reload (or
// a phone's browser dropping the page) comes back to where the listener was.
//
// A whole library can be in the queue and localStorage holds a few megabytes, so the
// tracks are stored as columns: each text once in a table, the track's own id and the
// media address prefix replaced by markers. The prefix carries a token the program
// draws at every start; it is swapped for a fresh one when the queue comes back.

const QUEUE_KEY = "elvoria.queue";
const PLACE_KEY = "elvoria.place";
const FORMAT = 1;
const PREFIX = /^(.*?\/m\/[^/]+\/)/;
const ID = "\u0002";
const AT = "\u0001";
// What the page reads from a queued track; the rest is fetched again with the album.
const FIELDS = ["id", "title", "artist", "album", "album_artist", "album_id", "duration", "url", "compat_url", "cover",
  "kind", "codec", "subsong", "track", "disc", "year", "favorite", "plays", "ephemeral"];

export function prefixOf(url) {
  return (typeof url === "string" && url.match(PREFIX)?.[1]) || "";
}

export function encodeQueue(queue) {
  const prefix = prefixOf(queue.find((x) => x?.url)?.url);
  const texts = [];
  const index = new Map();
  const text = (value, id) => {
    let s = value;
    if (prefix && s.startsWith(prefix)) s = AT + s.slice(prefix.length);
    if (id !== "") s = s.split(id).join(ID);
    let n = index.get(s);
    if (n === undefined) { n = texts.length; texts.push(s); index.set(s, n); }
    return n;
  };
  // Per field: "s" texts by table index (-1 for none), anything else as it is.
  const kinds = FIELDS.map((f) => (["id", "album_id", "duration", "subsong", "track", "disc", "plays", "favorite", "ephemeral"].includes(f) ? "v" : "s"));
  const columns = FIELDS.map(() => new Array(queue.length));
  queue.forEach((track, row) => {
    const id = track.id === undefined || track.id === null ? "" : String(track.id);
    FIELDS.forEach((f, c) => {
      const v = track[f];
      if (kinds[c] === "s") columns[c][row] = typeof v === "string" ? text(v, id) : v === null || v === undefined ? -1 : text(String(v), "");
      else columns[c][row] = typeof v === "boolean" ? (v ? 1 : 0) : v ?? null;
    });
  });
  return JSON.stringify({ format: FORMAT, prefix, fields: FIELDS, kinds, texts, columns });
}

export function decodeQueue(stored, freshPrefix) {
  const data = JSON.parse(stored);
  if (data?.format !== FORMAT) return [];
  const { fields, kinds, texts, columns } = data;
  const prefix = freshPrefix || data.prefix;
  const length = columns[0]?.length || 0;
  const queue = [];
  for (let row = 0; row < length; row++) {
    const track = {};
    const id = String(columns[fields.indexOf("id")][row]);
    fields.forEach((f, c) => {
      const v = columns[c][row];
      if (kinds[c] === "s") {
        if (v < 0 || v === null) { track[f] = null; return; }
        let s = texts[v].split(ID).join(id);
        if (s.startsWith(AT)) s = prefix + s.slice(1);
        track[f] = s;
      } else track[f] = f === "favorite" || f === "ephemeral" ? Boolean(v) : v;
    });
    queue.push(track);
  }
  return queue;
}

// Writes the queue; when it is too big for the storage, a window around the playing
// track is kept instead. Returns the part kept, {from, length}.
export function saveQueue(queue, index) {
  let from = 0, to = queue.length;
  for (;;) {
    try {
      localStorage.setItem(QUEUE_KEY, encodeQueue(queue.slice(from, to)));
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
}
