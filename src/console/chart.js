// The chart: which answer a range needs (raw measures for short ranges, hourly, daily or
// monthly periods for long ones), the answers parsed into columns, and the uPlot chart of
// one or several metrics. Periods of an instant metric are drawn as their average inside a
// band from their minimum to their maximum; those of a cumulative metric as the increase in
// each period; raw measures of a cumulative metric as the total of each measure.

import * as api from './api.js';

const HOUR = 3600;
const DAY = 86400;
// The most points a chart asks for: past it a range is read as periods.
export const MAX_POINTS = 3000;
// Raw measures are tried for ranges up to this long; a range holding more than MAX_RAW of
// them is read as hourly periods instead.
export const RAW_SPAN = 2 * DAY;
const MAX_RAW = 20000;

const COLORS = ['#2f6fdf', '#d9480f', '#2b8a3e', '#862e9c', '#c2255c', '#1098ad', '#e67700'];

// The grouping for a range of span seconds: 'hour', 'day' or 'month', the finest that
// gives at most MAX_POINTS periods.
export function grouping(span) {
  if (span / HOUR <= MAX_POINTS) return 'hour';
  if (span / DAY <= MAX_POINTS) return 'day';
  return 'month';
}

// The local calendar day of Unix time t as YYYY-MM-DD, days later.
export function localDay(t, days = 0) {
  const d = new Date(t * 1000);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() + days);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The columns of a CSV answer with Unix times, oldest first: [times, values...] for the
// columns picked (by index).
function parseCSV(text, picked) {
  const lines = text.split('\n');
  const n = lines.length - 2; // the header and the empty piece after the last newline
  const cols = [new Float64Array(Math.max(n, 0)), ...picked.map(() => new Array(Math.max(n, 0)))];
  for (let i = 0; i < n; i++) {
    const f = lines[i + 1].split(',');
    const at = n - 1 - i;
    cols[0][at] = Number(f[0]);
    picked.forEach((c, k) => {
      cols[k + 1][at] = f[c] === '' ? null : Number(f[c]);
    });
  }
  return cols;
}

// The columns of a periods answer, oldest first: [period starts, ...] with min, avg, max
// (instant) or the increase (cumulative); null in empty periods. Also the first measure's
// time (the oldest period's start).
function parsePeriods(text, cumulative) {
  const rows = JSON.parse(text);
  const n = rows.length;
  const xs = new Float64Array(n);
  const cols = cumulative ? [new Array(n)] : [new Array(n), new Array(n), new Array(n)];
  for (let i = 0; i < n; i++) {
    const r = rows[i];
    const at = n - 1 - i;
    xs[at] = r.period;
    if (cumulative) cols[0][at] = r.increase;
    else {
      cols[0][at] = r.min;
      cols[1][at] = r.avg;
      cols[2][at] = r.max;
    }
  }
  let first = null;
  for (let i = n - 1; i >= 0; i--) {
    if (rows[i].start !== null) {
      first = rows[i].start;
      break;
    }
  }
  return { cols: [xs, ...cols], first };
}

// Reads metric m ({metric, type, digits}) over [since, until) as the mode says ('raw',
// 'hour', 'day', 'month'): {mode, cols, fetchMs, parseMs}; raw falls back to hourly periods
// when the range holds too many measures.
export async function load(m, since, until, mode) {
  const cumulative = m.type === 'cumulative';
  if (mode === 'raw') {
    const got = await api.measuresText(m.metric, since, until, MAX_RAW);
    if (got) {
      const t0 = performance.now();
      // A cumulative metric's raw line is each measure's total.
      const cols = parseCSV(got.text, [cumulative ? 2 : 1]);
      return { mode, cols, fetchMs: got.fetchMs, parseMs: performance.now() - t0 };
    }
    mode = 'hour';
  }
  const got = await api.periodsText(m.metric, mode, localDay(since), localDay(until, 1));
  const t0 = performance.now();
  const { cols } = parsePeriods(got.text, cumulative);
  return { mode, cols, fetchMs: got.fetchMs, parseMs: performance.now() - t0 };
}

// The time of the oldest measure of metric m up to until, or null without one: read from its
// monthly periods since 1970.
export async function oldest(m, until) {
  const got = await api.periodsText(m.metric, 'month', '1970-01-01', localDay(until, 1));
  return parsePeriods(got.text, m.type === 'cumulative').first;
}

// The smallest and largest value of the columns after the first, ignoring nulls.
export function extremes(cols) {
  let min = Infinity;
  let max = -Infinity;
  for (let c = 1; c < cols.length; c++) {
    for (const v of cols[c]) {
      if (v === null || v === undefined) continue;
      if (v < min) min = v;
      if (v > max) max = v;
    }
  }
  return min <= max ? { min, max } : { min: null, max: null };
}

// The uPlot chart in a container, redrawn for each new set of answers.
export class Chart {
  // onZoom(since, until) is called with the range the user selected by dragging.
  constructor(container, onZoom) {
    this.container = container;
    this.onZoom = onZoom;
    this.plot = null;
    this.range = null;
  }

  // Draws the answers of the metrics shown (shown[i] = {m, mode, cols}) over [since, until);
  // resolves once the chart is painted.
  draw(shown, since, until) {
    this.range = [since, until];
    if (this.plot) {
      this.plot.destroy();
      this.plot = null;
    }
    const series = [{}];
    const bands = [];
    const tables = [];
    shown.forEach(({ m, mode, cols }, i) => {
      const color = COLORS[i % COLORS.length];
      const label = `${m.metric}`;
      if (mode !== 'raw' && m.type !== 'cumulative') {
        // min, avg, max: the band runs between the max and min series.
        const base = series.length;
        series.push(
          { label: `${label} min`, stroke: color + '55', width: 1, value: legendValue(m) },
          { label: `${label} avg`, stroke: color, width: 1.5, value: legendValue(m) },
          { label: `${label} max`, stroke: color + '55', width: 1, value: legendValue(m) },
        );
        bands.push({ series: [base + 2, base], fill: color + '22' });
      } else {
        const cumulativePeriods = mode !== 'raw';
        series.push({
          label: cumulativePeriods ? `${label} increase per ${mode}` : label,
          stroke: color,
          width: 1.5,
          value: legendValue(m),
          paths: cumulativePeriods ? uPlot.paths.stepped({ align: 1 }) : undefined,
        });
      }
      tables.push(cols);
    });
    const data = tables.length === 1 ? tables[0] : uPlot.join(tables);
    let painted;
    const done = new Promise((resolve) => {
      painted = resolve;
    });
    const opts = {
      width: Math.max(this.container.clientWidth, 300),
      height: 360,
      series,
      bands,
      scales: { x: { time: true, range: () => this.range } },
      cursor: { drag: { x: true, y: false, setScale: false } },
      hooks: {
        draw: [() => painted()],
        setSelect: [
          (u) => {
            if (u.select.width < 2) return;
            const a = u.posToVal(u.select.left, 'x');
            const b = u.posToVal(u.select.left + u.select.width, 'x');
            u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
            this.onZoom(Math.floor(a), Math.ceil(b));
          },
        ],
      },
    };
    this.plot = new uPlot(opts, data, this.container);
    window.consoleChart = this.plot;
    return done;
  }

  clear() {
    if (this.plot) this.plot.destroy();
    this.plot = null;
    window.consoleChart = null;
  }

  resize() {
    if (this.plot) this.plot.setSize({ width: Math.max(this.container.clientWidth, 300), height: 360 });
  }
}

// The legend's text of a value at the metric's digits.
function legendValue(m) {
  return (u, v) => (v === null || v === undefined ? '–' : v.toFixed(m.digits));
}
