// The dashboard: the event stream of rcnode-console web drawn as it arrives, and the
// controls the machine's model has, which post commands while a key, a button or the
// stick is held.
'use strict';

const WINDOW_MS = 10 * 60 * 1000;  // the plots keep the last 10 minutes
const PERIOD_MS = 100;  // held commands repeat at 10 Hz
const DEAD_ZONE = 0.25;  // of a gamepad stick
const OFFLINE = 'machine offline \u2014 not sent';

const $ = (id) => document.getElementById(id);
// The machine of this page: ?id=, else the one the dashboard was started for.
const MACHINE = new URLSearchParams(location.search).get('id');
const FOR = MACHINE ? '?id=' + encodeURIComponent(MACHINE) : '';
const series = { V: [], I: [], T: [] };
const graphs = {};
let clockOffset = 0;  // this page's clock minus the console's
let model = null;  // the hello: what the machine has
let thresholds = null;
let lastReport = null;  // page time of the newest report
let lastV = null;
let online = false;

const two = (n) => String(n).padStart(2, '0');
// The one time format of the page: local date and time.
function stamp(ms) {
  const d = new Date(ms);
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
    two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function plot(name) {
  const data = series[name];
  const el = $('plot-' + name);
  el.dataset.points = String(data.length);
  if (!data.length) return;
  const opts = {
    file: data, labels: ['time', name], legend: 'never', drawPoints: true, pointSize: 2, strokeWidth: 1.5,
    colors: [name === 'V' ? '#2a6fd6' : name === 'I' ? '#7a4ad6' : '#d6732a'],
    xAxisHeight: 34,
    axes: {
      // The date above the time, so that the labels fit.
      x: { pixelsPerLabel: 80, axisLabelWidth: 70,
           axisLabelFormatter: (d) => { const s = stamp(d.getTime()); return s.slice(0, 10) + '<br>' + s.slice(11); } },
      y: { axisLabelWidth: 46, axisLabelFormatter: (v) => v.toFixed(name === 'T' ? 1 : 2) },
    },
  };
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

// The battery as the daemon judges it: under the warning level the warning lamp, under the
// change level also the battery lamp and the buzzer, while no command drives.
function battery() {
  const banner = $('banner');
  const judged = model && model.battery_alarm && thresholds && lastV !== null &&
    (thresholds.warn_voltage > 0 || thresholds.err_voltage > 0);
  let level = null;
  if (judged && lastV < thresholds.err_voltage) level = 'change';
  else if (judged && lastV < thresholds.warn_voltage) level = 'warning';
  banner.hidden = level === null;
  banner.className = 'banner ' + (level || '');
  if (level === 'change')
    banner.textContent = 'change the battery: ' + lastV.toFixed(2) + ' V is under ' +
      thresholds.err_voltage.toFixed(2) + ' V';
  else if (level === 'warning')
    banner.textContent = 'low battery: ' + lastV.toFixed(2) + ' V is under the warning level ' +
      thresholds.warn_voltage.toFixed(2) + ' V';
  let alarm;
  if (!model || !model.battery_alarm) alarm = 'not on this model';
  else if (!judged) alarm = 'unknown (no reading or thresholds yet)';
  else if (!level) alarm = 'off';
  else if (driving.throttle || driving.steer) alarm = 'held off while driving';
  else if (level === 'warning') alarm = 'on: warning lamp';
  else alarm = 'on: warning and battery lamps' + (thresholds.enable_buzzer === false ? '' : ', buzzer');
  $('alarm').textContent = alarm;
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
    lastV = r.V;
    $('now-V').textContent = r.V === null ? '-' : r.V.toFixed(2);
    $('now-I').textContent = r.I === null ? '-' : r.I.toFixed(2);
    $('now-T').textContent = r.T === null ? '-' : r.T.toFixed(2);
    $('report-time').textContent = stamp(at);
    battery();
  }
}

let redraw = null;
function scheduleRedraw() {
  if (redraw) return;
  redraw = setTimeout(() => { redraw = null; for (const n of ['V', 'I', 'T']) plot(n); }, 50);
}

const touch = window.matchMedia('(pointer: coarse)').matches;

// The controls of this model, nothing it lacks.
function setUp(h) {
  model = h;
  const pad = $('pad');
  pad.hidden = !h.drive;
  $('magnitude-row').hidden = !h.drive;
  if (h.drive) {
    const lo = Math.min(...Object.values(h.ranges).map((r) => r[0]));
    const hi = Math.max(...Object.values(h.ranges).map((r) => r[1]));
    const m = $('magnitude');
    m.min = String(lo);
    m.max = String(hi);
    m.value = String(Math.min(hi, Math.max(lo, Number(m.value))));
    $('magnitude-value').textContent = m.value;
    $('magnitude-range').textContent = '(' + lo + '\u2013' + hi + ')';
    $('drive-title').textContent = h.drive_keys + ' and ' + h.turn_keys;
  } else {
    $('drive-title').textContent = 'outputs by hand (this model takes no drive command)';
  }
  const box = $('buttons');
  box.textContent = '';
  for (const b of h.buttons) {
    const el = document.createElement('button');
    el.textContent = b.label;
    el.dataset.pin = String(b.pin);
    box.appendChild(el);
    holdable(el, () => pinsHeld.add(b.pin), () => pinsHeld.delete(b.pin));
  }
  const how = touch ? 'press and hold a button' : (h.drive ? 'arrow keys or WASD, or press and hold a button'
                                                              : 'press and hold a button');
  $('help').textContent = how + ': sent at 10 Hz while held, stopped when let go' +
    (h.drive ? '; the first stick of a gamepad drives too' : '');
  battery();
}

function setOnline(up) {
  online = up;
  document.body.classList.toggle('offline', !up);
  if (!up) {
    releaseAll();
    $('result').textContent = 'machine offline: commands are not offered';
  } else if ($('result').textContent.startsWith('machine offline')) {
    $('result').textContent = '-';
  }
}

function connect() {
  const es = new EventSource('events' + FOR);
  es.onopen = () => { $('stream').textContent = 'live'; };
  es.onerror = () => { $('stream').textContent = 'event stream lost; reconnecting'; };
  es.addEventListener('hello', (e) => {
    const h = JSON.parse(e.data);
    clockOffset = Date.now() - h.now;
    $('id').textContent = h.id;
    $('model').textContent = h.model;
    document.title = 'rcnode ' + h.id;
    setUp(h);
    // The console sends its history again after a reconnect.
    for (const n of ['V', 'I', 'T']) series[n].length = 0;
    lastReport = null;
    scheduleRedraw();
    topView.reset(h);
  });
  es.addEventListener('world', (e) => topView.update(JSON.parse(e.data)));
  es.addEventListener('telemetry', (e) => { addReport(JSON.parse(e.data)); scheduleRedraw(); });
  es.addEventListener('status', (e) => {
    const s = JSON.parse(e.data);
    const el = $('state');
    el.textContent = s.state;
    el.className = 'state-' + (s.state === 'online' || s.state === 'offline' ? s.state : 'unknown');
    const parts = [];
    if (s.model) parts.push('model ' + s.model);
    if (s.version) parts.push('version ' + s.version);
    if (s.since) parts.push('since ' + stamp(s.since * 1000));
    $('since').textContent = parts.join(', ');
  });
  es.addEventListener('machine', (e) => setOnline(JSON.parse(e.data).online));
  es.addEventListener('thresholds', (e) => {
    thresholds = JSON.parse(e.data);
    const lines = thresholdLines();
    $('thresholds').textContent = lines.length
      ? 'warning below ' + thresholds.warn_voltage.toFixed(2) + ' V, change battery below ' +
        thresholds.err_voltage.toFixed(2) + ' V'
      : 'no alarm thresholds set';
    battery();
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
const pinsHeld = new Set();
let pinsOn = new Set();  // pins this page has set on
let stick = { throttle: null, steer: null, scale: 1 };
let driving = { throttle: null, steer: null };
let busy = false;

function magnitude() { return Number($('magnitude').value); }

async function post(body) {
  if (!online && !body.stop) {
    $('result').textContent = OFFLINE;
    return;
  }
  try {
    const res = await fetch('api/command' + FOR, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                             body: JSON.stringify(body) });
    const answer = await res.json();
    $('result').textContent = res.ok ? 'sent ' + JSON.stringify(body) : res.status === 409 ? OFFLINE
      : 'not sent: ' + answer.error;
  } catch (err) {
    $('result').textContent = 'not sent: ' + err;
  }
}

function wanted() {
  if (!model || !model.drive) return { throttle: null, steer: null };
  const held = [...keysHeld.values(), ...buttonsHeld];
  const pick = (a, b, fromStick) => held.includes(a) ? a : held.includes(b) ? b : fromStick;
  return { throttle: pick('forward', 'reverse', stick.throttle), steer: pick('left', 'right', stick.steer) };
}

function turn(dir) {
  if (!model || !model.swap_turn) return dir;
  return dir === 'left' ? 'right' : dir === 'right' ? 'left' : dir;
}

// The magnitude within the vals that move this direction.
function valFor(dir, m) {
  const r = model.ranges[dir];
  return r ? Math.min(r[1], Math.max(r[0], m)) : m;
}

// The highlight shows what is held now, whatever the command's fate.
function highlight(w) {
  for (const b of document.querySelectorAll('.pad button[data-dir]'))
    b.classList.toggle('held', w.throttle === b.dataset.dir || w.steer === b.dataset.dir);
  for (const b of document.querySelectorAll('.buttons button'))
    b.classList.toggle('held', pinsHeld.has(Number(b.dataset.pin)));
}

// Called at 10 Hz and at once when something is pressed or let go.
async function tick() {
  pollGamepad();
  const w = wanted();
  highlight(w);
  // An axis let go stops the machine at once; the other axis, still held, follows on the next beat.
  const released = (driving.throttle && !w.throttle) || (driving.steer && !w.steer);
  driving = w;
  for (const p of [...pinsOn]) {
    if (!pinsHeld.has(p)) {
      pinsOn.delete(p);
      post({ pin: { pin: p, level: 0 } });
    }
  }
  if (released) {
    battery();
    await post({ stop: true });
    return;
  }
  if (busy || (!w.throttle && !w.steer && !pinsHeld.size)) return;
  busy = true;
  for (const p of pinsHeld) {
    if (online) pinsOn.add(p);
    await post({ pin: { pin: p, level: 1 } });
  }
  const m = stick.throttle || stick.steer ? Math.round(magnitude() * stick.scale) : magnitude();
  if (w.steer) await post({ drive: { direction: turn(w.steer), magnitude: valFor(turn(w.steer), m) } });
  if (w.throttle) await post({ drive: { direction: w.throttle, magnitude: valFor(w.throttle, m) } });
  busy = false;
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
  pinsHeld.clear();
  tick();
}
// A page that loses the keyboard never hears the key go up.
window.addEventListener('blur', releaseAll);
document.addEventListener('visibilitychange', () => { if (document.hidden) releaseAll(); });

// Press and hold acts as a held key: mouse, pen and touch alike.
function holdable(el, press, release) {
  el.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    press();
    tick();
  });
  for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture'])
    el.addEventListener(ev, () => { release(); tick(); });
  // A long press would open the phone's menu instead.
  el.addEventListener('contextmenu', (e) => e.preventDefault());
}
for (const b of document.querySelectorAll('.pad button[data-dir]'))
  holdable(b, () => buttonsHeld.add(b.dataset.dir), () => buttonsHeld.delete(b.dataset.dir));
$('stop').addEventListener('click', () => { releaseAll(); post({ stop: true }); });
$('magnitude').addEventListener('input', () => { $('magnitude-value').textContent = $('magnitude').value; });
// The arrow keys drive; they do not move the slider.
$('magnitude').addEventListener('keydown', (e) => { if (keyDirs[e.code] !== undefined) e.preventDefault(); });

let gamepadText = 'no gamepad';
function pollGamepad() {
  const pads = navigator.getGamepads ? [...navigator.getGamepads()].filter((p) => p && p.connected) : [];
  if (!pads.length) {
    stick = { throttle: null, steer: null, scale: 1 };
    return;
  }
  const [x, y] = pads[0].axes;
  gamepadText = 'gamepad: ' + pads[0].id.slice(0, 40);
  stick = {
    throttle: y < -DEAD_ZONE ? 'forward' : y > DEAD_ZONE ? 'reverse' : null,
    steer: x < -DEAD_ZONE ? 'left' : x > DEAD_ZONE ? 'right' : null,
    scale: Math.min(1, Math.max(Math.abs(x), Math.abs(y))),
  };
}
window.addEventListener('gamepaddisconnected', () => { gamepadText = 'no gamepad'; });

connect();
