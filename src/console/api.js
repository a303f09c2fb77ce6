// The HTTP API under /api/v1, as the console uses it. Every request the page makes is kept
// in window.consoleRequests (its path and query), so that what the page asked is visible.

export const requests = [];
window.consoleRequests = requests;

// An error answer of the API: its name ("NoMetric"), code and message.
export class ApiError extends Error {
  constructor(status, body) {
    super(body?.message ?? `HTTP ${status}`);
    this.status = status;
    this.name = body?.error ?? 'HTTPError';
    this.code = body?.code ?? 0;
  }
}

function url(path, params = {}) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) q.set(k, v);
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

// Sends a GET; returns the response once its status is 2xx, else throws the API's error.
async function get(path, params, signal) {
  const u = url(path, params);
  requests.push(u);
  const res = await fetch(u, { signal, headers: { Accept: 'application/json' } });
  if (!res.ok) {
    let body = null;
    try {
      body = await res.json();
    } catch {
      // not the API's error object
    }
    throw new ApiError(res.status, body);
  }
  return res;
}

async function json(path, params) {
  return (await get(path, params)).json();
}

// One page of the metrics list from ID start: {metrics, next} (next: where the following
// page starts, null after the last).
export async function metricsPage(start, limit) {
  const res = await get('/api/v1/metrics', { start, limit, times: 'unix' });
  const next = res.headers.get('X-Next-Start');
  return { metrics: await res.json(), next: next === null ? null : Number(next) };
}

// The metric's description and newest measure.
export function metric(id) {
  return json(`/api/v1/metrics/${encodeURIComponent(id)}`, { times: 'unix' });
}

export function current(ids) {
  return json('/api/v1/current', { ids: ids.join(','), times: 'unix' });
}

export function status() {
  return json('/api/v1/status');
}

// The periods of a metric, newest first, with Unix times: {text, fetchMs}; the caller parses.
export async function periodsText(id, by, from, to) {
  const t0 = performance.now();
  const res = await get(`/api/v1/metrics/${id}/periods`, { by, from, to, times: 'unix' });
  const text = await res.text();
  return { text, fetchMs: performance.now() - t0 };
}

// The measures of a metric from since up to until (excluded) as CSV with Unix times, newest
// first: {text, fetchMs}, or null once more than maxRows rows arrived (the rest is not read).
export async function measuresText(id, since, until, maxRows) {
  const t0 = performance.now();
  const abort = new AbortController();
  const res = await get(
    `/api/v1/metrics/${id}/measures`,
    { since, until, format: 'csv', times: 'unix' },
    abort.signal,
  );
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const parts = [];
  let rows = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const piece = decoder.decode(value, { stream: true });
    for (let i = piece.indexOf('\n'); i !== -1; i = piece.indexOf('\n', i + 1)) rows++;
    if (rows > maxRows + 1) {
      abort.abort();
      return null;
    }
    parts.push(piece);
  }
  parts.push(decoder.decode());
  return { text: parts.join(''), fetchMs: performance.now() - t0 };
}
