// One way to reach the program: the window's bridge on the PC, HTTP with the paired
// token on a phone. Methods that fail answer {"error": ...}; `api` turns that into a throw.

const TOKEN_KEY = "elvoria.remote.token";

export class ApiError extends Error {
  name = "ApiError";
}
export class NotPaired extends Error {
  name = "NotPaired";
}
// The program cannot be reached (stopped, restarting, network gone).
export class Offline extends Error {
  name = "Offline";
}

export const onPhone = !window.elvoria;

async function remoteCall(method, args) {
  const token = localStorage.getItem(TOKEN_KEY) || "";
  let response, data;
  try {
    response = await fetch(`/remote/rpc/${encodeURIComponent(method)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
    });
    data = await response.json();
  } catch (err) {
    throw new Offline(err?.message || String(err));
  }
  if (response.status === 401) throw new NotPaired(data?.error);
  if (!response.ok) throw new ApiError(data.error || response.statusText);
  return data;
}

// The raw result, error mappings included.
export function call(method, ...args) {
  return onPhone ? remoteCall(method, args) : window.elvoria.call(method, ...args);
}

export async function api(method, ...args) {
  const result = await call(method, ...args);
  // Records such as the remote status carry an empty `error` when all is well.
  if (result && typeof result === "object" && !Array.isArray(result) && result.error) {
    throw new ApiError(result.error);
  }
  return result;
}

export function paired() {
  return !onPhone || Boolean(localStorage.getItem(TOKEN_KEY));
}

export async function pair(code, name) {
  const response = await fetch("/remote/pair", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code, name }),
  });
  const data = await response.json().catch(() => ({}));
  if (!response.ok || !data.token) throw new ApiError(data.error || response.statusText);
  localStorage.setItem(TOKEN_KEY, data.token);
}

export function forget() {
  localStorage.removeItem(TOKEN_KEY);
}
