// The dashboard: the event stream of rcnode-console web drawn as it arrives, and the
// drive pad that posts commands while a key, a button or the stick is held.
'use strict';

const WINDOW_MS = 10 * 60 * 1000;  // the plots keep the last 10 minutes
const PERIOD_MS = 100;  // held commands repeat at 10 Hz
const DEAD_ZONE = 0.25;  // of a gamepad stick

const $ = (id) => document.getElementById(id);
const series = { V: [], I: [], T: [] };
const graphs = {};
let clockOffset = 0;  // this page's clock minus the console's
let swapTurn = false;
let thresholds = null;
let lastReport = null;  // page time of the newest report

function plot(name) {
  const data = series[name];
  const el = $('plot-' + name);
  el.dataset.points = String(data.length);
  if (!data.length) return;
  const opts = { file: data, labels: ['time', name], legend: 'never', drawPoints: true, pointSize: 2,
                 strokeWidth: 1.5, colors: [name === 'V' ? '#2a6fd6' : name === 'I' ? '#7a4ad6' : '#d6732a'] };
  if (name === 'V') {
    const values = data.map((p) => p[1]);
    const lines = thresholdLines();
    const lo = Math.min(...values, ...lines), hi = Math.max(...values, ...lines);
    opts.valueRange = [lo - 0.3, hi + 0.3];
    opts.underlayCallback = drawThresholds;
  }
  if (!graphs[name]) graphs[name] = new Dygraph(el, data, opts);
  else graphs[name].updateOptions(opts);
}

function thresholdLines() {
  if (!thresholds) return [];
  return [thresholds.warn_voltage, thresholds.err_voltage].filter((v) => v > 0);
}

function drawThresholds(ctx, area, g) {
  if (!thresholds) return;
  const rows = [[thresholds.warn_voltage, '#c90', 'warning'], [thresholds.err_voltage, '#d33', 'change battery']];
  for (const [v, color, label] of rows) {
    if (!(v > 0)) continue;
    const y = g.toDomYCoord(v);
    ctx.save();
    ctx.strokeStyle = color;
    ctx.setLineDash([6, 4]);
    ctx.beginPath();
    ctx.moveTo(area.x, y);
    ctx.lineTo(area.x + area.w, y);
    ctx.stroke();
    ctx.fillStyle = color;
    ctx.fillText(label + ' ' + v.toFixed(2) + ' V', area.x + 4, y - 3);
    ctx.restore();
  }
}

function addReport(r) {
  const at = r.t + clockOffset;
  const x = new Date(at);
  for (const name of ['V', 'I', 'T']) {
    if (r[name] === null || r[name] === undefined) continue;
    const data = series[name];
    data.push([x, r[name]]);
    while (data.length && data[0][0].getTime() < Date.now() - WINDOW_MS) data.shift();
  }
  if (lastReport === null || at > lastReport) {
    lastReport = at;
    $('now-V').textContent = r.V === null ? '-' : r.V.toFixed(2);
    $('now-I').textContent = r.I === null ? '-' : r.I.toFixed(2);
    $('now-T').textContent = r.T === null ? '-' : r.T.toFixed(2);
  }
}

let redraw = null;
function scheduleRedraw() {
  if (redraw) return;
  redraw = setTimeout(() => { redraw = null; for (const n of ['V', 'I', 'T']) plot(n); }, 50);
}

function connect() {
  const es = new EventSource('events');
  es.onopen = () => { $('stream').textContent = 'live'; };
  es.onerror = () => { $('stream').textContent = 'event stream lost; reconnecting'; };
  es.addEventListener('hello', (e) => {
    const h = JSON.parse(e.data);
    clockOffset = Date.now() - h.now;
    swapTurn = h.swap_turn;
    $('id').textContent = h.id;
    $('model').textContent = h.model;
    document.title = 'rcnode ' + h.id;
    // The console sends its history again after a reconnect.
    for (const n of ['V', 'I', 'T']) series[n].length = 0;
    lastReport = null;
    scheduleRedraw();
  });
  es.addEventListener('telemetry', (e) => { addReport(JSON.parse(e.data)); scheduleRedraw(); });
  es.addEventListener('status', (e) => {
    const s = JSON.parse(e.data);
    const el = $('state');
    el.textContent = s.state;
    el.className = 'state-' + (s.state === 'online' || s.state === 'offline' ? s.state : 'unknown');
    const parts = [];
    if (s.model) parts.push('model ' + s.model);
    if (s.version) parts.push('version ' + s.version);
    if (s.since) parts.push('since ' + new Date(s.since * 1000).toLocaleTimeString());
    $('since').textContent = parts.join(', ');
  });
  es.addEventListener('thresholds', (e) => {
    thresholds = JSON.parse(e.data);
    const lines = thresholdLines();
    $('thresholds').textContent = lines.length
      ? 'warning below ' + thresholds.warn_voltage.toFixed(2) + ' V, change battery below ' +
        thresholds.err_voltage.toFixed(2) + ' V'
      : 'no alarm thresholds set';
    scheduleRedraw();
  });
  es.addEventListener('outputs', (e) => {
    const o = JSON.parse(e.data);
    $('outputs').textContent = o.lines.join('\n');
    $('pins').textContent = 'pins ' + Object.entries(o.pins).map(([p, v]) => p + ':' + (v < 0 ? '-' : v)).join('  ');
  });
  es.addEventListener('link', (e) => { $('link').textContent = JSON.parse(e.data).text; });
}

setInterval(() => {
  $('age').textContent = lastReport === null ? 'none yet'
    : ((Date.now() - lastReport) / 1000).toFixed(1) + ' s ago';
}, 250);

// Driving. Each source holds directions; an axis is driven while any source holds it.
const keyDirs = { ArrowUp: 'forward', KeyW: 'forward', ArrowDown: 'reverse', KeyS: 'reverse',
                  ArrowLeft: 'left', KeyA: 'left', ArrowRight: 'right', KeyD: 'right' };
const keysHeld = new Map();  // code -> direction
const buttonsHeld = new Set();
let stick = { throttle: null, steer: null, scale: 1 };
let driving = { throttle: null, steer: null };
let busy = false;

function magnitude() { return Number($('magnitude').value); }

async function post(body) {
  try {
    const res = await fetch('api/command', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                             body: JSON.stringify(body) });
    const answer = await res.json();
    $('result').textContent = res.ok ? 'sent ' + JSON.stringify(body) : 'not sent: ' + answer.error;
  } catch (err) {
    $('result').textContent = 'not sent: ' + err;
  }
}

function wanted() {
  const held = [...keysHeld.values(), ...buttonsHeld];
  const pick = (a, b, fromStick) => held.includes(a) ? a : held.includes(b) ? b : fromStick;
  return { throttle: pick('forward', 'reverse', stick.throttle), steer: pick('left', 'right', stick.steer) };
}

function turn(dir) {
  if (!swapTurn) return dir;
  return dir === 'left' ? 'right' : dir === 'right' ? 'left' : dir;
}

// Called at 10 Hz and at once when something is pressed or let go.
async function tick() {
  pollGamepad();
  const w = wanted();
  // An axis let go stops the machine at once; the other axis, still held, follows on the next beat.
  const released = (driving.throttle && !w.throttle) || (driving.steer && !w.steer);
  driving = w;
  if (released) {
    await post({ stop: true });
    return;
  }
  if (busy || (!w.throttle && !w.steer)) return;
  busy = true;
  const m = stick.throttle || stick.steer ? Math.round(magnitude() * stick.scale) : magnitude();
  if (w.steer) await post({ drive: { direction: turn(w.steer), magnitude: m } });
  if (w.throttle) await post({ drive: { direction: w.throttle, magnitude: m } });
  busy = false;
  for (const b of document.querySelectorAll('.pad button[data-dir]'))
    b.classList.toggle('held', w.throttle === b.dataset.dir || w.steer === b.dataset.dir);
}
setInterval(tick, PERIOD_MS);

document.addEventListener('keydown', (e) => {
  const dir = keyDirs[e.code];
  if (dir === undefined) {
    if (e.code === 'Space') { e.preventDefault(); releaseAll(); post({ stop: true }); }
    return;
  }
  e.preventDefault();
  if (keysHeld.has(e.code)) return;  // the keyboard's own repeats
  keysHeld.set(e.code, dir);
  tick();
});
document.addEventListener('keyup', (e) => {
  if (keysHeld.delete(e.code)) { e.preventDefault(); tick(); }
});

function releaseAll() {
  keysHeld.clear();
  buttonsHeld.clear();
  tick();
}
// A page that loses the keyboard never hears the key go up.
window.addEventListener('blur', releaseAll);
document.addEventListener('visibilitychange', () => { if (document.hidden) releaseAll(); });

for (const b of document.querySelectorAll('.pad button[data-dir]')) {
  const dir = b.dataset.dir;
  b.addEventListener('pointerdown', (e) => { e.preventDefault(); b.setPointerCapture(e.pointerId); buttonsHeld.add(dir); tick(); });
  for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture'])
    b.addEventListener(ev, () => { if (buttonsHeld.delete(dir)) tick(); });
}
$('stop').addEventListener('click', () => { releaseAll(); post({ stop: true }); });
$('magnitude').addEventListener('input', () => { $('magnitude-value').textContent = $('magnitude').value; });
// The arrow keys drive; they do not move the slider.
$('magnitude').addEventListener('keydown', (e) => { if (keyDirs[e.code] !== undefined) e.preventDefault(); });

function pollGamepad() {
  const pads = navigator.getGamepads ? [...navigator.getGamepads()].filter((p) => p && p.connected) : [];
  if (!pads.length) {
    stick = { throttle: null, steer: null, scale: 1 };
    return;
  }
  const [x, y] = pads[0].axes;
  $('gamepad').textContent = 'gamepad: ' + pads[0].id.slice(0, 40);
  stick = {
    throttle: y < -DEAD_ZONE ? 'forward' : y > DEAD_ZONE ? 'reverse' : null,
    steer: x < -DEAD_ZONE ? 'left' : x > DEAD_ZONE ? 'right' : null,
    scale: Math.min(1, Math.max(Math.abs(x), Math.abs(y))),
  };
}
window.addEventListener('gamepaddisconnected', () => { $('gamepad').textContent = 'no gamepad'; });

connect();
