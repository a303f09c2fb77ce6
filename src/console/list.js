// The metrics list: pages of the server's metrics in ID order, each with its type, digits
// and newest measure, narrowed by the type and digits filters; a search by ID starts the
// list at that ID. Checking metrics chooses those the chart shows.

import * as api from './api.js';

// Rows a page of the list shows, and metrics asked for per request.
const PAGE_ROWS = 50;
const FETCH = 1000;
// Requests one page of rows may take while the filters skip metrics.
const MAX_FETCHES = 20;

// A value at the metric's fractional digits; a dash for none.
export function valueText(v, digits) {
  return v === null || v === undefined ? '–' : Number(v).toFixed(digits);
}

// A Unix time as local YYYY-MM-DD HH:MM:SS; a dash for none.
export function timeText(t) {
  if (t === null || t === undefined) return '–';
  const d = new Date(t * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return (
    `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
  );
}

export class MetricList {
  // els: {table, search, type, digits, prev, next, info}; onChoose(ids) is called whenever
  // the checked metrics change; onError(err) on a failed request.
  constructor(els, onChoose, onError) {
    this.els = els;
    this.onChoose = onChoose;
    this.onError = onError;
    this.chosen = new Set();
    // The starts of the pages before this one, for "previous".
    this.back = [];
    this.start = 0;
    this.next = null;
    // Each showing has a number; the answers of an older one are dropped.
    this.generation = 0;
    els.search.addEventListener('input', () => this.restart());
    els.type.addEventListener('change', () => this.restart());
    els.digits.addEventListener('change', () => this.restart());
    els.prev.addEventListener('click', () => {
      if (this.back.length) this.show(this.back.pop());
    });
    els.next.addEventListener('click', () => {
      if (this.next === null) return;
      this.back.push(this.start);
      this.show(this.next);
    });
  }

  restart() {
    this.back = [];
    const id = this.els.search.value.trim();
    this.show(/^\d+$/.test(id) ? Number(id) : 0);
  }

  matches(m) {
    const type = this.els.type.value;
    const digits = this.els.digits.value;
    return (!type || m.type === type) && (digits === '' || m.digits === Number(digits));
  }

  // Shows up to PAGE_ROWS matching metrics from ID start on.
  async show(start) {
    const mine = ++this.generation;
    this.start = start;
    const rows = [];
    let from = start;
    let next = null;
    try {
      for (let i = 1; ; i++) {
        const page = await api.metricsPage(from, FETCH);
        if (mine !== this.generation) return;
        next = page.next;
        for (const m of page.metrics) {
          if (rows.length === PAGE_ROWS) {
            next = m.metric;
            break;
          }
          if (this.matches(m)) rows.push(m);
        }
        if (rows.length === PAGE_ROWS || next === null || i === MAX_FETCHES) break;
        from = next;
      }
    } catch (err) {
      if (mine === this.generation) this.onError(err);
      return;
    }
    this.next = next;
    this.render(rows);
  }

  render(rows) {
    const body = this.els.table.tBodies[0];
    body.replaceChildren();
    for (const m of rows) {
      const tr = document.createElement('tr');
      tr.dataset.metric = m.metric;
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = this.chosen.has(m.metric);
      box.setAttribute('aria-label', `chart metric ${m.metric}`);
      box.addEventListener('change', () => {
        if (box.checked) this.chosen.add(m.metric);
        else this.chosen.delete(m.metric);
        this.onChoose([...this.chosen]);
      });
      const cells = [m.metric, m.type, m.digits, timeText(m.time), valueText(m.value, m.digits)];
      const first = document.createElement('td');
      first.append(box);
      tr.append(first);
      for (const c of cells) {
        const td = document.createElement('td');
        td.textContent = String(c);
        tr.append(td);
      }
      body.append(tr);
    }
    const { prev, next, info } = this.els;
    prev.disabled = this.back.length === 0;
    next.disabled = this.next === null;
    info.textContent = rows.length
      ? `${rows[0].metric} – ${rows[rows.length - 1].metric}`
      : 'no metrics';
  }

  // Checks exactly the metrics of ids (those on the page show it).
  choose(ids) {
    this.chosen = new Set(ids);
    for (const box of this.els.table.querySelectorAll('tbody tr')) {
      box.querySelector('input').checked = this.chosen.has(Number(box.dataset.metric));
    }
  }
}
