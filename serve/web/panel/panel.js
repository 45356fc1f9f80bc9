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
    sliderValue: $('slider-value'),
    output: $('output'),
    outputState: $('output-state'),
    start: $('start'),
    stop: $('stop'),
    points: $('points'),
    dwell: $('dwell'),
    log: $('log'),
    continuous: $('continuous'),
    sweepTime: $('sweep-time'),
    sweepStart: $('sweep-start'),
    sweepStop: $('sweep-stop'),
    tableFile: $('table-file'),
    tableFileName: $('table-file-name'),
    preset: $('preset'),
    tableEmpty: $('table-empty'),
    tableStart: $('table-start'),
    tableStartHint: $('table-start-hint'),
    tableLoaded: $('table-loaded'),
    draw: $('draw'),
    drawPoint: $('draw-point'),
    pictureLine: $('picture-line'),
    pictureCaption: $('picture-caption'),
  };
  const maxHz = 50000;
  const stepsPerDecade = 200; // the decades fall on whole steps, where the marks are
  const tableSize = 128;
  const fileHint = ui.tableFileName.textContent;

  let state = null;
  let statusKey = '';
  let typing = false; // the frequency field holds an edit not yet applied
  let drawn = new Array(tableSize).fill(128);
  let drawing = false;
  let edited = false; // the canvas holds values not yet loaded
  let cursor = 0;
  let last = null;
  let presets = [];
  let fileTable = null; // the values the file named under the file input loaded
  let lostError = ''; // the SCPI error of the last request the lost device failed

  // The slider is logarithmic, 1 Hz to 50 kHz.
  const sliderHz = (v) => Math.min(maxHz, Math.pow(10, v / stepsPerDecade));
  const hzSlider = (hz) => (hz <= 1 ? 0 : Math.round(Math.log10(hz) * stepsPerDecade));
  const hzText = (hz) => String(Math.round(hz * 100) / 100);

  // "1000", "440.5", "1k", "2.5kHz", "20Hz" as ddsctl reads them; NaN otherwise.
  function parseHz(text) {
    const m = /^\s*([0-9]*\.?[0-9]+(?:e[+-]?[0-9]+)?)\s*(k)?(?:hz)?\s*$/i.exec(text);
    if (!m) return NaN;
    return Number(m[1]) * (m[2] ? 1000 : 1);
  }

  // The status line: what happened in words, and beside it the SCPI error
  // a script would read, when there is one.
  function setStatus(text, error, scpiError) {
    ui.status.textContent = text;
    if (scpiError) {
      const code = document.createElement('code');
      code.className = 'scpi-error';
      code.textContent = scpiError;
      ui.status.append(' ', code);
    }
    ui.status.classList.toggle('error', Boolean(error));
  }

  const deviceError = (text) => /^-240,/.test(text || '');

  // What a lost device means for the user, from the port the state names.
  function lostText(s) {
    if (!s || !s.port) {
      return 'No generator answers \u2014 check that it is plugged in; ' +
        'the instrument looks again on the next command.';
    }
    return 'The generator on ' + s.port + ' stopped answering \u2014 check the cable; ' +
      'the instrument retries on the next command.';
  }

  // The device's error as the instrument queued it, else as a request was refused with it.
  const lostScpiError = (s) => (s.errors || []).filter(deviceError).pop() || lostError;

  function showStatus(s) {
    if (!s.connected) {
      setStatus(lostText(s), true, lostScpiError(s));
      return;
    }
    lostError = '';
    setStatus(describe(s));
  }

  function describe(s) {
    if (s.sweep.running) return 'Sweeping ' + hzText(s.sweep.start) + ' to ' + hzText(s.sweep.stop) + ' Hz';
    if (s.output) return s.reply || 'Output on';
    return s.reply ? 'Output off (last reply: ' + s.reply + ')' : 'Output off';
  }

  // State events seen so far: an answer that comes after one of them may be
  // older than it (the answer and the stream are two connections), so the
  // stream's word stands.
  let eventsSeen = 0;

  async function call(method, path, body, type) {
    const eventsBefore = eventsSeen;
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
      const error = (data && data.error) || 'HTTP ' + response.status;
      if (response.status === 503 && deviceError(error)) {
        lostError = error;
        setStatus(lostText(state), true, error);
      } else {
        setStatus(error, true);
      }
      // What did not take leaves the controls as the instrument is, whether
      // or not an event tells it (a change undone at once sends none).
      const now = await fetch('api/state')
        .then((r) => (r.ok ? r.json() : null))
        .catch(() => null);
      if (now) show(now);
      return null;
    }
    if (data && data.sweep && eventsSeen === eventsBefore) {
      show(data);
      showStatus(data);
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
    // The slider and its value stay where a hand or a key has them.
    if (document.activeElement !== ui.slider) {
      ui.slider.value = hzSlider(s.frequency);
      showSliderHz(s.frequency);
    }
    ui.output.checked = s.output;
    showOutput();
    setIfIdle(ui.start, s.sweep.start);
    setIfIdle(ui.stop, s.sweep.stop);
    setIfIdle(ui.points, s.sweep.points);
    setIfIdle(ui.dwell, s.sweep.dwell_ms);
    if (document.activeElement !== ui.log) ui.log.checked = s.sweep.spacing === 'log';
    setIfIdle(ui.sweepTime, s.sweep.time_s);
    if (document.activeElement !== ui.continuous) ui.continuous.checked = s.sweep.generation === 'continuous';
    showGeneration();
    ui.sweepStop.disabled = !s.sweep.running;
    showTable(s.table);
  }

  function showSliderHz(hz) {
    ui.sliderValue.textContent = hzText(hz) + ' Hz';
    ui.slider.setAttribute('aria-valuetext', hzText(hz) + ' Hz');
  }

  const showOutput = () => {
    ui.outputState.textContent = ui.output.checked ? 'On' : 'Off';
  };

  // Before the first load the drawing and its picture have nothing to show:
  // the empty state says so and offers a preset to start from.
  function showTable(table) {
    const loaded = Boolean(table);
    if (ui.tableLoaded.hidden === loaded) {
      const focusWasOnStart = document.activeElement === ui.tableStart;
      ui.tableLoaded.hidden = !loaded;
      ui.tableEmpty.hidden = loaded;
      if (loaded && focusWasOnStart) ui.draw.focus();
    }
    if (fileTable && !(loaded && table.every((v, i) => v === fileTable[i]))) forgetFile();
    if (!loaded) {
      ui.pictureLine.setAttribute('points', '');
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

  // The slider's marks, each where the slider plays its frequency (and a tick
  // it snaps to there).
  function placeMarks() {
    ui.slider.max = String(hzSlider(maxHz));
    for (const mark of document.querySelectorAll('#scale [data-hz]')) {
      const at = hzSlider(Number(mark.dataset.hz));
      mark.style.setProperty('--at', at / Number(ui.slider.max));
      const tick = document.createElement('option');
      tick.value = String(at);
      $('decades').append(tick);
    }
  }

  ui.slider.addEventListener('input', () => {
    const hz = sliderHz(Number(ui.slider.value));
    ui.frequency.value = hzText(hz);
    showSliderHz(hz);
  });
  ui.slider.addEventListener('change', () => {
    typing = false;
    patch({ frequency: Math.round(sliderHz(Number(ui.slider.value)) * 100) / 100 });
  });

  ui.waveform.addEventListener('change', () => patch({ function: ui.waveform.value }));
  ui.output.addEventListener('change', () => {
    showOutput();
    patch({ output: ui.output.checked });
  });

  // A continuous sweep has a time, a stepped one its points and their dwell.
  function showGeneration() {
    ui.points.disabled = ui.continuous.checked;
    ui.dwell.disabled = ui.continuous.checked;
    ui.sweepTime.disabled = !ui.continuous.checked;
  }
  ui.continuous.addEventListener('change', showGeneration);

  ui.sweepStart.addEventListener('click', () =>
    call('POST', 'api/sweep', ui.continuous.checked ? {
      start: Number(ui.start.value),
      stop: Number(ui.stop.value),
      spacing: ui.log.checked ? 'log' : 'lin',
      generation: 'continuous',
      time_s: Number(ui.sweepTime.value),
    } : {
      start: Number(ui.start.value),
      stop: Number(ui.stop.value),
      points: Number(ui.points.value),
      dwell_ms: Number(ui.dwell.value),
      spacing: ui.log.checked ? 'log' : 'lin',
      generation: 'stepped',
    })
  );
  ui.sweepStop.addEventListener('click', () => call('DELETE', 'api/sweep'));

  ui.tableFile.addEventListener('change', async () => {
    const file = ui.tableFile.files[0];
    if (!file) return;
    const csv = /\.csv$/i.test(file.name) || file.type === 'text/csv';
    edited = false;
    const loaded = await call('PUT', 'api/table', await file.text(), csv ? 'text/csv' : 'text/plain');
    // The input is emptied so that the same file, changed, can be loaded again;
    // the line below it keeps the name.
    ui.tableFile.value = '';
    if (loaded) {
      fileTable = loaded.table;
      ui.tableFileName.textContent = 'Loaded from ' + file.name;
      ui.preset.value = '';
    } else {
      ui.tableFileName.textContent = file.name + ' was not loaded (the status line says why)';
    }
  });

  function forgetFile() {
    fileTable = null;
    ui.tableFileName.textContent = fileHint;
  }

  async function loadPresets() {
    try {
      const response = await fetch('presets.json');
      presets = await response.json();
      presets.forEach((preset, i) => {
        const option = document.createElement('option');
        option.value = String(i);
        option.textContent = preset.name;
        ui.preset.append(option);
      });
      if (presets.length) {
        ui.tableStart.disabled = false;
        ui.tableStartHint.textContent = 'Loads \u201c' + presets[0].name + '\u201d; then draw over it to change it.';
      }
    } catch (e) {
      setStatus('The presets did not load: ' + e.message, true);
    }
  }

  // A table from the page itself: the file's name goes once it is loaded.
  async function loadValues(values) {
    if (await call('PUT', 'api/table', { values })) forgetFile();
  }

  function loadPreset(i) {
    edited = false;
    ui.preset.value = String(i);
    loadValues(presets[i].values);
  }

  ui.preset.addEventListener('change', () => {
    if (ui.preset.value) loadPreset(Number(ui.preset.value));
  });
  ui.tableStart.addEventListener('click', () => loadPreset(0));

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
    ui.preset.value = '';
    paint();
    loadValues(drawn.slice());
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
      ++eventsSeen;
      show(s);
      const key = keyOf(s);
      if (key !== statusKey || lost) {
        statusKey = key;
        showStatus(s);
      }
      lost = false;
    });
    events.addEventListener('error', () => {
      lost = true;
      setStatus('The connection to ddsctl serve was lost; trying again', true);
    });
  }

  placeMarks();
  paint();
  loadPresets();
  follow();
})();
