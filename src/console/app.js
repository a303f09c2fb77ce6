// The console page: the metrics list, the chart of the chosen metrics over the chosen range,
// their current values and the server's status. The chart's state is kept in the address's
// fragment (#ids=1,2&range=7d, or &since=..&until=.. after a zoom), so a view can be shared.
//
// What the page drew is exposed for tests and benchmarks: window.consoleShown (per metric:
// its ID, mode, points and plotted extremes), window.consoleTimings (per draw: fetch, parse
// and draw milliseconds), and #chart's data-state ("loading", "drawn", "error") and
// data-draws (how many draws finished).

import * as api from './api.js';
import { Chart, RAW_SPAN, extremes, grouping, load, oldest } from './chart.js';
import { MetricList, timeText, valueText } from './list.js';

const PRESETS = { '1h': 3600, '1d': 86400, '7d': 7 * 86400, '30d': 30 * 86400, all: null };

const $ = (id) => document.getElementById(id);
const timings = [];
window.consoleTimings = timings;
window.consoleShown = [];

const view = { ids: [], preset: '1d', since: null, until: null };
let draws = 0;
// Each draw has a number; the answers of an older one are dropped.
let generation = 0;

function showError(err) {
  const box = $('error');
  box.hidden = false;
  box.textContent = err instanceof api.ApiError ? `${err.name}: ${err.message}` : String(err);
}

function clearError() {
  $('error').hidden = true;
  $('error').textContent = '';
}

function setState(state) {
  $('chart').dataset.state = state;
}

const chart = new Chart($('chart'), (since, until) => {
  view.preset = null;
  view.since = since;
  view.until = until;
  refresh();
});

const list = new MetricList(
  {
    table: $('metrics'),
    search: $('search'),
    type: $('type-filter'),
    digits: $('digits-filter'),
    prev: $('prev'),
    next: $('next'),
    info: $('page-info'),
  },
  (ids) => {
    view.ids = ids;
    refresh();
  },
  showError,
);

function writeHash() {
  const parts = [`ids=${view.ids.join(',')}`];
  if (view.preset) parts.push(`range=${view.preset}`);
  else parts.push(`since=${view.since}`, `until=${view.until}`);
  history.replaceState(null, '', `#${parts.join('&')}`);
}

function readHash() {
  const p = new URLSearchParams(location.hash.slice(1));
  const ids = (p.get('ids') ?? '').split(',').filter((s) => /^\d+$/.test(s)).map(Number);
  view.ids = ids;
  if (p.has('since') && p.has('until')) {
    view.preset = null;
    view.since = Number(p.get('since'));
    view.until = Number(p.get('until'));
  } else if (p.get('range') in PRESETS) {
    view.preset = p.get('range');
  }
}

function markPreset() {
  for (const b of document.querySelectorAll('#ranges button'))
    b.setAttribute('aria-pressed', String(b.dataset.range === view.preset));
}

// The range to draw for the metrics: [since, until).
async function rangeOf(metrics) {
  const now = Math.floor(Date.now() / 1000);
  if (view.preset === null) return [view.since, view.until];
  const span = PRESETS[view.preset];
  if (span !== null) return [now - span, now + 1];
  // All: from the oldest measure of any of them to the newest.
  let until = 0;
  for (const m of metrics) until = Math.max(until, (m.time ?? 0) + 1);
  if (until === 0) until = now;
  let since = until;
  for (const m of metrics) {
    if (m.time === null) continue;
    const first = await oldest(m, until);
    if (first !== null) since = Math.min(since, first);
  }
  return [Math.min(since, until - 60), until];
}

// Reads and draws the chosen metrics over the chosen range, then their current values.
async function refresh() {
  const mine = ++generation;
  writeHash();
  markPreset();
  list.choose(view.ids);
  clearError();
  if (view.ids.length === 0) {
    chart.clear();
    window.consoleShown = [];
    setState('empty');
    $('chart-info').textContent = 'Choose metrics in the list to chart them.';
    $('current').tBodies[0].replaceChildren();
    return;
  }
  setState('loading');
  const t0 = performance.now();
  let metrics;
  try {
    metrics = await Promise.all(view.ids.map((id) => api.metric(id)));
    if (mine !== generation) return;
    const [since, until] = await rangeOf(metrics);
    const mode = until - since <= RAW_SPAN ? 'raw' : grouping(until - since);
    const answers = await Promise.all(metrics.map((m) => load(m, since, until, mode)));
    if (mine !== generation) return;
    const t1 = performance.now();
    const shown = metrics.map((m, i) => ({ m, ...answers[i] }));
    await chart.draw(shown, since, until);
    const t2 = performance.now();
    if (mine !== generation) return;
    const points = shown.reduce((n, s) => n + s.cols[0].length, 0);
    window.consoleShown = shown.map((s) => ({
      metric: s.m.metric,
      type: s.m.type,
      mode: s.mode,
      points: s.cols[0].length,
      ...extremes(s.cols),
    }));
    timings.push({
      ids: [...view.ids],
      since,
      until,
      mode: shown[0].mode,
      points,
      fetchMs: Math.max(...answers.map((a) => a.fetchMs)),
      parseMs: answers.reduce((n, a) => n + a.parseMs, 0),
      drawMs: t2 - t1,
      totalMs: t2 - t0,
    });
    $('chart-info').textContent =
      `${timeText(since)} – ${timeText(until)} · ${describeMode(shown[0].mode)} · ` +
      `${points} points in ${Math.round(t2 - t0)} ms`;
    draws++;
    $('chart').dataset.draws = String(draws);
    setState('drawn');
  } catch (err) {
    if (mine !== generation) return;
    chart.clear();
    window.consoleShown = [];
    $('chart-info').textContent = '';
    $('current').tBodies[0].replaceChildren();
    showError(err);
    setState('error');
    return;
  }
  showCurrent(metrics);
}

function describeMode(mode) {
  const periods = { hour: 'hourly', day: 'daily', month: 'monthly' };
  return mode === 'raw' ? 'every measure' : `${periods[mode]} periods`;
}

// Shows the newest measure of each of the metrics ({metric, digits}).
async function showCurrent(metrics) {
  const digits = new Map(metrics.map((m) => [m.metric, m.digits]));
  try {
    const values = await api.current(metrics.map((m) => m.metric));
    const body = $('current').tBodies[0];
    body.replaceChildren();
    for (const v of values) {
      const tr = document.createElement('tr');
      for (const c of [v.metric, timeText(v.time), valueText(v.value, digits.get(v.metric))]) {
        const td = document.createElement('td');
        td.textContent = String(c);
        tr.append(td);
      }
      body.append(tr);
    }
  } catch (err) {
    showError(err);
  }
}

function duration(s) {
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  return d ? `${d} d ${h} h` : h ? `${h} h ${m} min` : `${m} min ${s % 60} s`;
}

function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1 << 20) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1 << 20)).toFixed(1)} MiB`;
}

async function showStatus() {
  const el = $('status');
  try {
    const s = await api.status();
    el.textContent =
      `up ${duration(s.uptime_seconds)} · ${s.metrics} metrics · log ${s.log_number} ` +
      `(${bytes(s.log_bytes)}) · snapshot ${s.snapshot ?? 'none'} · ` +
      `${s.connections} connections · version ${s.version}`;
    el.dataset.state = 'ok';
  } catch (err) {
    el.textContent = `status unavailable: ${err.message}`;
    el.dataset.state = 'error';
  }
}

for (const b of document.querySelectorAll('#ranges button')) {
  b.addEventListener('click', () => {
    view.preset = b.dataset.range;
    refresh();
  });
}

$('show-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const id = $('show-id').value.trim();
  if (!/^\d+$/.test(id)) {
    showError(`not a metric ID: ${id}`);
    return;
  }
  view.ids = [Number(id)];
  refresh();
});

window.addEventListener('resize', () => chart.resize());

readHash();
list.show(0);
showStatus();
setInterval(showStatus, 10000);
refresh();
