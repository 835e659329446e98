'use strict';
// Builds one card per input: the live picture with what camhost measures of
// it, and the controls from the plugin's lists, read again after each command.
// Every address is relative to the page (no leading slash), so that the page
// works behind a reverse proxy under any path prefix, such as /webcam/.

const STATE_PERIOD_MS = 1000;
const RETRY_FIRST_MS = 1000;
const RETRY_MOST_MS = 10000;
// The command group of a frame-size switch; its value is an index into the current format's sizes.
const GROUP_RESOLUTION = 2;

async function getJSON(url) {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

async function command(input, body, url = input.command) {
  const r = await fetch(url, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(j.error || r.status);
  return j;
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v; else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

// The text of a control's value: a menu's item name, else the number.
function valueText(c, value) {
  if (c.menu) {
    const item = c.menu.find((m) => m.index === value);
    if (item) return item.name;
  }
  if (c.type === 'boolean') return value ? 'on' : 'off';
  return String(value);
}

// What the page shows next to a control after a command: the value taken, or why the
// command failed as camhost says it ("EACCES: Permission denied", "out of range (255 at most), not sent").
function outcomeNote(r, takenText) {
  if (r.result === 0) return { text: takenText, refused: false };
  return { text: r.error ? 'refused: ' + r.error : 'refused', refused: true };
}

// One input's card. Its control rows are rebuilt from the lists after every
// command, since a command can change other controls' values and flags.
class Card {
  constructor(input, readOnly) {
    this.input = input;
    this.readOnly = readOnly;  // camhost --read-only: values only, nothing to send
    this.notes = new Map();  // control id -> the outcome to show once more after a rebuild
    this.controlList = el('div', { class: 'control-list' });
  }

  async build() {
    const [controls, formats] = await Promise.all([getJSON(this.input.controls), getJSON(this.input.formats)]);
    this.picture = new Picture(this.input);
    this.sizeRow = el('div');
    this.settingsRow = el('div', { class: 'kept' });
    const panel = el('div', { class: 'controls' }, el('h3', {}, 'Picture'), this.sizeRow, this.controlList,
      this.settingsRow);
    this.showFormats(formats);
    this.showControls(controls);
    await this.showSettings();
    return el('section', { class: 'input', 'data-input': this.input.id }, this.picture.element, panel);
  }

  async reload() {
    try {
      const [controls, formats] = await Promise.all([getJSON(this.input.controls), getJSON(this.input.formats)]);
      this.showFormats(formats);
      this.showControls(controls);
      await this.showSettings();
    } catch (e) { console.warn('cannot read the lists again', e); }
  }

  // Whether camhost keeps this input's settings across restarts, what it
  // keeps, and the reset to the camera's defaults.
  async showSettings() {
    let kept;
    try { kept = await getJSON(this.input.settings); } catch (e) { console.warn('cannot read the kept settings', e); return; }
    const what = [];
    if (kept.controls && kept.controls.length) what.push(kept.controls.length + (kept.controls.length === 1 ? ' control' : ' controls'));
    if (kept.size) what.push(kept.size.replace('x', '×'));
    if (kept.jpeg_quality !== null && kept.jpeg_quality !== undefined) what.push('JPEG quality ' + kept.jpeg_quality);
    const text = kept.saved
      ? 'Settings are kept across restarts' + (what.length ? ': ' + what.join(', ') : ' (none changed yet)')
      : 'Settings are not kept across restarts: ' + (kept.why_not || 'camhost has no state directory');
    const row = el('div', { class: 'row kept-settings', 'data-saved': kept.saved ? '1' : '0' },
      el('span', { class: 'note' }, text));
    if (!this.readOnly) {
      const button = el('button', { type: 'button', class: 'reset' }, 'Reset to defaults');
      button.addEventListener('click', async () => {
        button.disabled = true;
        try {
          const r = await command(this.input, {}, this.input.reset);
          this.resetNote = r.refused.length
            ? 'the camera refused: ' + r.refused.map((c) => c.name + (c.error ? ' (' + c.error + ')' : '')).join(', ')
            : 'back to defaults: ' + (r.reset.length ? r.reset.map((c) => c.name).join(', ') : 'nothing was changed');
        } catch (e) { this.resetNote = 'reset failed: ' + e.message; console.error(e); }
        await this.reload();
      });
      row.append(button);
    }
    if (this.resetNote) { row.append(el('span', { class: 'note reset-outcome' }, this.resetNote)); this.resetNote = null; }
    this.settingsRow.replaceChildren(row);
  }

  showControls(list) {
    const rows = [];
    for (const c of list.controls) {
      if (c.type === 'class') { rows.push(el('h3', {}, c.name)); continue; }
      rows.push(this.controlRow(c, list));
    }
    this.controlList.replaceChildren(...rows);
  }

  controlRow(c, list) {
    const row = el('div', { class: 'row', 'data-control-id': c.id, 'data-name': c.name, 'data-group': c.group });
    const label = el('label', { title: c.name + ' (id ' + c.id + ')' }, c.name);
    const reported = el('span', { class: 'reported' }, valueText(c, c.value));
    const note = this.notes.get(c.id);
    if (note) { reported.textContent = note.text; row.classList.toggle('refused', note.refused); this.notes.delete(c.id); }
    if (c.inactive) row.classList.add('inactive');  // set by its automatic counterpart, still usable
    let widget;
    const send = async (value) => {
      try {
        const r = await command(this.input, { control: c.id, group: c.group, value });
        const shown = c.group === 3 ? r.state.jpeg_quality : (r.state && r.state.value);
        this.notes.set(c.id, outcomeNote(r, valueText(c, shown)));
      } catch (e) {
        this.notes.set(c.id, { text: 'error', refused: true });
        console.error(e);
      }
      await this.reload();
    };
    if (c.group === 3 && list.jpeg_quality_refused) {
      widget = el('span', { class: 'note unsupported' }, 'not supported by this camera');
      reported.textContent = '';
    } else if (c.read_only || c.disabled || this.readOnly) {
      widget = el('span', { class: 'value' }, valueText(c, c.value));
      reported.textContent = '';
      row.classList.add('read-only');
    } else {
      switch (c.type) {
        case 'integer':
          widget = el('input', { type: 'range', min: c.minimum, max: c.maximum, step: Math.max(1, c.step) });
          widget.value = c.value;
          widget.addEventListener('input', () => { reported.textContent = widget.value + '…'; });
          widget.addEventListener('change', () => send(Number(widget.value)));
          break;
        case 'boolean':
          widget = el('input', { type: 'checkbox' });
          widget.checked = c.value !== 0;
          widget.addEventListener('change', () => send(widget.checked ? 1 : 0));
          break;
        case 'menu':
        case 'integer_menu':
          widget = el('select');
          for (const m of c.menu || []) widget.append(el('option', { value: m.index }, m.name));
          widget.value = c.value;
          widget.addEventListener('change', () => send(Number(widget.value)));
          break;
        case 'button':
          widget = el('button', { type: 'button' }, c.name);
          widget.addEventListener('click', () => send(1));
          reported.textContent = '';
          break;
        default:
          widget = el('span', { class: 'value' }, valueText(c, c.value));
      }
    }
    row.append(label, widget, reported);
    return row;
  }

  showFormats(formats) {
    const row = el('div', { class: 'row', 'data-name': 'Frame size' });
    const current = formats.current;
    const fmt = current ? formats.formats[current.format] : null;
    const select = el('select', { class: 'frame-size' });
    const reported = el('span', { class: 'reported' }, current && current.width ? current.width + '×' + current.height : '');
    if (this.sizeNote) { reported.textContent = this.sizeNote.text; row.classList.toggle('refused', this.sizeNote.refused); }
    this.sizeNote = null;
    for (const s of fmt ? fmt.sizes : []) select.append(el('option', { value: s.index }, s.width + ' × ' + s.height));
    if (current && current.resolution !== null) select.value = current.resolution;
    if (this.readOnly) select.disabled = true;
    select.addEventListener('change', async () => {
      try {
        const r = await command(this.input, { group: GROUP_RESOLUTION, value: Number(select.value) });
        const st = r.state || {};
        this.sizeNote = outcomeNote(r, st.width + '×' + st.height);
      } catch (e) { this.sizeNote = { text: 'error', refused: true }; console.error(e); }
      await this.reload();
    });
    row.append(el('label', {}, 'Frame size' + (fmt ? ' (' + fmt.pixelformat + ')' : '')), select, reported);
    this.sizeRow.replaceChildren(row);
  }
}

// What an input is doing, in words: its state from /inputs/N/state and why.
function stateWords(s) {
  switch (s.state) {
    case 'streaming': return 'streaming';
    case 'starting': return 'starting the camera';
    case 'waiting': return 'waiting for the camera' + (s.reason ? ': ' + s.reason : '');
    case 'stalled': return 'no picture from the camera for ' + Math.floor(s.stalled_seconds || 0) + ' s';
    default: return s.state || '';
  }
}

// The live picture, what the input is doing in words, and its state line. The
// state is polled; when it cannot be read (camhost stopped, restarted, the
// camera gone) the picture says "reconnecting", and while the input waits,
// starts or has stalled the picture says that instead. The stream is opened
// again, with a growing pause while camhost cannot be reached, once the input
// streams.
class Picture {
  constructor(input) {
    this.input = input;
    this.img = el('img', { class: 'live', id: 'live-' + input.id, alt: 'input ' + input.id, src: input.stream });
    this.status = el('div', { class: 'status', hidden: '' }, 'reconnecting');
    this.words = el('div', { class: 'input-state', 'data-state': '' }, '');
    this.stateLine = el('div', { class: 'meta state' }, '');
    this.instance = null;
    this.broken = false;
    this.retryMs = RETRY_FIRST_MS;
    // A stream refused while the input waits or has stalled: the overlay keeps saying why.
    this.img.addEventListener('error', () => {
      const known = this.words.dataset.state;
      this.lost(known && known !== 'streaming' && known !== 'unreachable' ? this.words.textContent : 'reconnecting');
    });
    this.element = el('div', { class: 'picture' },
      el('h2', {}, 'Input ' + input.id), el('div', { class: 'args' }, input.args.join(' ') || '(default options)'),
      el('div', { class: 'frame' }, this.img, this.status), this.words, this.stateLine,
      el('div', { class: 'meta' }, el('a', { href: input.snapshot, target: '_blank' }, 'snapshot')));
    this.poll();
  }

  // No picture now: the overlay says why (by default, that camhost cannot be reached).
  lost(why = 'reconnecting') {
    this.broken = true;
    this.status.textContent = why;
    this.status.hidden = false;
  }

  async poll() {
    let next = STATE_PERIOD_MS;
    try {
      const s = await getJSON(this.input.state_url);
      const restarted = this.instance !== null && s.instance !== this.instance;
      this.instance = s.instance;
      const words = stateWords(s);
      this.words.textContent = words;
      this.words.dataset.state = s.state;
      if (s.state !== 'streaming') {
        this.lost(words);
      } else if (this.broken || restarted) {
        this.img.src = this.input.stream + '?t=' + Date.now();  // a new stream, not the ended one
        this.broken = false;
      }
      this.status.hidden = !this.broken;
      this.retryMs = RETRY_FIRST_MS;
      this.showState(s);
    } catch (e) {
      this.lost();
      this.words.textContent = 'camhost cannot be reached';
      this.words.dataset.state = 'unreachable';
      next = this.retryMs;
      this.retryMs = Math.min(this.retryMs * 2, RETRY_MOST_MS);
    }
    setTimeout(() => this.poll(), next);
  }

  showState(s) {
    const parts = [
      ['fps', s.fps, s.fps.toFixed(1) + ' fps'],
      // The camera's own rate: an input nobody watches publishes fewer frames than its camera gives.
      ...(s.camera_fps == null ? [] : [['camera', s.camera_fps, 'camera ' + s.camera_fps.toFixed(1) + ' fps']]),
      ['size', s.width + 'x' + s.height, s.width && s.height ? s.width + ' × ' + s.height : '–'],
      ['bytes', s.bytes_per_frame, (s.bytes_per_frame / 1024).toFixed(1) + ' KiB a frame'],
      ['age', s.last_frame_age, s.last_frame_age === null ? 'no frame yet' : 'last frame ' + s.last_frame_age.toFixed(1) + ' s ago'],
      ['viewers', s.viewers, s.viewers + (s.viewers === 1 ? ' viewer' : ' viewers')],
    ];
    this.stateLine.replaceChildren(...parts.map(([key, value, text]) => el('span', { 'data-key': key, 'data-value': value }, text)));
  }
}

// What camhost says about its TLS certificate's dates (expired, not yet
// valid, expiring soon), under the header; nothing when there is nothing to say.
function showCertificateWarning(certificate) {
  let note = document.getElementById('certificate-warning');
  const warning = certificate && certificate.warning;
  if (!warning) {
    if (note) note.remove();
    return;
  }
  if (!note) {
    note = el('p', { id: 'certificate-warning', class: 'warning', role: 'alert' });
    document.querySelector('header').after(note);
  }
  note.textContent = 'Warning: ' + warning;
}

async function start() {
  const container = document.getElementById('inputs');
  try {
    const { inputs, read_only: readOnly, certificate } = await getJSON('api/inputs');
    showCertificateWarning(certificate);
    document.getElementById('summary').textContent = inputs.length + ' input' + (inputs.length === 1 ? '' : 's');
    const cards = await Promise.all(inputs.map((input) => new Card(input, readOnly).build()));
    container.replaceChildren(...cards);
  } catch (e) {
    container.replaceChildren(el('p', { class: 'note' }, 'Cannot reach camhost: ' + e.message));
    setTimeout(start, RETRY_FIRST_MS);
  }
}
start();
