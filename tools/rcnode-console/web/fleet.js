// The fleet page: every machine the dashboard has seen on the broker, fetched once a
// second as one batch and drawn at once.
'use strict';

const $ = (id) => document.getElementById(id);
const two = (n) => String(n).padStart(2, '0');
function stamp(ms) {
  const d = new Date(ms);
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
    two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

let machines = [];
let sortKey = 'id';
let sortUp = true;

// What it said of itself first; a machine gone quiet without a word is stale.
function shown(m) {
  if (m.state === 'offline') return 'offline';
  if (m.stale) return 'stale';
  return m.online ? 'online' : m.state === 'unknown' ? 'unknown' : 'offline';
}

function cell(tr, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
}

function draw() {
  const words = $('filter').value.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const rows = machines.filter((m) => {
    const text = [m.id, m.model, m.name, shown(m), m.alarm, m.version].join(' ').toLowerCase();
    return words.every((w) => text.includes(w));
  });
  const value = (m) => sortKey === 'state' ? shown(m) : m[sortKey];
  rows.sort((a, b) => {
    const x = value(a), y = value(b);
    const c = x === y ? 0 : x === null || x === undefined ? 1 : y === null || y === undefined ? -1 : x < y ? -1 : 1;
    return (sortUp ? c : -c) || (a.id < b.id ? -1 : 1);
  });
  const body = document.createElement('tbody');
  const fixed = (v, n) => v === null || v === undefined ? '-' : v.toFixed(n);
  for (const m of rows) {
    const tr = document.createElement('tr');
    tr.dataset.id = m.id;
    const state = shown(m);
    cell(tr, m.id);
    cell(tr, m.name || m.model);
    cell(tr, state, 'state-' + (state === 'online' ? 'online' : state === 'unknown' ? 'unknown' : 'offline'));
    cell(tr, m.age === null ? 'none yet' : m.age.toFixed(1) + ' s');
    cell(tr, fixed(m.V, 2));
    cell(tr, m.alarm || '-', m.alarm === 'change battery' ? 'alarm-change' : m.alarm === 'warning' ? 'alarm-warning' : '');
    cell(tr, fixed(m.I, 2));
    cell(tr, fixed(m.T, 1));
    cell(tr, m.version || '-');
    tr.title = 'open its drive page';
    tr.className = 'drivable';
    body.appendChild(tr);
  }
  $('machines').replaceChild(body, $('machines').tBodies[0]);
  $('count').textContent = rows.length + ' of ' + machines.length + ' machines';
}

async function refresh() {
  try {
    const res = await fetch('api/fleet', { cache: 'no-store' });
    if (!res.ok) throw new Error('status ' + res.status);
    const f = await res.json();
    machines = f.machines;
    $('stale-rule').textContent = 'stale: no report for ' + f.stale_after + ' s';
    $('updated').textContent = stamp(Date.now());
    draw();
  } catch (err) {
    $('updated').textContent = 'not updated: ' + err;
  }
}

for (const th of document.querySelectorAll('th[data-key]')) {
  th.addEventListener('click', () => {
    sortUp = sortKey === th.dataset.key ? !sortUp : true;
    sortKey = th.dataset.key;
    draw();
  });
}
$('filter').addEventListener('input', draw);
$('machines').addEventListener('click', (e) => {
  const tr = e.target.closest('tr[data-id]');
  if (tr) location.href = '/?id=' + encodeURIComponent(tr.dataset.id);
});

refresh();
setInterval(refresh, 1000);
