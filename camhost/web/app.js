'use strict';
// Builds one card per input: the live picture and the controls from the plugin's lists.

async function getJSON(url) {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

async function command(input, body) {
  const r = await fetch(input.command, {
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

// Shows the outcome of a command in a row: the value the plugin reports, or the refusal.
function report(row, text, refused) {
  row.querySelector('.reported').textContent = text;
  row.classList.toggle('refused', refused);
}

function controlRow(input, c) {
  const row = el('div', { class: 'row', 'data-control-id': c.id, 'data-name': c.name, 'data-group': c.group });
  const label = el('label', { title: c.name + ' (id ' + c.id + ')' }, c.name);
  const reported = el('span', { class: 'reported' }, String(c.value));
  let widget;
  const send = async (value) => {
    try {
      const r = await command(input, { control: c.id, group: c.group, value });
      const shown = c.group === 3 ? r.state.jpeg_quality : (r.state && r.state.value);
      report(row, r.result === 0 ? String(shown) : 'refused', r.result !== 0);
      if (r.result !== 0 && widget && 'value' in widget && c.type !== 'button') {
        if (c.type === 'boolean') widget.checked = Boolean(shown); else widget.value = shown;
      }
    } catch (e) { report(row, 'error', true); console.error(e); }
  };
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
      reported.textContent = String(c.value);
      break;
    case 'button':
      widget = el('button', { type: 'button' }, c.name);
      widget.addEventListener('click', () => send(1));
      reported.textContent = '';
      break;
    default:
      widget = el('span', { class: 'note' }, c.type);
  }
  if (c.disabled || c.read_only) { row.classList.add('disabled'); if ('disabled' in widget) widget.disabled = true; }
  row.append(label, widget, reported);
  return row;
}

function frameSizeRow(input, formats, onSwitched) {
  const row = el('div', { class: 'row', 'data-name': 'Frame size' });
  const current = formats.current;
  const fmt = current ? formats.formats[current.format] : null;
  const select = el('select', { class: 'frame-size' });
  const reported = el('span', { class: 'reported' }, current && current.width ? current.width + '×' + current.height : '');
  for (const s of fmt ? fmt.sizes : []) select.append(el('option', { value: s.index }, s.width + ' × ' + s.height));
  if (current && current.resolution !== null) select.value = current.resolution;
  select.addEventListener('change', async () => {
    try {
      const r = await command(input, { group: 2, value: Number(select.value) });
      const st = r.state || {};
      report(row, r.result === 0 ? st.width + '×' + st.height : 'refused', r.result !== 0);
      if (r.result !== 0 && st.resolution !== null && st.resolution !== undefined) select.value = st.resolution;
      onSwitched();
    } catch (e) { report(row, 'error', true); console.error(e); }
  });
  row.append(el('label', {}, 'Frame size' + (fmt ? ' (' + fmt.pixelformat + ')' : '')), select, reported);
  return row;
}

async function buildInput(input) {
  const [controls, formats] = await Promise.all([getJSON(input.controls), getJSON(input.formats)]);
  const img = el('img', { class: 'live', id: 'live-' + input.id, alt: 'input ' + input.id, src: input.stream });
  const meta = el('div', { class: 'meta' }, '');
  const showSize = () => { if (img.naturalWidth) meta.textContent = img.naturalWidth + ' × ' + img.naturalHeight; };
  img.addEventListener('load', showSize);
  setInterval(showSize, 1000);
  const picture = el('div', { class: 'picture' },
    el('h2', {}, 'Input ' + input.id), el('div', { class: 'args' }, input.args.join(' ') || '(default options)'),
    img, meta,
    el('div', { class: 'meta' }, el('a', { href: input.snapshot, target: '_blank' }, 'snapshot')));

  const panel = el('div', { class: 'controls' });
  panel.append(el('h3', {}, 'Picture'), frameSizeRow(input, formats, showSize));
  for (const c of controls.controls) {
    if (c.type === 'class') { panel.append(el('h3', {}, c.name)); continue; }
    panel.append(controlRow(input, c));
  }
  return el('section', { class: 'input', 'data-input': input.id }, picture, panel);
}

async function main() {
  const main = document.getElementById('inputs');
  try {
    const { inputs } = await getJSON('/api/inputs');
    document.getElementById('summary').textContent = inputs.length + ' input' + (inputs.length === 1 ? '' : 's');
    const cards = await Promise.all(inputs.map(buildInput));
    main.replaceChildren(...cards);
  } catch (e) {
    main.replaceChildren(el('p', { class: 'note' }, 'Cannot reach camhost: ' + e.message));
  }
}
main();
