'use strict';
// Builds one card per input: the live picture with what camhost measures of
// it, and the controls from the plugin's lists, read again after each command
// and whenever camhost restarted. Every address is relative to the page (no
// leading slash), so that the page works behind a reverse proxy under any path
// prefix, such as /webcam/.

const STATE_PERIOD_MS = 1000;
const RETRY_FIRST_MS = 1000;
const RETRY_MOST_MS = 10000;
// The command group of a frame-size switch; its value is an index into the current format's sizes.
const GROUP_RESOLUTION = 2;
const ROTATIONS = [0, 90, 180, 270];
const NOTE_MS = 5000;  // a command's outcome stays beside its control this long, across rebuilds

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

// A value in the fixed-width value column: on one line, shortened when long,
// with the whole text as its tooltip.
function setValue(span, text) {
  span.textContent = text;
  if (text) span.title = text; else span.removeAttribute('title');
}

let nextId = 0;
// One row of the control list: its name, its widget and its value.
function controlRowOf(name, widget, value, attrs = {}) {
  const id = 'control-' + (nextId++);
  if (widget.matches('input, select, button')) widget.id = id;
  const label = el('label', { for: id, title: attrs.title || name }, name);
  const row = el('div', { class: 'row', 'data-name': name, ...attrs.data });
  row.append(label, widget, value);
  return row;
}

// What the words and the figures say for each state of /inputs/N/state. A
// state not listed here is shown by its reason, or its name.
const STATES = {
  streaming: { words: () => 'streaming', picture: true },
  starting: { words: () => 'starting the camera' },
  waiting: { words: (s) => 'waiting for the camera' + (s.reason ? ': ' + s.reason : '') },
  stalled: { words: (s) => 'no picture from the camera for ' + Math.floor(s.stalled_seconds || 0) + ' s' },
  'no signal': { words: (s) => 'no signal' + (s.reason ? ': ' + s.reason : ''), keepsStream: true },
};

function stateWords(s) {
  const known = STATES[s.state];
  if (known) return known.words(s);
  return s.reason ? s.state + ': ' + s.reason : (s.state || '');
}

// Whether the state has a live picture to show.
function hasPicture(s) { return Boolean(STATES[s.state] && STATES[s.state].picture); }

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
    this.notes = new Map();  // control id -> the outcome to show beside it for a while after the command
    this.controlList = el('div', { class: 'control-list' });
    this.state = null;  // the latest of /inputs/N/state
  }

  async build() {
    this.picture = new Picture(this.input, {
      onState: (s) => {
        this.state = s;
        this.showOrientation();
        // The lists changed under the page (kept settings applied, another client's command).
        if (s.lists !== undefined && s.lists !== this.listsVersion && !this.reloading) this.reload();
      },
      // camhost restarted, or the input streams again after a wait: its lists are new.
      onRenewed: () => this.reload(),
    });
    this.sizeRow = el('div');
    this.orientationRows = el('div', { class: 'orientation' });
    this.settingsRow = el('div', { class: 'kept' });
    const panel = el('div', { class: 'controls' }, el('h3', {}, 'Picture'), this.sizeRow, this.orientationRows,
      this.controlList, this.settingsRow);
    this.element = el('section', { class: 'input', 'data-input': this.input.id }, this.picture.element, panel);
    await this.reload();
    return this.element;
  }

  async reload() {
    this.reloading = true;
    try {
      const version = this.state ? this.state.lists : undefined;
      const [controls, formats] = await Promise.all([getJSON(this.input.controls), getJSON(this.input.formats)]);
      this.listsVersion = version;
      // The rows are built anew: the keyboard's focus goes back to the same control.
      const focused = document.activeElement && this.element.contains(document.activeElement)
        ? document.activeElement.closest('.row') : null;
      const focusName = focused ? focused.dataset.name : null;
      this.formats = formats;
      this.showFormats(formats);
      this.showControls(controls);
      this.showOrientation();
      await this.showSettings();
      if (focusName && !this.element.contains(document.activeElement)) {
        const row = [...this.element.querySelectorAll('.row[data-name]')].find((r) => r.dataset.name === focusName);
        const widget = row && row.querySelector('input, select, button');
        if (widget) widget.focus();
      }
      this.element.dataset.listsInstance = String(this.picture.instance);
      this.element.dataset.listsLoaded = String(Number(this.element.dataset.listsLoaded || 0) + 1);
    } catch (e) { console.warn('cannot read the lists again', e); }
    this.reloading = false;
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
    if (kept.orientation) what.push('turned ' + kept.orientation.rotate + '°' + (kept.orientation.mirror ? ', mirrored' : ''));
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
        await this.picture.poll(false);  // the orientation may be back to the configured one
        await this.reload();
      });
      row.append(button);
    }
    if (this.resetNote) row.append(el('span', { class: 'note reset-outcome' }, this.resetNote));  // until the next command
    this.settingsRow.replaceChildren(row);
  }

  showControls(list) {
    const rows = [];
    for (const c of list.controls) {
      if (c.type === 'class') { rows.push(el('h3', {}, c.name)); continue; }
      if (c.group === 3) continue;  // the device's JPEG quality: see qualityRow
      rows.push(this.controlRow(c, list));
    }
    const quality = this.qualityRow(list);
    if (quality) rows.push(quality);
    this.controlList.replaceChildren(...rows);
  }

  // "JPEG quality" only where it does something: the camera's own compression
  // quality, which a command changes (a camera that reports none lists it at 0),
  // or, while the plugin compresses raw frames, the quality it uses (-q), shown only.
  qualityRow(list) {
    const software = this.formats && this.formats.current && this.formats.current.pixelformat !== 'MJPG';
    if (software) {
      const q = this.input.software_quality;
      const widget = el('span', { class: 'value' }, String(q));
      return controlRowOf('JPEG quality', widget, el('span', { class: 'reported' }),
        { title: 'JPEG quality of the frames camhost compresses (-q)', data: { 'data-group': 'software-quality', class: 'row read-only' } });
    }
    const c = list.controls.find((x) => x.group === 3);
    if (!c) return null;
    if (list.jpeg_quality_refused) {
      const row = this.controlRow(c, list);
      return row;
    }
    return c.value > 0 ? this.controlRow(c, list) : null;
  }

  controlRow(c, list) {
    const reported = el('span', { class: 'reported' });
    setValue(reported, valueText(c, c.value));
    const note = this.notes.get(c.id);
    let refused = false;
    if (note && note.until > Date.now()) { setValue(reported, note.text); refused = note.refused; }
    else this.notes.delete(c.id);
    let widget;
    const send = async (value) => {
      this.resetNote = null;
      const until = Date.now() + NOTE_MS;
      try {
        const r = await command(this.input, { control: c.id, group: c.group, value });
        const shown = c.group === 3 ? r.state.jpeg_quality : (r.state && r.state.value);
        this.notes.set(c.id, { ...outcomeNote(r, valueText(c, shown)), until });
      } catch (e) {
        this.notes.set(c.id, { text: 'error', refused: true, until });
        console.error(e);
      }
      await this.reload();
    };
    let readOnly = false;
    if (c.group === 3 && list.jpeg_quality_refused) {
      widget = el('span', { class: 'note unsupported' }, 'not supported by this camera');
      setValue(reported, '');
    } else if (c.read_only || c.disabled || this.readOnly) {
      widget = el('span', { class: 'value' });
      setValue(widget, valueText(c, c.value));
      setValue(reported, '');
      readOnly = true;
    } else {
      switch (c.type) {
        case 'integer':
          widget = el('input', { type: 'range', min: c.minimum, max: c.maximum, step: Math.max(1, c.step) });
          widget.value = c.value;
          widget.addEventListener('input', () => setValue(reported, widget.value + '…'));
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
          for (const m of c.menu || []) widget.append(el('option', { value: m.index, title: m.name }, m.name));
          widget.value = c.value;
          widget.title = valueText(c, c.value);
          widget.addEventListener('change', () => send(Number(widget.value)));
          break;
        case 'button':
          widget = el('button', { type: 'button' }, c.name);
          widget.addEventListener('click', () => send(1));
          setValue(reported, '');
          break;
        default:
          widget = el('span', { class: 'value' });
          setValue(widget, valueText(c, c.value));
      }
    }
    const row = controlRowOf(c.name, widget, reported,
      { title: c.name + ' (id ' + c.id + ')', data: { 'data-control-id': c.id, 'data-group': c.group } });
    row.classList.toggle('refused', refused);
    if (readOnly) row.classList.add('read-only');
    if (c.inactive) row.classList.add('inactive');  // set by its automatic counterpart, still usable
    return row;
  }

  showFormats(formats) {
    const current = formats.current;
    const fmt = current ? formats.formats[current.format] : null;
    const select = el('select', { class: 'frame-size' });
    const reported = el('span', { class: 'reported' });
    setValue(reported, current && current.width ? current.width + '×' + current.height : '');
    let refused = false;
    if (this.sizeNote && this.sizeNote.until > Date.now()) { setValue(reported, this.sizeNote.text); refused = this.sizeNote.refused; }
    else this.sizeNote = null;
    for (const s of fmt ? fmt.sizes : []) select.append(el('option', { value: s.index }, s.width + ' × ' + s.height));
    if (current && current.resolution !== null) select.value = current.resolution;
    if (this.readOnly) select.disabled = true;
    select.addEventListener('change', async () => {
      this.resetNote = null;
      const until = Date.now() + NOTE_MS;
      try {
        const r = await command(this.input, { group: GROUP_RESOLUTION, value: Number(select.value) });
        const st = r.state || {};
        this.sizeNote = { ...outcomeNote(r, st.width + '×' + st.height), until };
      } catch (e) { this.sizeNote = { text: 'error', refused: true, until }; console.error(e); }
      await this.reload();
    });
    const row = controlRowOf('Frame size' + (fmt ? ' (' + fmt.pixelformat + ')' : ''), select, reported);
    row.dataset.name = 'Frame size';
    row.classList.toggle('refused', refused);
    this.sizeRow.replaceChildren(row);
  }

  // Turning the picture the way the camera hangs: done by camhost for every viewer.
  showOrientation() {
    const s = this.state;
    if (!s || s.rotate === undefined) return;
    const shown = this.orientationRows.dataset.shown;
    const now = s.rotate + (s.mirror ? 'm' : '');
    if (shown === now && this.orientationRows.childElementCount) return;  // keep the focus where it is
    const focused = document.activeElement && this.orientationRows.contains(document.activeElement)
      ? document.activeElement.dataset.part : null;
    this.orientationRows.dataset.shown = now;
    const rotate = el('select', { class: 'rotate', 'data-part': 'rotate' });
    for (const a of ROTATIONS) rotate.append(el('option', { value: a }, a === 0 ? 'not turned' : a + '° clockwise'));
    rotate.value = s.rotate;
    const mirror = el('input', { type: 'checkbox', class: 'mirror', 'data-part': 'mirror' });
    mirror.checked = s.mirror;
    const set = async (body) => {
      this.resetNote = null;
      try { await command(this.input, body, this.input.orientation); } catch (e) { console.error(e); }
      await this.picture.poll(false);
      await this.showSettings();
    };
    if (this.readOnly) { rotate.disabled = true; mirror.disabled = true; }
    rotate.addEventListener('change', () => set({ rotate: Number(rotate.value) }));
    mirror.addEventListener('change', () => set({ mirror: mirror.checked }));
    const rv = el('span', { class: 'reported' });
    setValue(rv, s.rotate + '°');
    const mv = el('span', { class: 'reported' });
    setValue(mv, s.mirror ? 'on' : 'off');
    this.orientationRows.replaceChildren(
      controlRowOf('Rotate', rotate, rv, { title: 'Turn the picture the way the camera hangs' }),
      controlRowOf('Mirror', mirror, mv, { title: 'Swap left and right' }));
    if (focused) this.orientationRows.querySelector('[data-part="' + focused + '"]').focus();
  }
}

// A file name for a saved picture: the input and the time it was taken.
function snapshotName(id) {
  const t = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return 'camhost-input' + id + '-' + t.getFullYear() + two(t.getMonth() + 1) + two(t.getDate()) + '-' +
    two(t.getHours()) + two(t.getMinutes()) + two(t.getSeconds()) + '.jpg';
}

// The live picture, what the input is doing in words, and its state line. The
// state is polled; when it cannot be read (camhost stopped, restarted, the
// camera gone) the picture says "reconnecting", and while the input waits,
// starts or has stalled the picture area says that instead of showing an
// image. The stream is opened again, with a growing pause while camhost cannot
// be reached, once the input streams.
class Picture {
  constructor(input, { onState, onRenewed }) {
    this.input = input;
    this.onState = onState;
    this.onRenewed = onRenewed;
    this.img = el('img', { class: 'live', id: 'live-' + input.id, alt: 'input ' + input.id });
    this.status = el('div', { class: 'status', role: 'status' }, 'connecting');
    this.words = el('div', { class: 'input-state', 'data-state': '' }, '');
    this.stateLine = el('div', { class: 'meta state' }, '');
    this.instance = null;
    this.streaming = false;
    this.broken = true;  // no stream opened yet
    this.retryMs = RETRY_FIRST_MS;
    // A stream refused while the input waits or has stalled: the area keeps saying why.
    this.img.addEventListener('error', () => {
      if (!this.img.getAttribute('src')) return;
      this.ended = true;
      const known = this.words.dataset.state;
      this.lost(known && known !== 'streaming' && known !== 'unreachable' ? this.words.textContent : 'reconnecting');
    });
    this.img.addEventListener('load', () => {
      if (this.img.naturalWidth) this.frame.style.setProperty('--ratio', this.img.naturalWidth + ' / ' + this.img.naturalHeight);
    });
    const full = el('button', { type: 'button', class: 'fullscreen', title: 'Full screen (Esc leaves it)', 'aria-label': 'full screen' }, 'full screen');
    full.addEventListener('click', () => this.toggleFullscreen());
    const snap = el('button', { type: 'button', class: 'snapshot', title: 'Save the picture as a JPEG file', 'aria-label': 'save a snapshot' }, 'snapshot');
    snap.addEventListener('click', () => this.saveSnapshot(snap));
    this.tools = el('div', { class: 'tools' }, snap, full);
    this.frame = el('div', { class: 'frame no-picture' }, this.img, this.status, this.tools);
    this.frame.addEventListener('dblclick', () => this.toggleFullscreen());
    this.element = el('div', { class: 'picture' },
      el('h2', {}, 'Input ' + input.id), el('div', { class: 'args' }, input.args.join(' ') || '(default options)'),
      this.frame, this.words, this.stateLine);
    this.poll();
  }

  toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else if (this.frame.requestFullscreen) this.frame.requestFullscreen().catch((e) => console.warn('no full screen', e));
  }

  // Fetches the latest frame and hands it to the browser as a file to save.
  async saveSnapshot(button) {
    button.disabled = true;
    try {
      const r = await fetch(this.input.snapshot, { cache: 'no-store' });
      if (!r.ok) throw new Error('snapshot: ' + r.status);
      const url = URL.createObjectURL(await r.blob());
      const a = el('a', { href: url, download: snapshotName(this.input.id) });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (e) { console.error(e); }
    button.disabled = false;
  }

  // No picture now: the picture area says why (by default, that camhost cannot be reached).
  // keepStream: the open stream stays, hidden, to show the picture when it comes back.
  lost(why = 'reconnecting', keepStream = false) {
    this.broken = true;
    this.status.textContent = why;
    this.status.hidden = false;
    this.frame.classList.add('no-picture');
    if (!keepStream) this.img.removeAttribute('src');  // no broken-image icon, and the ended stream let go
  }

  async poll(again = true) {
    let next = STATE_PERIOD_MS;
    try {
      const s = await getJSON(this.input.state_url);
      const restarted = this.instance !== null && s.instance !== this.instance;
      this.instance = s.instance;
      const words = stateWords(s);
      this.words.textContent = words;
      this.words.dataset.state = s.state;
      const streaming = hasPicture(s);
      const renewed = restarted || (streaming && !this.streaming && this.seenState);
      this.seenState = true;
      this.streaming = streaming;
      if (!streaming) {
        // Without a signal camhost keeps the stream open: it shows the picture again by itself.
        const keep = Boolean(STATES[s.state] && STATES[s.state].keepsStream) && !this.ended &&
          Boolean(this.img.getAttribute('src'));
        this.lost(words, keep);
      } else if (restarted || this.ended || !this.img.getAttribute('src')) {
        this.img.src = this.input.stream + '?t=' + Date.now();  // a new stream, not the ended one
        this.broken = false;
        this.ended = false;
        this.frame.classList.remove('no-picture');
      } else if (this.broken) {
        this.broken = false;  // back from no signal on the stream kept open
        this.frame.classList.remove('no-picture');
      }
      this.status.hidden = !this.broken;
      this.retryMs = RETRY_FIRST_MS;
      this.showState(s);
      if (this.onState) this.onState(s);
      if (renewed && this.onRenewed) this.onRenewed();
    } catch (e) {
      this.lost();
      this.words.textContent = 'camhost cannot be reached';
      this.words.dataset.state = 'unreachable';
      this.streaming = false;
      this.showState(null);
      next = this.retryMs;
      this.retryMs = Math.min(this.retryMs * 2, RETRY_MOST_MS);
    }
    if (again) setTimeout(() => this.poll(), next);
  }

  // The figures; without frames coming (waiting, stalled, unreachable) the rate says "no frames".
  showState(s) {
    const live = s && hasPicture(s) && s.fps > 0;
    const parts = [
      ['fps', live ? s.fps : 0, live ? s.fps.toFixed(1) + ' fps' : 'no frames'],
    ];
    if (s) {
      // The camera's own rate: an input nobody watches publishes fewer frames than its camera gives.
      if (s.camera_fps != null) {
        const camera = hasPicture(s) && s.camera_fps > 0;
        parts.push(['camera', camera ? s.camera_fps : 0, camera ? 'camera ' + s.camera_fps.toFixed(1) + ' fps' : 'camera: no frames']);
      }
      parts.push(
        ['size', s.width + 'x' + s.height, s.width && s.height ? s.width + ' × ' + s.height : '–'],
        ['bytes', s.bytes_per_frame, (s.bytes_per_frame / 1024).toFixed(1) + ' KiB a frame'],
        ['age', s.last_frame_age, s.last_frame_age === null ? 'no frame yet' : 'last frame ' + s.last_frame_age.toFixed(1) + ' s ago'],
        ['viewers', s.viewers, s.viewers + (s.viewers === 1 ? ' viewer' : ' viewers')]);
    }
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
