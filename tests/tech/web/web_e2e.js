// The technician's page in a real Chromium against a real qd-server, qd-agent with the
// synthetic picture (its clipboard on a private Xvfb) and qd-tech web: a wrong code, a refusal, the join, the
// person's answer, the verification code, the picture on the canvas, a click, a key, a typed text,
// clipboard text from the agent, a monitor switch, the end and the return with the agent's grant,
// with no error in the browser's console; "unattended": the unattended agent joined with a key;
// "still": a still X desktop shown in two sessions of one agent; "devices": the technician's
// computers listed, filtered and joined from the list; "pointer": the X pointer's shape, changed by
// another client, becomes the canvas's cursor, scaled with the picture; "files": files sent from
// the page (accepted and refused), fetched to it as a download, and picked in the remote folders.
// Usage: node web_e2e.js [unattended|still|devices|pointer|files]   (the programs' paths in QD_SERVER_BIN, QD_AGENT_BIN, QD_TECH_BIN,
// QD_SYNTHETIC_BIN, QD_X_CURSOR_BIN; the browser in CHROMIUM, /usr/bin/chromium by default)
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { run, stopAll } = require('./procs');

const env = (k) => {
  const v = process.env[k];
  if (!v) throw new Error(`${k} is not set`);
  return v;
};
const W = 640, H = 360;

// Mean absolute difference over RGB and the count of far-off samples.
function compare(rgba, ref) {
  let sum = 0, far = 0;
  for (let i = 0; i < ref.length; i += 4) {
    for (let c = 0; c < 3; c++) {
      const d = Math.abs(rgba[i + c] - ref[i + c]);
      sum += d;
      if (d > 60) far++;
    }
  }
  return { mean: sum / ((ref.length / 4) * 3), far };
}

async function canvasPixels(page) {
  return page.evaluate(() => {
    const src = document.getElementById('screen');
    const c = document.createElement('canvas');
    c.width = src.width;
    c.height = src.height;
    const g = c.getContext('2d');
    g.drawImage(src, 0, 0);
    return { w: c.width, h: c.height, data: Array.from(g.getImageData(0, 0, c.width, c.height).data) };
  });
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-web-e2e-'));
  // A private X display for the agent's clipboard (the picture itself is synthetic).
  const xvfb = run('Xvfb', ['-displayfd', '1', '-screen', '0', '320x240x24', '-nolisten', 'tcp']);
  const display = ':' + (await xvfb.waitFor(/^(\d+)\n/m, { ms: 20000 }))[1];

  const server = run(env('QD_SERVER_BIN'), ['-listen', '127.0.0.1:0', '-udp', '127.0.0.1:0', '-data', path.join(dir, 'data')]);
  const url = (await server.waitFor(/(wss:\/\/127\.0\.0\.1:\d+\/ws)\n/, { stream: 'err' }))[1];
  const certs = { SSL_CERT_FILE: path.join(dir, 'data', 'ca.pem') };

  const agent = run(env('QD_AGENT_BIN'), ['-server', url, '-synthetic', `${W}x${H}`, '-v'], { ...certs, DISPLAY: display });
  const typed = (await agent.waitFor(/Código de asistencia: *([0-9][0-9 ]*[0-9])/))[1];

  const tech = run(env('QD_TECH_BIN'), ['web', '-server', url, '-name', 'Técnica Ruiz'], certs);
  const pageURL = (await tech.waitFor(/^url (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/)$/m))[1];

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--headless=new'],
  });
  const problems = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(pageURL).origin });
    const page = await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await page.goto(pageURL);

    // A code nobody holds gets an explanation, and the form stays for another try.
    const wrong = typed.replace(/\d$/, (c) => String((Number(c) + 1) % 10));
    await page.getByLabel('Código de asistencia').fill(wrong);
    await page.getByLabel('Su nombre').fill('Técnica Ruiz');
    await page.getByRole('button', { name: 'Conectar' }).click();
    await page.getByRole('alert').filter({ hasText: 'El código no es válido o ha caducado' }).waitFor();

    // The person refuses a first request; the page says so.
    let at = agent.out.length;
    await page.getByLabel('Código de asistencia').fill(typed);
    await page.getByRole('button', { name: 'Conectar' }).click();
    await agent.waitFor(/\[c\/v\/N\]: /, { from: at });
    agent.stdin.write('n\n');
    await page.getByRole('alert').filter({ hasText: 'La persona ha rechazado la conexión.' }).waitFor();

    // Join with the code as the person dictates it, spaces included.
    await page.getByLabel('Código de asistencia').fill(typed);
    await page.getByLabel('Su nombre').fill('Técnica Ruiz');
    at = agent.out.length;
    await page.getByRole('button', { name: 'Conectar' }).click();
    await page.getByText('Esperando a que la persona acepte').waitFor();

    // The person allows control, and a return without asking.
    await agent.waitFor(/\[c\/v\/N\]: /, { from: at });
    agent.stdin.write('c\n');
    await agent.waitFor(/\[s\/N\]: /, { from: at });
    agent.stdin.write('s\n');

    // The verification code on the page is the agent's.
    const agentCode = (await agent.waitFor(/Código de verificación de la conexión cifrada: +(\d{3} \d{3})/))[1];
    const shown = page.locator('#verification');
    await shown.filter({ hasText: /\d{3} \d{3}/ }).waitFor();
    assert.equal((await shown.textContent()).replace(/\s/g, ''), agentCode.replace(/\s/g, ''));
    await page.getByText('compruebe que es idéntico a este').waitFor();
    await page.locator('#control', { hasText: /^Control$/ }).waitFor();

    // The canvas shows the synthetic picture within JPEG's error once a whole frame is drawn.
    await page.waitForFunction((w) => document.getElementById('screen').width === w && window.qdDelays.length > 0, W);
    const ref = spawnSync(env('QD_SYNTHETIC_BIN'), [String(W), String(H)], { maxBuffer: 64 << 20 }).stdout;
    assert.equal(ref.length, W * H * 4);
    const shot = await canvasPixels(page);
    assert.equal(shot.w, W);
    assert.equal(shot.h, H);
    const d = compare(shot.data, ref);
    // The moving square (160²) may show at two places while a frame is half drawn; the blinking
    // bar (184×10) comes and goes. A grey or blank canvas lies far above the mean bound.
    assert.ok(d.mean < 12, `mean difference ${d.mean}`);
    assert.ok(d.far < 2 * 160 * 160 * 3 + 184 * 10 * 3, `far samples ${d.far}`);
    const black = compare(new Array(W * H * 4).fill(0), ref);
    assert.ok(black.mean > 3 * 12, 'the reference differs from a blank canvas');

    // A right click at a point of the picture, then a typed text, reach the agent's injector.
    at = agent.err.length;
    const canvas = page.locator('#screen');
    const box = await canvas.boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.5);
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5, { button: 'right' });
    await agent.waitFor(/\[control\] botón 3 pulsado=true/, { stream: 'err', from: at });
    await agent.waitFor(/\[control\] botón 3 pulsado=false/, { stream: 'err', from: at });
    // The pointer landed where it was clicked: the agent's cursor report, drawn over the canvas,
    // comes back to the same point (picture coordinates mapped both ways).
    const marker = page.locator('#remote-cursor');
    await page.waitForFunction(([x, y]) => {
      const el = document.getElementById('remote-cursor');
      if (el.hidden) return false;
      const r = el.getBoundingClientRect();
      return Math.abs(r.left + r.width / 2 - x) < 3 && Math.abs(r.top + r.height / 2 - y) < 3;
    }, [box.x + box.width * 0.25, box.y + box.height * 0.5]);
    assert.ok(await marker.isVisible());
    // A key pressed on the canvas goes by its physical code.
    await canvas.focus();
    await page.keyboard.press('KeyQ');
    await agent.waitFor(/\[control\] tecla KeyQ pulsada=true/, { stream: 'err', from: at });
    await page.getByLabel('Escribir un texto en el equipo remoto').fill('Hola, ñandú');
    await page.getByRole('button', { name: 'Escribir', exact: true }).click();
    await agent.waitFor(/\[control\] texto "Hola, ñandú"/, { stream: 'err', from: at });

    // Text copied on the person's computer appears on the page, and reaches the technician's own
    // clipboard only when the technician clicks "Copiar".
    await page.evaluate(() => navigator.clipboard.writeText('Texto propio del técnico'));
    const xclip = run('xclip', ['-quiet', '-selection', 'clipboard'], { DISPLAY: display });
    xclip.stdin.end('Texto copiado por la persona');
    await page.waitForFunction(() => document.getElementById('clip-in').value === 'Texto copiado por la persona', null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Texto propio del técnico');
    await page.getByRole('button', { name: 'Copiar a mi portapapeles' }).click();
    await page.getByText('Copiado a su portapapeles.').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Texto copiado por la persona');

    // The whole desktop: both fake monitors side by side (the second at 4/5 size).
    const picker = page.getByLabel('Monitor');
    await picker.locator('option[value="-1"]').waitFor({ state: 'attached' });
    assert.ok((await picker.locator('option').count()) >= 3, 'the whole desktop and two monitors');
    await picker.selectOption('-1');
    await page.waitForFunction(() => document.getElementById('screen').width === 640 + 512);

    // The end: the page says so, and so does the agent, which shows its code again.
    await page.waitForFunction(() => !document.getElementById('return-button').hidden);
    at = agent.out.length;
    await page.getByRole('button', { name: 'Terminar sesión' }).click();
    await page.getByText('Ha terminado la sesión.').waitFor();
    await agent.waitFor(/Código de asistencia/, { from: at });
    await tech.waitFor(/^ended quit$/m);

    // The return with the agent's grant: no question to the person, a new verification code.
    at = agent.out.length;
    await page.getByRole('button', { name: 'Volver a conectar sin preguntar' }).click();
    const again = (await agent.waitFor(/Código de verificación de la conexión cifrada: +(\d{3} \d{3})/, { from: at }))[1];
    assert.doesNotMatch(agent.out.slice(at), /\[c\/v\/N\]/);
    await shown.filter({ hasText: again }).waitFor();
    await page.getByRole('button', { name: 'Terminar sesión' }).click();
    await page.getByText('Ha terminado la sesión.').waitFor();
  } finally {
    await browser.close();
  }
  assert.deepEqual(problems, [], 'the browser console stayed clean');
}

// Chromium with one page at the console's address; the page's errors and warnings are collected
// in problems.
async function openPage(pageURL) {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--headless=new'] });
  const problems = [];
  const page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(pageURL);
  return { browser, page, problems };
}

// Unattended access: qd-tech web started with the key from keygen joins an agent installed
// for that key, with no question to anybody.
async function unattended() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-web-e2e-'));
  const server = run(env('QD_SERVER_BIN'), ['-listen', '127.0.0.1:0', '-udp', '127.0.0.1:0', '-data', path.join(dir, 'data')]);
  const url = (await server.waitFor(/(wss:\/\/127\.0\.0\.1:\d+\/ws)\n/, { stream: 'err' }))[1];
  const certs = { SSL_CERT_FILE: path.join(dir, 'data', 'ca.pem') };
  const config = { XDG_CONFIG_HOME: path.join(dir, 'config') };
  const keyFile = path.join(dir, 'tecnico.key');
  const keygen = spawnSync(env('QD_TECH_BIN'), ['keygen', '-out', keyFile]);
  assert.equal(keygen.status, 0, String(keygen.stderr));
  const pub = String(keygen.stdout).trim();
  const inst = spawnSync(env('QD_AGENT_BIN'), ['-instalar-desatendido', '-tecnico', pub, '-server', url],
    { input: 'SÍ\n', env: { ...process.env, ...config }, timeout: 20000 });
  assert.equal(inst.status, 0, String(inst.stdout) + String(inst.stderr));

  const agent = run(env('QD_AGENT_BIN'), ['-desatendido', '-synthetic', `${W}x${H}`], { ...certs, ...config });
  const code = (await agent.waitFor(/Código de asistencia: *([0-9][0-9 ]*[0-9])/))[1];
  const tech = run(env('QD_TECH_BIN'), ['web', '-server', url, '-key', keyFile, '-name', 'Técnica Ruiz'], certs);
  const pageURL = (await tech.waitFor(/^url (\S+)$/m))[1];

  const { browser, page, problems } = await openPage(pageURL);
  try {
    await page.getByText('Acceso desatendido: el equipo se abrirá con su llave').waitFor();
    await page.getByLabel('Código de asistencia').fill(code);
    await page.getByRole('button', { name: 'Conectar', exact: true }).click();
    await agent.waitFor(/«Técnica Ruiz» se conecta a este equipo \(acceso desatendido\)/);
    const agentCode = (await agent.waitFor(/Código de verificación de la conexión cifrada: +(\d{3} \d{3})/))[1];
    await page.locator('#verification', { hasText: agentCode }).waitFor();
    await page.waitForFunction((w) => document.getElementById('screen').width === w, W);
    await page.getByRole('button', { name: 'Terminar sesión' }).click();
    await page.getByText('Ha terminado la sesión.').waitFor();
    await agent.waitFor(/Sesión terminada\. El acceso desatendido de Norvik System sigue activo\./);
  } finally {
    await browser.close();
  }
  assert.deepEqual(problems, [], 'the browser console stayed clean');
}

// A computer installed for the key, started and registered with the server (its output).
function installedAgent(dir, label, pub, url, certs) {
  const config = { XDG_CONFIG_HOME: path.join(dir, `config-${label}`) };
  const inst = spawnSync(env('QD_AGENT_BIN'), ['-instalar-desatendido', '-tecnico', pub, '-server', url, '-name', label],
    { input: 'SÍ\n', env: { ...process.env, ...config }, timeout: 20000 });
  assert.equal(inst.status, 0, String(inst.stdout) + String(inst.stderr));
  return run(env('QD_AGENT_BIN'), ['-desatendido', '-synthetic', `${W}x${H}`], { ...certs, ...config });
}

// The technician's computers on the page, against a server with a technicians file: the list
// (online with "Conectar", offline with when it was last seen), the filter, and "Conectar"
// starting the session with the registered name shown to the computer. Names come from the
// agents and are shown as text, never as markup.
async function devices() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-web-devices-'));
  const keyFile = path.join(dir, 'tecnico.key');
  const keygen = spawnSync(env('QD_TECH_BIN'), ['keygen', '-out', keyFile]);
  assert.equal(keygen.status, 0, String(keygen.stderr));
  const pub = String(keygen.stdout).trim();
  const techFile = path.join(dir, 'technicians');
  fs.writeFileSync(techFile, `${pub};Técnica Ruiz;Soporte\n`);
  const server = run(env('QD_SERVER_BIN'), ['-listen', '127.0.0.1:0', '-udp', '127.0.0.1:0', '-data', path.join(dir, 'data'),
    '-technicians', techFile]);
  const url = (await server.waitFor(/(wss:\/\/127\.0\.0\.1:\d+\/ws)\n/, { stream: 'err' }))[1];
  const certs = { SSL_CERT_FILE: path.join(dir, 'data', 'ca.pem') };

  const codeRe = /Código de asistencia: *([0-9][0-9 ]*[0-9])/;
  const gone = installedAgent(dir, 'Portátil <b>Almacén</b>', pub, url, certs);
  await gone.waitFor(codeRe);
  const stopped = new Promise((resolve) => gone.on('exit', resolve));
  gone.kill('SIGTERM');
  await stopped;
  const agent = installedAgent(dir, 'PC-Recepción', pub, url, certs);
  const code = (await agent.waitFor(codeRe))[1].replace(/ /g, '');
  // The name typed here is not the one the person sees: the service vouches for its own.
  const tech = run(env('QD_TECH_BIN'), ['web', '-server', url, '-key', keyFile, '-name', 'Cualquiera'], certs);
  const pageURL = (await tech.waitFor(/^url (\S+)$/m))[1];

  const { browser, page, problems } = await openPage(pageURL);
  try {
    const rows = page.locator('#device-list li');
    const online = rows.filter({ hasText: 'PC-Recepción' });
    const offline = rows.filter({ hasText: 'Portátil <b>Almacén</b>' });
    await online.waitFor();
    assert.equal(await rows.count(), 2);
    assert.equal(await online.getAttribute('data-code'), code);
    assert.match(await online.innerText(), /en línea/);
    assert.match(await offline.innerText(), /visto por última vez/);
    assert.equal(await offline.getByRole('button').count(), 0, 'no Conectar for a computer that is off');
    assert.equal(await page.locator('#device-list b').count(), 0, 'a name is text, not markup');

    // The filter, by name or by user, as the technician types.
    const filter = page.getByLabel('Buscar por equipo o usuario');
    const user = (await online.locator('.who span').first().innerText()).replace(/^usuario /, '');
    for (const [typed, shown] of [['recep', ['PC-Recepción']], ['ALMAC', ['Portátil <b>Almacén</b>']],
      [user, ['PC-Recepción', 'Portátil <b>Almacén</b>']], ['ningún-equipo', []]]) {
      await filter.fill(typed);
      assert.deepEqual((await rows.locator('strong').allInnerTexts()).sort(), shown.sort(), `filter "${typed}"`);
    }
    if (!user) throw new Error('the list shows no user');
    await filter.fill('');

    await online.getByRole('button', { name: 'Conectar con PC-Recepción' }).click();
    await agent.waitFor(/«Técnica Ruiz» se conecta a este equipo \(acceso desatendido\)/);
    const agentCode = (await agent.waitFor(/Código de verificación de la conexión cifrada: +(\d{3} \d{3})/))[1];
    await page.locator('#verification', { hasText: agentCode }).waitFor();
    await page.getByRole('button', { name: 'Terminar sesión' }).click();
    await page.getByText('Ha terminado la sesión.').waitFor();
  } finally {
    await browser.close();
  }
  assert.deepEqual(problems, [], 'the browser console stayed clean');
}

// Joins from the page with the code the agent shows after its output's offset from; the person
// lets the technician see only and grants no return.
async function joinViewing(page, agent, from = 0) {
  const typed = (await agent.waitFor(/Código de asistencia: *([0-9][0-9 ]*[0-9])/, { from }))[1];
  await page.getByLabel('Código de asistencia').fill(typed);
  await page.getByRole('button', { name: 'Conectar' }).click();
  await agent.waitFor(/\[c\/v\/N\]: /, { from });
  agent.stdin.write('v\n');
  await agent.waitFor(/\[s\/N\]: /, { from });
  agent.stdin.write('n\n');
}

// A still X desktop: the root painted one colour before the agent starts and never drawn on
// again. The page shows it, in the first session and in a second one of the same agent.
// A private Xvfb of w × h, prepare(display) run on it, then qd-server, qd-agent sharing that
// display and qd-tech web (the agent's environment and qd-tech's options extended by more): the
// folder, the display, the agent and the page's address.
async function x11Programs(prefix, w, h, prepare = () => {}, more = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  // -noreset, as a desktop session's server runs: without it the server resets to a black root
  // when its last client (xsetroot) leaves, and the agent rightly shows black.
  const xvfb = run('Xvfb', ['-displayfd', '1', '-screen', '0', `${w}x${h}x24`, '-nolisten', 'tcp', '-noreset']);
  const display = ':' + (await xvfb.waitFor(/^(\d+)\n/m, { ms: 20000 }))[1];
  prepare(display);
  const server = run(env('QD_SERVER_BIN'), ['-listen', '127.0.0.1:0', '-udp', '127.0.0.1:0', '-data', path.join(dir, 'data')]);
  const url = (await server.waitFor(/(wss:\/\/127\.0\.0\.1:\d+\/ws)\n/, { stream: 'err' }))[1];
  const certs = { SSL_CERT_FILE: path.join(dir, 'data', 'ca.pem') };
  const agent = run(env('QD_AGENT_BIN'), ['-server', url, '-name', 'PC-X11'],
    { ...certs, DISPLAY: display, ...(more.agentEnv ? more.agentEnv(dir) : {}) });
  const tech = run(env('QD_TECH_BIN'), ['web', '-server', url, '-name', 'Técnica Ruiz', ...(more.techArgs ? more.techArgs(dir) : [])], certs);
  const pageURL = (await tech.waitFor(/^url (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/)$/m))[1];
  return { dir, display, agent, pageURL };
}

async function still() {
  const { agent, pageURL } = await x11Programs('qd-web-still-', W, H, (display) => {
    const root = spawnSync('xsetroot', ['-display', display, '-solid', '#3070c0']);
    assert.equal(root.status, 0, String(root.stderr));
  });
  const { browser, page, problems } = await openPage(pageURL);
  try {
    const blue = new Array(W * H * 4).fill(0).map((_, i) => [0x30, 0x70, 0xc0, 255][i % 4]);
    let at = 0;
    for (let round = 1; round <= 2; round++) {
      await joinViewing(page, agent, at);
      await agent.waitFor(/captura: x11-shm/, { from: at });
      // The canvas takes the desktop's colour, with nothing drawn on the screen meanwhile.
      await page.waitForFunction(([w, h]) => {
        const src = document.getElementById('screen');
        if (src.width !== w || src.height !== h) return false;
        const g = document.createElement('canvas');
        g.width = w;
        g.height = h;
        const c = g.getContext('2d');
        c.drawImage(src, 0, 0);
        const d = c.getImageData(0, 0, w, h).data;
        for (let i = 0; i < d.length; i += 4 * 97) {
          if (Math.abs(d[i] - 0x30) > 12 || Math.abs(d[i + 1] - 0x70) > 12 || Math.abs(d[i + 2] - 0xc0) > 12) return false;
        }
        return true;
      }, [W, H], { timeout: 20000 });
      const shot = await canvasPixels(page);
      assert.ok(compare(shot.data, blue).mean < 6, `round ${round}: the still desktop's colour`);
      at = agent.out.length;
      await page.getByRole('button', { name: 'Terminar sesión' }).click();
      await page.getByText('Ha terminado la sesión.').waitFor();
      await agent.waitFor(/Si necesita otra asistencia/, { from: at });
      if (round === 1) await page.getByRole('button', { name: /Nueva/ }).click();
    }
  } finally {
    await browser.close();
  }
  assert.deepEqual(problems, [], 'the browser console stayed clean');
}

// The canvas's cursor once it is an image other than the one before: its CSS, the image's size,
// the hotspot, and the scale the picture is shown at.
async function canvasCursor(page, before) {
  await page.waitForFunction((b) => {
    const c = getComputedStyle(document.getElementById('screen')).cursor;
    return c.startsWith('url("data:image/png;base64,') && c !== b;
  }, before, { timeout: 20000 });
  return page.evaluate(async () => {
    const canvas = document.getElementById('screen');
    const css = getComputedStyle(canvas).cursor;
    const m = css.match(/^url\("(data:image\/png;base64,[^"]+)"\) (\d+) (\d+), crosshair$/);
    if (!m) return { css };
    const img = new Image();
    img.src = m[1];
    await img.decode();
    return { css, w: img.naturalWidth, h: img.naturalHeight, hx: +m[2], hy: +m[3],
      scale: canvas.getBoundingClientRect().width / canvas.width };
  });
}

async function pointer() {
  // A small screen, so that the page shows it enlarged.
  const PW = 320, PH = 180;
  const { display, agent, pageURL } = await x11Programs('qd-web-pointer-', PW, PH);
  // The client that changes the root window's cursor, connected for the whole test.
  const xcursor = run(env('QD_X_CURSOR_BIN'), [display]);
  const setCursor = async (glyph) => {
    const from = xcursor.out.length;
    xcursor.stdin.write(`${glyph}\n`);
    await xcursor.waitFor(new RegExp(`^ok ${glyph}$`, 'm'), { from });
  };
  const { browser, page, problems } = await openPage(pageURL);
  try {
    await joinViewing(page, agent);
    await agent.waitFor(/captura: x11-shm/);
    await page.waitForFunction(([w, h]) => {
      const c = document.getElementById('screen');
      return c.width === w && c.height === h;
    }, [PW, PH], { timeout: 20000 });

    // The root window's own cursor first, then each one the client gives it.
    let before = (await canvasCursor(page, '')).css;
    // Glyphs of the cursor font: a text beam, a watch, the beam again (sent by reference).
    for (const [name, glyph] of [['xterm', 152], ['watch', 150], ['xterm', 152]]) {
      await setCursor(glyph);
      const cur = await canvasCursor(page, before);
      assert.ok(cur.w, `${name}: the cursor is a PNG with its hotspot: ${cur.css.slice(0, 80)}…`);
      assert.ok(cur.scale > 1.2, `the picture is shown enlarged (${cur.scale})`);
      // X's font cursors are 16 pixels at most a side before scaling.
      assert.ok(Math.max(cur.w, cur.h) > 16 && cur.w <= Math.ceil(16 * cur.scale) && cur.h <= Math.ceil(16 * cur.scale),
        `${name}: the image scaled with the picture (${cur.w}x${cur.h} at ${cur.scale})`);
      assert.ok(cur.hx < cur.w && cur.hy < cur.h, `${name}: the hotspot inside the image`);
      before = cur.css;
    }
  } finally {
    await browser.close();
  }
  assert.deepEqual(problems, [], 'the browser console stayed clean');
}

// Files both ways from the page: a file chosen in the file input lands whole in the person's
// "Asistencia recibida" folder once accepted; a refused one shows as refused and leaves nothing
// behind; a file picked in the remote folders (after the person allowed the listing) or asked
// for by its path is offered by the page as a one-time download, and a request can be cancelled
// from the page.
async function files() {
  const sha = (b) => require('node:crypto').createHash('sha256').update(b).digest('hex');
  const { dir, agent, pageURL } = await x11Programs('qd-web-files-', 320, 240, () => {}, {
    agentEnv: (d) => ({ HOME: path.join(d, 'home'), XDG_CONFIG_HOME: path.join(d, 'home', '.config') }),
    techArgs: (d) => ['-files', path.join(d, 'tech')],
  });
  const received = path.join(dir, 'home', 'Downloads', 'Asistencia recibida');
  const techDir = path.join(dir, 'tech');
  fs.mkdirSync(techDir);
  // Bigger than several of the page's pieces and than many of the link's chunks.
  const sent = require('node:crypto').randomBytes(1300 * 1000 + 17);
  const kept = require('node:crypto').randomBytes(700 * 1000 + 3);
  const keptPath = path.join(dir, 'registro del día.log');
  fs.writeFileSync(keptPath, kept);

  const { browser, page, problems } = await openPage(pageURL);
  try {
    await joinViewing(page, agent);
    await page.locator('#session').waitFor();
    const status = page.locator('#file-status');

    // Sent and accepted: the same bytes under the offered name.
    let at = agent.out.length;
    await page.setInputFiles('#file-input', { name: 'informe.pdf', mimeType: 'application/pdf', buffer: sent });
    await agent.waitFor(/El técnico quiere enviarle «informe\.pdf» \([0-9,]+ [kM]B\)\. ¿Aceptar\? \[s\/N\]/, { from: at });
    agent.stdin.write('s\n');
    await page.locator('#file-status', { hasText: '«informe.pdf» entregado' }).waitFor();
    assert.equal(sha(fs.readFileSync(path.join(received, 'informe.pdf'))), sha(sent));

    // Refused: the page says so; nothing lands, and no copy stays on the technician's side.
    at = agent.out.length;
    await page.setInputFiles('#file-input', { name: 'otro.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('no') });
    await agent.waitFor(/«otro\.bin» .*¿Aceptar\? \[s\/N\]/, { from: at });
    agent.stdin.write('n\n');
    await page.locator('#file-status', { hasText: 'La persona rechazó «otro.bin».' }).waitFor();
    assert.deepEqual(fs.readdirSync(received), ['informe.pdf']);
    assert.deepEqual(fs.readdirSync(techDir), []);

    // Picked in the remote folders: the person allows the listing once; the home folder is
    // entered, then a folder in it, and a click on a file asks for it. Names are text, not HTML.
    const picked = require('node:crypto').randomBytes(200 * 1000 + 1);
    fs.mkdirSync(path.join(dir, 'home', 'Documentos'));
    fs.writeFileSync(path.join(dir, 'home', 'Documentos', '<b>nota<b>.txt'), picked);
    at = agent.out.length;
    await page.getByRole('button', { name: 'Pedir archivo' }).click();
    await agent.waitFor(/El técnico quiere ver la lista de sus carpetas para elegir un archivo\. ¿Permitir\? \[s\/N\]/, { from: at });
    agent.stdin.write('s\n');
    const picker = page.locator('#picker');
    await picker.getByRole('button', { name: path.join(dir, 'home'), exact: true }).click();
    await picker.getByRole('button', { name: 'Documentos', exact: true }).click();
    await page.locator('#picker-path', { hasText: path.join(dir, 'home', 'Documentos') }).waitFor();
    assert.ok(await picker.getByText('200 kB').isVisible(), 'the file shows with its size');
    at = agent.out.length;
    await picker.getByRole('button', { name: '<b>nota<b>.txt', exact: true }).click();
    await agent.waitFor(/El técnico pide el archivo «.*<b>nota<b>\.txt»\. ¿Enviarlo\? \[s\/N\]/, { from: at });
    agent.stdin.write('s\n');
    {
      const link = page.locator('#file-link');
      await link.waitFor();
      const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
      assert.equal(sha(fs.readFileSync(await download.path())), sha(picked));
    }
    assert.ok(await picker.isHidden(), 'the picker closes once a file is picked');

    // Fetched by a typed path: the person agrees, the page offers the file, and its address
    // serves it once. The picker opens where it was left, without asking the person again.
    at = agent.out.length;
    await page.getByRole('button', { name: 'Pedir archivo' }).click();
    await page.locator('#picker-path', { hasText: 'Documentos' }).waitFor();
    await page.getByLabel('Pedir archivo (ruta en el equipo remoto)').fill(keptPath);
    await page.getByRole('button', { name: 'Pedir esta ruta' }).click();
    await agent.waitFor(/El técnico pide el archivo «.*registro del día\.log»\. ¿Enviarlo\? \[s\/N\]/, { from: at });
    agent.stdin.write('s\n');
    const link = page.locator('#file-link');
    await link.waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    assert.equal(download.suggestedFilename(), 'registro del día.log');
    assert.equal(sha(fs.readFileSync(await download.path())), sha(kept));
    const again = await page.request.get(await link.getAttribute('href').then((h) => new URL(h, pageURL).href));
    assert.equal(again.status(), 404, 'a download address serves once');

    // Asked for again and cancelled by the technician while the person is being asked.
    at = agent.out.length;
    await page.getByRole('button', { name: 'Pedir archivo' }).click();
    await page.getByRole('button', { name: 'Pedir esta ruta' }).click();
    await agent.waitFor(/¿Enviarlo\? \[s\/N\]/, { from: at });
    await page.getByRole('button', { name: 'Cancelar' }).click();
    await page.locator('#file-status', { hasText: 'Transferencia cancelada.' }).waitFor();
    assert.ok(await page.locator('#file-progress').isHidden());
    assert.equal((agent.out.match(/lista de sus carpetas/g) || []).length, 1, 'asked once per session');
  } finally {
    await browser.close();
  }
  assert.deepEqual(problems, [], 'the browser console stayed clean');
}

const scenarios = { unattended, still, devices, pointer, files };
(scenarios[process.argv[2]] || main)().then(() => {
  console.log(`web e2e${process.argv[2] ? ` (${process.argv[2]})` : ""}: passed`);
}, (e) => {
  console.error(e.stack || String(e));
  process.exitCode = 1;
}).finally(stopAll);
