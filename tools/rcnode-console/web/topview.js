// The top view of the simulated machine (the trace's world lines): its pose on a metre grid
// with the path of the last minute, the view scaled and moved to keep the path in it; for
// the pan-tilt head a gauge of its two angles. Hidden while the trace has no world lines.
'use strict';

const topView = (() => {
  const canvas = document.getElementById('topview');
  const panel = document.getElementById('world-panel');
  let points = [];  // {t, x, y, heading, speed, volts, amps[, pan, tilt]}, oldest first
  let windowS = 60;
  let offset = 0;  // this page's clock (s) minus the trace's
  let head = false;  // the pan-tilt head: a gauge, no grid

  const traceNow = () => Date.now() / 1000 - offset;

  // The newest pose stays, where the machine stands.
  function prune() {
    const oldest = traceNow() - windowS;
    while (points.length > 1 && points[0].t < oldest) points.shift();
  }

  function reset(hello) {
    points = [];
    head = hello.code === 401;
    document.getElementById('world-title').textContent = head ? 'pan and tilt' : 'top view (path of the last minute)';
    draw();
  }

  function update(w) {
    offset = Date.now() / 1000 - w.now;
    windowS = w.window;
    if (w.full) points = [];
    points.push(...w.points);
    prune();
    draw();
  }

  // A canvas as sharp as the screen: its size in CSS pixels.
  function context() {
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth, h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    ctx.font = '11px system-ui, sans-serif';
    return [ctx, w, h];
  }

  // A grid step of 1, 2, 5, 10... metres, its lines at least 24 px apart.
  function gridStep(scale) {
    for (let step = 1; ; step *= 10) {
      for (const m of [1, 2, 5]) if (m * step * scale >= 24) return m * step;
    }
  }

  function drawGrid(ctx, w, h) {
    const xs = points.map((p) => p.x), ys = points.map((p) => p.y);
    const margin = 1;  // metre, around the path
    const x0 = Math.min(...xs) - margin, x1 = Math.max(...xs) + margin;
    const y0 = Math.min(...ys) - margin, y1 = Math.max(...ys) + margin;
    // At least 4 m each way, so that a machine at rest is not drawn a screen wide.
    const scale = Math.min(w / Math.max(4, x1 - x0), h / Math.max(4, y1 - y0));
    const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    const px = (x) => w / 2 + (x - cx) * scale;
    const py = (y) => h / 2 - (y - cy) * scale;  // +y is up, to the machine's left at the start
    const step = gridStep(scale);
    ctx.strokeStyle = '#e3e5ea';
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let gx = Math.floor((cx - w / 2 / scale) / step) * step; px(gx) <= w; gx += step) {
      ctx.moveTo(Math.round(px(gx)) + 0.5, 0);
      ctx.lineTo(Math.round(px(gx)) + 0.5, h);
    }
    for (let gy = Math.floor((cy - h / 2 / scale) / step) * step; py(gy) >= 0; gy += step) {
      ctx.moveTo(0, Math.round(py(gy)) + 0.5);
      ctx.lineTo(w, Math.round(py(gy)) + 0.5);
    }
    ctx.stroke();
    // Where it was set up.
    ctx.strokeStyle = '#99a';
    ctx.beginPath();
    ctx.arc(px(0), py(0), 4, 0, 2 * Math.PI);
    ctx.stroke();
    ctx.strokeStyle = '#2a6fd6';
    ctx.lineWidth = 2;
    ctx.beginPath();
    points.forEach((p, i) => (i ? ctx.lineTo(px(p.x), py(p.y)) : ctx.moveTo(px(p.x), py(p.y))));
    ctx.stroke();
    // The machine: a triangle pointing along its heading (counter-clockwise from +x).
    const p = points[points.length - 1];
    const a = -p.heading * Math.PI / 180;
    const tip = (r, da) => [px(p.x) + r * Math.cos(a + da), py(p.y) + r * Math.sin(a + da)];
    ctx.fillStyle = '#d6732a';
    ctx.beginPath();
    ctx.moveTo(...tip(12, 0));
    ctx.lineTo(...tip(8, 2.5));
    ctx.lineTo(...tip(8, -2.5));
    ctx.closePath();
    ctx.fill();
    ctx.fillStyle = '#667';
    ctx.fillText('grid ' + step + ' m', 6, h - 6);
    return p.x.toFixed(2) + ', ' + p.y.toFixed(2) + ' m  heading ' + p.heading.toFixed(0) + '\u00b0  ' +
      p.speed.toFixed(2) + ' m/s';
  }

  // Two dials of 0-270 degrees, the needle at the servo's angle now.
  function drawGauge(ctx, w, h) {
    const p = points[points.length - 1];
    const r = Math.min(w / 4, h / 2) - 14;
    [['pan', p.pan], ['tilt', p.tilt]].forEach(([name, deg], i) => {
      const cx = w / 4 + i * w / 2, cy = h / 2 + 4;
      const from = 135 * Math.PI / 180, to = from + 270 * Math.PI / 180;  // 0 deg at the lower left
      ctx.strokeStyle = '#c8ccd6';
      ctx.lineWidth = 6;
      ctx.beginPath();
      ctx.arc(cx, cy, r, from, to);
      ctx.stroke();
      const at = from + Math.max(0, Math.min(270, deg)) * Math.PI / 180;
      ctx.strokeStyle = '#2a6fd6';
      ctx.beginPath();
      ctx.arc(cx, cy, r, from, at);
      ctx.stroke();
      ctx.strokeStyle = '#d6732a';
      ctx.lineWidth = 3;
      ctx.beginPath();
      ctx.moveTo(cx, cy);
      ctx.lineTo(cx + (r - 10) * Math.cos(at), cy + (r - 10) * Math.sin(at));
      ctx.stroke();
      ctx.fillStyle = '#1d2330';
      ctx.textAlign = 'center';
      ctx.fillText(name + ' ' + deg.toFixed(0) + '\u00b0', cx, cy + r * 0.75);
      ctx.textAlign = 'start';
    });
    return 'pan ' + p.pan.toFixed(0) + '\u00b0  tilt ' + p.tilt.toFixed(0) + '\u00b0';
  }

  // The drawn state, for who reads the page (the tests): grid or gauge, how many points, the
  // oldest, the pose and the head's angles.
  function describe(p0, p, kind) {
    canvas.dataset.kind = kind;
    canvas.dataset.points = String(points.length);
    canvas.dataset.start = p0 ? p0.x.toFixed(3) + ' ' + p0.y.toFixed(3) : '';
    canvas.dataset.pose = p ? p.x.toFixed(3) + ' ' + p.y.toFixed(3) + ' ' + p.heading.toFixed(1) : '';
    canvas.dataset.angles = p && p.pan !== undefined ? p.pan.toFixed(1) + ' ' + p.tilt.toFixed(1) : '';
  }

  function draw() {
    panel.hidden = !points.length;
    const gauge = head && points.length > 0 && points[points.length - 1].pan !== undefined;
    describe(points[0], points[points.length - 1], !points.length ? '' : gauge ? 'gauge' : 'grid');
    if (!points.length) return;
    const [ctx, w, h] = context();
    const text = gauge ? drawGauge(ctx, w, h) : drawGrid(ctx, w, h);
    const p = points[points.length - 1];
    const pack = p.volts === null ? '' : '  pack ' + p.volts.toFixed(2) + ' V ' + p.amps.toFixed(2) + ' A';
    document.getElementById('world-text').textContent = text + pack;
  }

  // The path's old end goes while the machine stands; the size follows the window's.
  setInterval(() => { if (points.length) { prune(); draw(); } }, 1000);
  window.addEventListener('resize', draw);
  return { reset, update };
})();
