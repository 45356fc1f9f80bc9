// The generator's panel: every control is a call to the JSON API that
// scripts use too, and the page follows the instrument's state as
// /api/events pushes it, whoever changed it.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const ui = {
    device: $('device'),
    status: $('status'),
    waveform: $('waveform'),
    frequency: $('frequency'),
    slider: $('slider'),
    output: $('output'),
    start: $('start'),
    stop: $('stop'),
    points: $('points'),
    dwell: $('dwell'),
    log: $('log'),
    sweepStart: $('sweep-start'),
    sweepStop: $('sweep-stop'),
    tableFile: $('table-file'),
    preset: $('preset'),
    draw: $('draw'),
    drawPoint: $('draw-point'),
    pictureLine: $('picture-line'),
    pictureCaption: $('picture-caption'),
  };
  const maxHz = 50000;
  const sliderSteps = 1000;
  const tableSize = 128;

  let state = null;
  let statusKey = '';
  let typing = false; // the frequency field holds an edit not yet applied
  let drawn = new Array(tableSize).fill(128);
  let drawing = false;
  let edited = false; // the canvas holds values not yet loaded
  let cursor = 0;
  let last = null;

  // The slider is logarithmic, 1 Hz to 50 kHz.
  const sliderHz = (v) => Math.pow(maxHz, v / sliderSteps);
  const hzSlider = (hz) => (hz <= 1 ? 0 : Math.round((Math.log(hz) / Math.log(maxHz)) * sliderSteps));
  const hzText = (hz) => String(Math.round(hz * 100) / 100);

  // "1000", "440.5", "1k", "2.5kHz", "20Hz" as ddsctl reads them; NaN otherwise.
  function parseHz(text) {
    const m = /^\s*([0-9]*\.?[0-9]+(?:e[+-]?[0-9]+)?)\s*(k)?(?:hz)?\s*$/i.exec(text);
    if (!m) return NaN;
    return Number(m[1]) * (m[2] ? 1000 : 1);
  }

  function setStatus(text, error) {
    ui.status.textContent = text;
    ui.status.classList.toggle('error', Boolean(error));
  }

  function describe(s) {
    if (!s.connected) return 'Device lost: -240,"Hardware error"';
    if (s.sweep.running) return 'Sweeping ' + hzText(s.sweep.start) + ' to ' + hzText(s.sweep.stop) + ' Hz';
    if (s.output) return s.reply || 'Output on';
    return s.reply ? 'Output off (last reply: ' + s.reply + ')' : 'Output off';
  }

  async function call(method, path, body, type) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
      init.headers['Content-Type'] = type || 'application/json';
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (e) {
      setStatus('No answer from ddsctl serve: ' + e.message, true);
      return null;
    }
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (!response.ok) {
      setStatus((data && data.error) || 'HTTP ' + response.status, true);
      return null;
    }
    if (data && data.sweep) {
      show(data);
      setStatus(describe(data));
      statusKey = keyOf(data);
    }
    return data;
  }

  const patch = (fields) => call('PATCH', 'api/state', fields);

  const keyOf = (s) => [s.connected, s.output, s.reply, s.sweep.running].join('|');

  function setIfIdle(input, value) {
    if (document.activeElement !== input) input.value = value;
  }

  function show(s) {
    state = s;
    ui.device.textContent =
      (s.connected ? '' : 'Lost: ') + s.port + (s.identification ? ' \u2014 ' + s.identification : '');
    if (document.activeElement !== ui.waveform) ui.waveform.value = s.function;
    if (!typing) ui.frequency.value = hzText(s.frequency);
    if (document.activeElement !== ui.slider) ui.slider.value = hzSlider(s.frequency);
    ui.slider.setAttribute('aria-valuetext', hzText(s.frequency) + ' Hz');
    ui.output.checked = s.output;
    setIfIdle(ui.start, s.sweep.start);
    setIfIdle(ui.stop, s.sweep.stop);
    setIfIdle(ui.points, s.sweep.points);
    setIfIdle(ui.dwell, s.sweep.dwell_ms);
    if (document.activeElement !== ui.log) ui.log.checked = s.sweep.spacing === 'log';
    ui.sweepStop.disabled = !s.sweep.running;
    showTable(s.table);
  }

  function showTable(table) {
    if (!table) {
      ui.pictureLine.setAttribute('points', '');
      ui.pictureCaption.textContent = 'The table loaded in the generator: none yet';
      return;
    }
    ui.pictureLine.setAttribute('points', table.map((v, i) => i + 0.5 + ',' + (255.5 - v)).join(' '));
    const low = Math.min(...table);
    const high = Math.max(...table);
    ui.pictureCaption.textContent = 'The table loaded in the generator: 128 values from ' + low + ' to ' + high;
    if (!drawing && !edited) {
      drawn = table.slice();
      paint();
    }
  }

  // The frequency field applies on Enter or when it loses focus.
  function applyFrequency() {
    if (!typing) return;
    typing = false;
    const hz = parseHz(ui.frequency.value);
    if (Number.isNaN(hz)) {
      setStatus('Not a frequency: "' + ui.frequency.value + '" (e.g. 1000, 440.5, 1k)', true);
      return;
    }
    patch({ frequency: hz });
  }

  ui.frequency.addEventListener('input', () => {
    typing = true;
  });
  ui.frequency.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') applyFrequency();
    if (e.key === 'Escape' && state) {
      typing = false;
      ui.frequency.value = hzText(state.frequency);
    }
  });
  ui.frequency.addEventListener('blur', applyFrequency);

  ui.slider.addEventListener('input', () => {
    const hz = sliderHz(Number(ui.slider.value));
    ui.frequency.value = hzText(hz);
    ui.slider.setAttribute('aria-valuetext', hzText(hz) + ' Hz');
  });
  ui.slider.addEventListener('change', () => {
    typing = false;
    patch({ frequency: Math.round(sliderHz(Number(ui.slider.value)) * 100) / 100 });
  });

  ui.waveform.addEventListener('change', () => patch({ function: ui.waveform.value }));
  ui.output.addEventListener('change', () => patch({ output: ui.output.checked }));

  ui.sweepStart.addEventListener('click', () =>
    call('POST', 'api/sweep', {
      start: Number(ui.start.value),
      stop: Number(ui.stop.value),
      points: Number(ui.points.value),
      dwell_ms: Number(ui.dwell.value),
      spacing: ui.log.checked ? 'log' : 'lin',
    })
  );
  ui.sweepStop.addEventListener('click', () => call('DELETE', 'api/sweep'));

  ui.tableFile.addEventListener('change', async () => {
    const file = ui.tableFile.files[0];
    if (!file) return;
    const csv = /\.csv$/i.test(file.name) || file.type === 'text/csv';
    edited = false;
    await call('PUT', 'api/table', await file.text(), csv ? 'text/csv' : 'text/plain');
    ui.tableFile.value = '';
  });

  async function loadPresets() {
    try {
      const response = await fetch('presets.json');
      const presets = await response.json();
      for (const preset of presets) {
        const option = document.createElement('option');
        option.value = JSON.stringify(preset.values);
        option.textContent = preset.name;
        ui.preset.append(option);
      }
    } catch (e) {
      setStatus('The presets did not load: ' + e.message, true);
    }
  }
  ui.preset.addEventListener('change', () => {
    if (!ui.preset.value) return;
    edited = false;
    call('PUT', 'api/table', { values: JSON.parse(ui.preset.value) });
  });

  // The canvas: x picks the point, y its value; a stroke fills the points
  // between its samples, so a fast finger leaves no gaps.
  const context = ui.draw.getContext('2d');

  function paint() {
    const w = ui.draw.width;
    const h = ui.draw.height;
    const step = w / tableSize;
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, w, h);
    context.strokeStyle = '#c4cad3';
    context.beginPath();
    context.moveTo(0, h / 2);
    context.lineTo(w, h / 2);
    context.stroke();
    context.fillStyle = edited ? '#a35200' : '#0b5cad';
    for (let i = 0; i < tableSize; ++i) {
      const y = h - ((drawn[i] + 1) / 256) * h;
      context.fillRect(i * step, y, Math.max(1, step - 1), h - y);
    }
    if (document.activeElement === ui.draw) {
      context.strokeStyle = '#1b1f24';
      context.lineWidth = 2;
      context.strokeRect(cursor * step + 1, 1, step - 2, h - 2);
      context.lineWidth = 1;
    }
  }

  function pointAt(e) {
    const r = ui.draw.getBoundingClientRect();
    const i = Math.floor(((e.clientX - r.left) / r.width) * tableSize);
    const v = Math.round((1 - (e.clientY - r.top) / r.height) * 255);
    return [Math.min(tableSize - 1, Math.max(0, i)), Math.min(255, Math.max(0, v))];
  }

  function stroke(e) {
    const [i, v] = pointAt(e);
    const [i0, v0] = last || [i, v];
    const n = Math.abs(i - i0);
    for (let k = 0; k <= n; ++k) {
      const t = n ? k / n : 1;
      drawn[Math.round(i0 + (i - i0) * t)] = Math.round(v0 + (v - v0) * t);
    }
    last = [i, v];
    cursor = i;
    edited = true;
    paint();
  }

  function loadDrawn() {
    edited = false;
    paint();
    call('PUT', 'api/table', { values: drawn.slice() });
  }

  ui.draw.addEventListener('pointerdown', (e) => {
    drawing = true;
    last = null;
    ui.draw.setPointerCapture(e.pointerId);
    stroke(e);
  });
  ui.draw.addEventListener('pointermove', (e) => {
    if (drawing) stroke(e);
  });
  const endStroke = () => {
    if (!drawing) return;
    drawing = false;
    loadDrawn();
  };
  ui.draw.addEventListener('pointerup', endStroke);
  ui.draw.addEventListener('pointercancel', endStroke);

  ui.draw.addEventListener('keydown', (e) => {
    const big = e.shiftKey ? 16 : 1;
    if (e.key === 'Home') cursor = 0;
    else if (e.key === 'End') cursor = tableSize - 1;
    else if (e.key === 'ArrowLeft') cursor = Math.max(0, cursor - 1);
    else if (e.key === 'ArrowRight') cursor = Math.min(tableSize - 1, cursor + 1);
    else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      const d = e.key === 'ArrowUp' ? big : -big;
      drawn[cursor] = Math.min(255, Math.max(0, drawn[cursor] + d));
      edited = true;
    } else if (e.key === 'Enter' || e.key === ' ') loadDrawn();
    else return;
    e.preventDefault();
    ui.drawPoint.textContent = 'Point ' + cursor + ': ' + drawn[cursor];
    paint();
  });
  ui.draw.addEventListener('focus', paint);
  ui.draw.addEventListener('blur', paint);

  // The state as it changes, from every client; a new stream starts with
  // the whole state, so a reconnect catches up.
  function follow() {
    const events = new EventSource('api/events');
    let lost = false;
    events.addEventListener('state', (e) => {
      const s = JSON.parse(e.data);
      show(s);
      const key = keyOf(s);
      if (key !== statusKey || lost) {
        statusKey = key;
        setStatus(describe(s), !s.connected);
      }
      lost = false;
    });
    events.addEventListener('error', () => {
      lost = true;
      setStatus('The connection to ddsctl serve was lost; trying again', true);
    });
  }

  paint();
  loadPresets();
  follow();
})();
