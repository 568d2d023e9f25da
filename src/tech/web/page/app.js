// The technician's page: joins through the local console (qd-tech web) over one WebSocket,
// draws the remote screen from JPEG tiles and sends mouse, keyboard, text and clipboard.
'use strict';

const $ = (id) => document.getElementById(id);

const joinErrors = {
  wrong_code:
      'El código no es válido o ha caducado. Compruébelo con la persona y vuelva a intentarlo.',
  rate_limited: 'Demasiados intentos seguidos. Espere unos segundos y vuelva a intentarlo.',
  rejected: 'La persona ha rechazado la conexión.',
  expired: 'La solicitud ha caducado sin respuesta. Vuelva a intentarlo.',
  agent_gone: 'El equipo remoto se ha desconectado.',
  link_failed:
      'No se pudo establecer la conexión cifrada con el equipo remoto (red o cortafuegos).',
  intercepted:
      'La clave del equipo remoto no coincide con la anunciada: alguien podría estar interceptando la conexión. No se ha conectado.',
  server: 'No se pudo contactar con el servidor de asistencia.',
  server_stopping: 'El servidor de asistencia se está reiniciando. Vuelva a intentarlo en unos segundos.',
  cancelled: 'Solicitud cancelada.',
  no_grant: 'Este equipo no ha dado permiso para volver sin preguntar.',
};

const endReasons = {
  quit: 'Ha terminado la sesión.',
  ended: 'Ha terminado la sesión.',
  ended_by_peer: 'La persona ha terminado la sesión.',
  peer_closed: 'La persona ha terminado la sesión.',
  peer_disconnected: 'El equipo remoto se ha desconectado.',
  peer_timeout: 'Se perdió la conexión con el equipo remoto.',
  link_closed: 'Se perdió la conexión con el equipo remoto.',
  interrupted: 'La consola local se ha cerrado.',
  server_stopping: 'El servidor de asistencia se ha detenido. Vuelva a conectarse con el mismo código.',
};

const phases = {
  connecting: 'Contactando con el servidor…',
  asking: 'Enviando la solicitud…',
  waiting: 'Esperando a que la persona acepte la conexión en su equipo…',
  linking: 'Aceptada. Estableciendo la conexión cifrada…',
};

const state = {
  ws: null,
  unattended: false,
  picW: 0,
  picH: 0,
  mode: '',
  control: null,
  cursor: null,
  pointer: null,
  drawing: Promise.resolve(),
  pressed: new Set(),
  delays: [],
  inSession: false,
  devices: [],
  file: null,  // the transfer shown: { name, outgoing, stop }
  folder: '',  // the remote folder the picker shows ('' = where the folders start)
  listsPending: 0,  // listing requests not yet answered: only the last answer is shown
};
// Delays from a capture to the canvas showing it (ms), and frame ends drawn: read by the
// measuring tools.
window.qdDelays = state.delays;
window.qdFrames = 0;

const canvas = $('screen');
const ctx2d = canvas.getContext('2d', { alpha: false });

function show(which) {
  for (const id of ['join', 'waiting', 'ended', 'session']) $(id).hidden = id !== which;
  state.inSession = which === 'session';
  if (which === 'session') fit();
}

function send(obj) {
  if (state.ws && state.ws.readyState === WebSocket.OPEN) state.ws.send(JSON.stringify(obj));
}

function setControl(c) {
  const chip = $('control');
  chip.classList.remove('view', 'control', 'locked');
  // The agent's input does not reach an administrator's window in front on the remote desktop.
  $('elevated').hidden = !(c && c.elevated === true);
  if (!c) {
    chip.textContent = 'Sin sesión';
    return;
  }
  if (c.allowed && c.locked) {
    chip.textContent = 'Control · equipo del usuario bloqueado';
    chip.classList.add('locked');
  } else if (c.allowed) {
    chip.textContent = 'Control';
    chip.classList.add('control');
  } else {
    chip.textContent = 'Solo ver';
    chip.classList.add('view');
  }
}

function setMode(mode) {
  const el = $('link');
  el.hidden = !mode;
  const names = { p2p: 'Conexión directa', relay: 'Conexión por relé', 'relay-tls': 'Conexión por relé (TLS)' };
  el.textContent = names[mode] || '';
}

function groups(digits) {
  return digits.length === 6 ? digits.slice(0, 3) + ' ' + digits.slice(3) : digits;
}

// The picture: binary messages of tiles and frame ends.
function onBinary(buf) {
  const v = new DataView(buf);
  const kind = v.getUint8(0);
  if (kind === 1 && buf.byteLength > 18) {
    const pw = v.getUint16(5), ph = v.getUint16(7);
    const x = v.getUint16(9), y = v.getUint16(11), w = v.getUint16(13), h = v.getUint16(15);
    const scale = v.getUint8(17);
    const decoded = createImageBitmap(new Blob([new Uint8Array(buf, 18)], { type: 'image/jpeg' }));
    // Decoding runs in parallel; drawing keeps the order of arrival, so a newer tile is never
    // covered by an older one that took longer to decode.
    state.drawing = state.drawing.then(() => decoded).then((bmp) => {
      if (pw !== state.picW || ph !== state.picH) resize(pw, ph);
      ctx2d.drawImage(bmp, 0, 0, w / scale, h / scale, x, y, w, h);
      bmp.close();
    }, () => send({ t: 'keyframe' }));
  } else if (kind === 2 && buf.byteLength >= 14) {
    const complete = v.getUint8(5) === 1;
    const captured = v.getFloat64(6);
    state.drawing = state.drawing.then(() => {
      window.qdFrames++;
      if (!complete) return;
      const now = performance.timeOrigin + performance.now();
      if (state.delays.length < 100000) state.delays.push(now - captured);
    });
  }
}

function resize(w, h) {
  state.picW = w;
  state.picH = h;
  canvas.width = w;
  canvas.height = h;
  ctx2d.imageSmoothingEnabled = false;
  $('st-size').textContent = `${w}×${h}`;
  fit();
}

// The person's pointer, drawn over the canvas where the agent reports it.
function placeCursor() {
  const el = $('remote-cursor');
  const c = state.cursor;
  if (!c || !c.visible || !state.picW) {
    el.hidden = true;
    return;
  }
  const stage = $('stage').getBoundingClientRect(), r = canvas.getBoundingClientRect();
  el.style.left = `${r.left - stage.left + ((c.x + 0.5) * r.width) / state.picW}px`;
  el.style.top = `${r.top - stage.top + ((c.y + 0.5) * r.height) / state.picH}px`;
  el.hidden = false;
}

// The person's pointer shape as the canvas's cursor: a PNG scaled as the picture is shown, the
// hotspot with it. Browsers ignore cursor images beyond 128 pixels, so a larger one is shrunk to
// that, and the crosshair stays behind it for a browser that refuses the image anyway.
const kMaxCursor = 128;
function applyPointer() {
  const p = state.pointer;
  const shown = canvas.getBoundingClientRect().width;
  if (!p || !state.picW || !(shown > 0)) {
    canvas.style.cursor = '';
    return;
  }
  const s = Math.min(shown / state.picW, kMaxCursor / p.w, kMaxCursor / p.h);
  const w = Math.max(1, Math.round(p.w * s)), h = Math.max(1, Math.round(p.h * s));
  if (p.url && p.url.w === w && p.url.h === h) return;
  const src = document.createElement('canvas');
  src.width = p.w;
  src.height = p.h;
  src.getContext('2d').putImageData(new ImageData(p.pix, p.w, p.h), 0, 0);
  const out = document.createElement('canvas');
  out.width = w;
  out.height = h;
  const g = out.getContext('2d');
  g.imageSmoothingEnabled = s < 1;
  g.drawImage(src, 0, 0, w, h);
  const hx = Math.min(w - 1, Math.floor(p.hx * s)), hy = Math.min(h - 1, Math.floor(p.hy * s));
  p.url = { w, h };
  canvas.style.cursor = `url(${out.toDataURL('image/png')}) ${hx} ${hy}, crosshair`;
}

function setPointer(m) {
  const bytes = atob(m.rgba);
  if (!(m.w > 0 && m.h > 0) || bytes.length !== m.w * m.h * 4) return;
  const pix = new Uint8ClampedArray(bytes.length);
  let shown = false;
  for (let i = 0; i < bytes.length; i++) {
    pix[i] = bytes.charCodeAt(i);
    if (i % 4 === 3 && pix[i] !== 0) shown = true;
  }
  // A hidden pointer (a clear image) leaves the crosshair, so the technician's own stays visible.
  state.pointer = shown ? { w: m.w, h: m.h, hx: m.hx, hy: m.hy, pix, url: null } : null;
  applyPointer();
}

// The canvas keeps the picture's proportions and fills the stage.
function fit() {
  if (!state.picW) return;
  const stage = $('stage');
  const s = Math.min(stage.clientWidth / state.picW, stage.clientHeight / state.picH);
  if (!(s > 0)) return;
  canvas.style.width = `${Math.floor(state.picW * s)}px`;
  canvas.style.height = `${Math.floor(state.picH * s)}px`;
  placeCursor();
  applyPointer();
}
// The stage changes size with the window and when the verification banner goes away.
new ResizeObserver(fit).observe($('stage'));

// The technician's computers (with a key): every text in them comes from the server and the
// agents, so it is only ever set as text.
function seenText(d) {
  if (d.online) return d.busy ? 'en línea · en sesión' : 'en línea';
  if (!d.since) return 'desconectado';
  return `visto por última vez ${new Date(d.since * 1000).toLocaleString('es-ES')}`;
}

function showDevices() {
  const list = $('device-list');
  const filter = $('device-filter').value.trim().toLowerCase();
  const shown = state.devices.filter((d) => !filter ||
      String(d.name).toLowerCase().includes(filter) || String(d.user).toLowerCase().includes(filter));
  list.replaceChildren(...shown.map((d) => {
    const li = document.createElement('li');
    li.dataset.code = String(d.code);
    const who = document.createElement('div');
    who.className = 'who';
    const name = document.createElement('strong');
    name.textContent = String(d.name);
    const user = document.createElement('span');
    user.textContent = d.user ? `usuario ${d.user}` : '';
    const seen = document.createElement('span');
    seen.className = 'seen';
    seen.textContent = seenText(d);
    who.append(name, user, seen);
    li.append(who);
    if (d.online) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = 'Conectar';
      b.setAttribute('aria-label', `Conectar con ${d.name}`);
      b.addEventListener('click', () => {
        $('code').value = String(d.code);
        $('join-error').textContent = '';
        send({ t: 'join', code: String(d.code), name: $('name').value });
      });
      li.append(b);
    }
    return li;
  }));
  $('devices-status').textContent = state.devices.length === 0 ? 'No tiene equipos desatendidos.'
      : shown.length === 0 ? 'Ningún equipo coincide con la búsqueda.' : '';
}

function askDevices() {
  $('devices-status').textContent = 'Cargando la lista de equipos…';
  send({ t: 'devices' });
}
$('device-filter').addEventListener('input', showDevices);
$('devices-refresh').addEventListener('click', askDevices);

function onMessage(m) {
  switch (m.t) {
    case 'devices':
      state.devices = Array.isArray(m.devices) ? m.devices : [];
      showDevices();
      break;
    case 'hello':
      state.unattended = m.unattended;
      $('devices').hidden = !m.unattended;
      if (m.unattended) askDevices();
      if (!$('name').value) $('name').value = m.name;
      if (!$('code').value && m.code) $('code').value = m.code;
      $('unattended-note').hidden = !m.unattended;
      if (!state.inSession && $('waiting').hidden) show('join');
      break;
    case 'phase':
      $('waiting-title').textContent = m.phase === 'waiting' ? 'Esperando respuesta' : 'Conectando…';
      $('waiting-text').textContent = phases[m.phase] || 'Conectando…';
      show('waiting');
      break;
    case 'error':
      if (m.kind in joinErrors) {
        $('join-error').textContent = joinErrors[m.kind];
        if (!state.inSession) show('join');
        $('code').focus();
      } else if (m.kind === 'devices') {
        $('devices-status').textContent = 'No se pudo obtener la lista de equipos.';
      } else if (m.kind === 'file') {
        fileEnded(`No se pudo: ${m.detail}`);
      } else if (m.kind === 'list' || m.kind === 'no_listing') {
        onListing({ refused: m.kind, text: m.detail });
      } else if (m.kind === 'monitor') {
        $('session-error').textContent = 'Ese monitor ya no existe en el equipo remoto.';
      }
      break;
    case 'session':
      $('verification').textContent = groups(m.verification);
      $('verification').dataset.digits = m.verification;
      $('small-code').textContent = `Verificación ${groups(m.verification)}`;
      $('verify').hidden = false;
      $('join-error').textContent = '';
      $('session-error').textContent = '';
      state.mode = m.mode;
      setMode(m.mode);
      if (!state.control) setControl({ allowed: false, locked: false });
      show('session');
      $('verify-ok').focus();
      break;
    case 'cursor':
      state.cursor = m;
      placeCursor();
      break;
    case 'pointer':
      setPointer(m);
      break;
    case 'control':
      state.control = m;
      setControl(m);
      break;
    case 'monitors': {
      const sel = $('monitor');
      sel.textContent = '';
      const all = new Option('Escritorio completo', '-1');
      sel.add(all);
      for (const mon of m.list) {
        const label = `${mon.index + 1}: ${mon.name || 'Monitor'} (${mon.w}×${mon.h})${mon.primary ? ' · principal' : ''}`;
        sel.add(new Option(label, String(mon.index)));
      }
      sel.value = String(m.selected);
      break;
    }
    case 'clipboard':
      // Shown only: the remote computer must not plant text in the technician's own clipboard.
      // It goes there when the technician clicks "Copiar".
      $('clip-in').value = m.text;
      $('clip-note').textContent = 'Texto recibido del portapapeles remoto.';
      break;
    case 'grant':
      $('return-button').hidden = !m.available;
      break;
    case 'file':
      onFile(m);
      break;
    case 'listing':
      onListing(m);
      break;
    case 'stats':
      $('st-fps').textContent = m.fps.toFixed(1);
      $('st-kbps').textContent = m.kbps.toFixed(0);
      $('st-loss').textContent = `${m.loss.toFixed(1)} %`;
      $('st-rtt').textContent = m.rtt === null ? '–' : `${m.rtt.toFixed(1)} ms`;
      $('st-mode').textContent = m.mode === 'p2p' ? 'directa (p2p)' : 'relé';
      $('st-delay').textContent = recentDelay();
      break;
    case 'ended':
      releaseKeys();
      $('ended-text').textContent = endReasons[m.reason] || `Sesión terminada (${m.reason}).`;
      $('return-button').hidden = !m.canReturn;
      state.control = null;
      state.cursor = null;
      state.pointer = null;
      placeCursor();
      applyPointer();
      setControl(null);
      setMode('');
      if (state.file) fileEnded('La transferencia se interrumpió al terminar la sesión.');
      closePicker();
      state.folder = '';
      state.listsPending = 0;  // what was asked of this session gets no answer now
      show('ended');
      $(m.canReturn ? 'return-button' : 'new-button').focus();
      break;
  }
}

// Files both ways. A file sent from here goes to qd-tech in binary pieces, never more than a few
// of them waiting in the browser; qd-tech hands it to the session once whole.
const kChunk = 256 * 1024;
const refusals = {
  too_large: 'El archivo supera el tamaño máximo permitido.',
  no_space: 'No hay espacio suficiente en el equipo de destino.',
  busy: 'Ya hay una transferencia en curso.',
  not_found: 'El archivo pedido no existe o no se puede leer en el equipo remoto.',
};

function sizeText(n) {
  if (n < 1000) return `${n} bytes`;
  const units = ['kB', 'MB', 'GB'];
  let v = n, u = -1;
  while (v >= 1000 && u < units.length - 1) { v /= 1000; u++; }
  return `${v.toLocaleString('es-ES', { maximumFractionDigits: 1 })} ${units[u]}`;
}

function fileShown(name, text, fraction) {
  $('file-progress').hidden = false;
  $('file-name').textContent = name;
  $('file-bar').value = fraction;
  $('file-status').textContent = text;
}

function fileEnded(text) {
  state.file = null;
  $('file-progress').hidden = true;
  $('file-status').textContent = text;
}

function canStartFile() {
  if (state.file) {
    $('file-status').textContent = 'Ya hay una transferencia en curso.';
    return false;
  }
  $('file-download').hidden = true;
  return state.ws !== null;
}

async function sendFile(file) {
  if (!file || !canStartFile()) return;
  const ws = state.ws;
  const t = { name: file.name, outgoing: true, stop: false };
  state.file = t;
  fileShown(file.name, `Preparando «${file.name}» (${sizeText(file.size)})…`, 0);
  send({ t: 'upload', name: file.name, size: file.size });
  for (let off = 0; off < file.size; off += kChunk) {
    const piece = await file.slice(off, off + kChunk).arrayBuffer();
    while (ws.readyState === WebSocket.OPEN && ws.bufferedAmount > 4 * kChunk && !t.stop) {
      await new Promise((r) => setTimeout(r, 20));
    }
    if (t.stop || ws.readyState !== WebSocket.OPEN) return;
    ws.send(piece);
  }
  if (state.file === t) {
    $('file-status').textContent = `Esperando a que la persona acepte «${file.name}»…`;
  }
  send({ t: 'upload_end' });
}

function onFile(m) {
  const name = `«${m.name}»`;
  const frac = m.total > 0 ? m.bytes / m.total : 1;
  switch (m.event) {
    case 'started':
      state.file = state.file || { name: m.name, outgoing: m.outgoing };
      // Nobody is asked at an unattended computer.
      fileShown(m.name, `${state.unattended ? '' : 'La persona aceptó. '}${m.outgoing ? 'Enviando' : 'Recibiendo'} ${name}…`, 0);
      break;
    case 'progress':
      if (!state.file) break;
      fileShown(m.name, `${m.outgoing ? 'Enviando' : 'Recibiendo'} ${name}: ${sizeText(m.bytes)} de ${sizeText(m.total)}`, frac);
      break;
    case 'done':
      if (m.outgoing) {
        fileEnded(`${name} entregado (${sizeText(m.total)}).`);
      } else {
        fileEnded(`${name} recibido (${sizeText(m.total)}).`);
        if (m.url) {
          const a = $('file-link');
          a.href = m.url;
          a.download = m.name;
          a.textContent = `Guardar ${name}`;
          $('file-download').hidden = false;
        }
      }
      break;
    case 'refused':
      if (m.reason === 'person') {
        fileEnded(m.outgoing ? `La persona rechazó ${name}.` : `La persona no quiso enviar ${name}.`);
      } else {
        fileEnded(refusals[m.reason] || `Rechazado: ${m.text}`);
      }
      break;
    case 'cancelled':
      fileEnded(m.by === 'agent' ? 'La persona canceló la transferencia.' : 'Transferencia cancelada.');
      break;
    case 'failed':
      fileEnded(`La transferencia falló: ${m.text}`);
      break;
  }
}

$('file-send').addEventListener('click', () => $('file-input').click());
$('file-input').addEventListener('change', (e) => {
  const f = e.target.files[0];
  e.target.value = '';
  sendFile(f);
});
function fetchPath(p) {
  if (!p || !canStartFile()) return;
  closePicker();
  state.file = { name: p, outgoing: false };
  fileShown(p, `Pidiendo «${p}»: esperando a la persona…`, 0);
  send({ t: 'fetch', path: p });
}
$('fetch-form').addEventListener('submit', (e) => {
  e.preventDefault();
  fetchPath($('fetch-path').value.trim());
});

// The picker of the remote folders: the agent lists a folder on request (the person is asked
// once per session first); folders open on a click, files are asked for. Every name is put in
// as text.
const listRefusals = {
  person: 'La persona no permite ver sus carpetas. Puede escribir la ruta del archivo.',
  unreadable: 'Esa carpeta no existe o no se puede leer.',
  not_folder: 'Esa ruta no es una carpeta.',
  no_listing: 'Este equipo no muestra sus carpetas. Puede escribir la ruta del archivo.',
};

function listFolder(p) {
  state.listsPending++;
  $('picker-status').textContent = 'Cargando la carpeta…';
  send({ t: 'list', path: p });
}

function closePicker() {
  $('picker').hidden = true;
  $('fetch-open').hidden = false;
}

function pickerItem(label, cls, meta, onClick) {
  const li = document.createElement('li');
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = label;
  if (onClick) b.addEventListener('click', onClick); else b.disabled = true;
  li.append(b);
  if (meta) {
    const span = document.createElement('span');
    span.className = 'meta';
    span.textContent = meta;
    li.append(span);
  }
  return li;
}

function onListing(m) {
  if (state.listsPending > 0) state.listsPending--;
  if (state.listsPending > 0 || $('picker').hidden) return;  // a newer request is on its way
  const list = $('picker-list');
  if (m.refused) {
    // The folder shown stays (a folder that cannot be opened leaves the technician where they
    // were); with no folders to show at all the list goes. A folder gone meanwhile leaves a way
    // back to where the folders start.
    if (m.refused === 'person' || m.refused === 'no_listing') {
      list.textContent = '';
    } else if (!list.firstChild) {
      list.append(pickerItem('Carpetas del equipo remoto', 'dir', '', () => listFolder('')));
    }
    $('picker-status').textContent = listRefusals[m.refused] || `No se pudo ver la carpeta: ${m.text}`;
    return;
  }
  state.folder = m.path;
  $('picker-path').textContent = m.path === '' ? 'Carpetas del equipo remoto' : m.path;
  const items = [];
  if (m.parent !== null) items.push(pickerItem('..', 'dir', 'carpeta superior', () => listFolder(m.parent)));
  // The agent's own path of an entry: a starting place's name is its whole path.
  const join = (name) => m.path === '' ? name : m.path + (m.path.endsWith(m.sep) ? '' : m.sep) + name;
  for (const e of m.entries) {
    const p = join(e.name);
    const go = e.inexact ? null : e.dir ? () => listFolder(p) : () => fetchPath(p);
    items.push(pickerItem(e.name, e.dir ? 'dir' : 'file',
      e.inexact ? 'nombre ilegible' : e.dir ? 'carpeta' : sizeText(e.size), go));
  }
  list.replaceChildren(...items);
  $('picker-status').textContent = m.cut
    ? `Se muestran solo los primeros ${m.entries.length} elementos; escriba la ruta si no está.`
    : m.entries.length === 0 ? 'La carpeta está vacía.' : '';
}

$('fetch-open').addEventListener('click', () => {
  $('picker').hidden = false;
  $('fetch-open').hidden = true;
  $('picker-list').textContent = '';
  $('picker-path').textContent = state.folder;
  listFolder(state.folder);
});
$('picker-close').addEventListener('click', closePicker);
$('file-cancel').addEventListener('click', () => {
  if (state.file) state.file.stop = true;
  send({ t: 'file_cancel' });
});
const stage = $('stage');
stage.addEventListener('dragover', (e) => {
  if (!e.dataTransfer.types.includes('Files')) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = 'copy';
  stage.classList.add('drop');
});
stage.addEventListener('dragleave', () => stage.classList.remove('drop'));
stage.addEventListener('drop', (e) => {
  e.preventDefault();
  stage.classList.remove('drop');
  sendFile(e.dataTransfer.files[0]);
});

function recentDelay() {
  const d = state.delays.slice(-50).sort((a, b) => a - b);
  return d.length ? `${d[Math.floor(d.length / 2)].toFixed(0)} ms` : '–';
}

function connect() {
  const ws = new WebSocket(new URL('ws', location.href).href.replace(/^http/, 'ws'));
  ws.binaryType = 'arraybuffer';
  state.ws = ws;
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') {
      let m;
      try { m = JSON.parse(e.data); } catch { return; }
      onMessage(m);
    } else {
      onBinary(e.data);
    }
  };
  ws.onclose = (e) => {
    if (state.ws !== ws) return;
    state.ws = null;
    const lost = $('console-lost');
    lost.textContent = e.code === 4000
      ? 'Esta sesión se ha abierto en otra pestaña o ventana.'
      : 'Se perdió la conexión con la consola local (qd-tech). Vuelva a abrir la dirección que muestra qd-tech.';
    lost.hidden = false;
  };
}

// Joining, waiting, ending.
$('join-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const code = $('code').value.replace(/[\s-]/g, '');
  if (!/^[0-9]+$/.test(code)) {
    $('join-error').textContent = 'Escriba el código de asistencia: solo cifras, con o sin espacios.';
    $('code').focus();
    return;
  }
  if (!$('name').value.trim()) {
    $('join-error').textContent = 'Escriba su nombre: la persona lo verá antes de aceptar.';
    $('name').focus();
    return;
  }
  $('join-error').textContent = '';
  send({ t: 'join', code, name: $('name').value.trim() });
});
$('cancel-button').addEventListener('click', () => send({ t: 'cancel' }));
$('end-button').addEventListener('click', () => send({ t: 'end' }));
$('return-button').addEventListener('click', () => send({ t: 'return' }));
$('new-button').addEventListener('click', () => { show('join'); $('code').focus(); });
$('verify-ok').addEventListener('click', () => { $('verify').hidden = true; canvas.focus(); });
$('monitor').addEventListener('change', (e) => send({ t: 'monitor', index: Number(e.target.value) }));
$('stats-button').addEventListener('click', (e) => {
  const on = $('stats').hidden;
  $('stats').hidden = !on;
  e.target.setAttribute('aria-pressed', String(on));
});
$('fullscreen').addEventListener('click', () => {
  if (document.fullscreenElement) {
    document.exitFullscreen();
    return;
  }
  $('stage').requestFullscreen().then(() => {
    // In full screen the browser lets the page have keys it keeps otherwise (Escape held).
    if (navigator.keyboard && navigator.keyboard.lock) navigator.keyboard.lock().catch(() => {});
    canvas.focus();
  }, () => {});
});
document.addEventListener('fullscreenchange', () => { setTimeout(fit, 0); });
$('cad').addEventListener('click', () => {
  for (const k of ['ControlLeft', 'AltLeft', 'Delete']) send({ t: 'key', code: k, down: true });
  for (const k of ['Delete', 'AltLeft', 'ControlLeft']) send({ t: 'key', code: k, down: false });
});
$('type-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('type-text').value;
  if (text) send({ t: 'type', text });
  $('type-text').value = '';
});
$('clip-form').addEventListener('submit', (e) => {
  e.preventDefault();
  send({ t: 'clip', text: $('clip-out').value });
  $('clip-note').textContent = 'Texto enviado al portapapeles remoto.';
});
$('clip-paste').addEventListener('click', () => {
  if (!navigator.clipboard || !navigator.clipboard.readText) {
    $('clip-note').textContent = 'El navegador no deja leer su portapapeles: pegue el texto en el recuadro.';
    return;
  }
  navigator.clipboard.readText().then((text) => {
    $('clip-out').value = text;
    send({ t: 'clip', text });
    $('clip-note').textContent = 'Texto enviado al portapapeles remoto.';
  }, () => {
    $('clip-note').textContent = 'El navegador no deja leer su portapapeles: pegue el texto en el recuadro.';
  });
});
$('clip-copy').addEventListener('click', () => {
  const text = $('clip-in').value;
  if (navigator.clipboard) {
    navigator.clipboard.writeText(text).then(
      () => { $('clip-note').textContent = 'Copiado a su portapapeles.'; },
      () => { $('clip-in').select(); $('clip-note').textContent = 'Seleccionado: pulse Ctrl+C para copiarlo.'; });
  } else {
    $('clip-in').select();
  }
});

// Mouse: picture coordinates from the canvas's displayed size.
function picturePoint(e) {
  const r = canvas.getBoundingClientRect();
  const x = Math.floor(((e.clientX - r.left) / r.width) * state.picW);
  const y = Math.floor(((e.clientY - r.top) / r.height) * state.picH);
  return { x: Math.max(0, Math.min(state.picW - 1, x)), y: Math.max(0, Math.min(state.picH - 1, y)) };
}
let pendingMove = null;
canvas.addEventListener('pointermove', (e) => {
  if (!state.picW) return;
  // Moves are sent at most once per displayed frame, the last position winning.
  if (pendingMove === null) {
    requestAnimationFrame(() => {
      if (pendingMove) send({ t: 'move', x: pendingMove.x, y: pendingMove.y });
      pendingMove = null;
    });
  }
  pendingMove = picturePoint(e);
});
const buttons = ['left', 'middle', 'right'];
for (const [type, down] of [['pointerdown', true], ['pointerup', false]]) {
  canvas.addEventListener(type, (e) => {
    if (!state.picW || e.button > 2) return;
    e.preventDefault();
    if (down) {
      canvas.focus();
      canvas.setPointerCapture(e.pointerId);
    }
    const p = picturePoint(e);
    pendingMove = null;
    send({ t: 'move', x: p.x, y: p.y });
    send({ t: 'button', button: buttons[e.button], down });
  });
}
canvas.addEventListener('contextmenu', (e) => e.preventDefault());
let wheelRest = { x: 0, y: 0 };
canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  // Pixel deltas add up to whole steps of about 100 pixels; line and page deltas are steps.
  const unit = e.deltaMode === 0 ? 100 : 1;
  wheelRest.x += e.deltaX / unit;
  wheelRest.y += e.deltaY / unit;
  const dx = Math.trunc(wheelRest.x), dy = Math.trunc(wheelRest.y);
  if (dx || dy) {
    wheelRest.x -= dx;
    wheelRest.y -= dy;
    send({ t: 'wheel', dx: Math.max(-100, Math.min(100, dx)), dy: Math.max(-100, Math.min(100, dy)) });
  }
}, { passive: false });

// Keys by their physical position (KeyboardEvent.code), whatever the technician's layout.
canvas.addEventListener('keydown', (e) => {
  if (e.code === 'F2' && e.ctrlKey && e.shiftKey) {
    e.preventDefault();
    releaseKeys();
    $('monitor').focus();
    return;
  }
  e.preventDefault();
  if (!e.code) return;
  state.pressed.add(e.code);
  send({ t: 'key', code: e.code, down: true });
});
canvas.addEventListener('keyup', (e) => {
  e.preventDefault();
  if (!e.code) return;
  state.pressed.delete(e.code);
  send({ t: 'key', code: e.code, down: false });
});
// A key held when the canvas loses the focus would stay down on the remote computer.
function releaseKeys() {
  for (const code of state.pressed) send({ t: 'key', code, down: false });
  state.pressed.clear();
}
canvas.addEventListener('blur', releaseKeys);

connect();
