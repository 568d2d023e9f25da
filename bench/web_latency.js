// The technician's page end to end: qd-server, qd-agent (synthetic picture) and qd-tech web as
// programs on loopback, the page in headless Chromium. After a warm-up it measures, in the
// browser, the delay from each frame's capture (the agent's clock, in the frame end) to the moment
// the page has drawn every tile of it on the canvas, and qd-tech's CPU time (user + system, from
// /proc) per frame the page drew.
// Usage: node bench/web_latency.js [-synthetic 1920x1080] [-fps 25] [-seconds 20]
// (the build's programs from build/default unless QD_BUILD names another build folder)
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const { chromium } = require(path.join(root, 'tests/tech/web/node_modules/playwright-core'));
const { run, stopAll } = require(path.join(root, 'tests/tech/web/procs'));

const opt = { synthetic: '1920x1080', fps: '25', seconds: '20' };
for (let i = 2; i + 1 < process.argv.length; i += 2) opt[process.argv[i].replace(/^-+/, '')] = process.argv[i + 1];
const build = process.env.QD_BUILD || path.join(root, 'build/default');
const bin = (p) => path.join(build, 'src', p);
const tick = Number(execSync('getconf CLK_TCK').toString());

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / tick;  // utime, stime
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-web-bench-'));
  const server = run(bin('server/qd-server'), ['-listen', '127.0.0.1:0', '-udp', '127.0.0.1:0', '-data', path.join(dir, 'data')]);
  const url = (await server.waitFor(/(wss:\/\/127\.0\.0\.1:\d+\/ws)\n/, { stream: 'err' }))[1];
  const certs = { SSL_CERT_FILE: path.join(dir, 'data', 'ca.pem') };
  const agent = run(bin('agent/qd-agent'), ['-server', url, '-synthetic', opt.synthetic, '-fps', opt.fps], certs);
  const code = (await agent.waitFor(/Código de asistencia: *([0-9][0-9 ]*[0-9])/))[1];
  const tech = run(bin('tech/qd-tech'), ['web', '-server', url], certs);
  const pageURL = (await tech.waitFor(/^url (\S+)$/m))[1];

  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--headless=new'] });
  try {
    const page = await (await browser.newContext({ viewport: { width: 1920, height: 1200 } })).newPage();
    await page.goto(pageURL);
    await page.getByLabel('Código de asistencia').fill(code);
    const at = agent.out.length;
    await page.getByRole('button', { name: 'Conectar' }).click();
    await agent.waitFor(/\[c\/v\/N\]: /, { from: at });
    agent.stdin.write('v\n');
    await agent.waitFor(/\[s\/N\]: /, { from: at });
    agent.stdin.write('n\n');
    await page.waitForFunction(() => window.qdDelays.length > 0, null, { timeout: 60000 });
    await page.waitForTimeout(3000);  // warm-up: the measuring window starts here

    await page.evaluate(() => { window.qdDelays.length = 0; window.qdFrames = 0; });
    const cpu0 = cpuSeconds(tech.pid), t0 = Date.now();
    await page.waitForTimeout(Number(opt.seconds) * 1000);
    const got = await page.evaluate(() => ({ delays: window.qdDelays.slice(), frames: window.qdFrames }));
    const cpu = cpuSeconds(tech.pid) - cpu0, secs = (Date.now() - t0) / 1000;

    const d = got.delays.sort((a, b) => a - b);
    console.log(`picture ${opt.synthetic} at ${opt.fps} fps for ${secs.toFixed(1)} s (load average ${os.loadavg()[0].toFixed(1)})`);
    console.log(`frames drawn by the page: ${got.frames} (${(got.frames / secs).toFixed(1)}/s), complete: ${d.length}`);
    if (d.length) console.log(`delay capture -> canvas: median ${pct(d, 50).toFixed(1)} ms, p95 ${pct(d, 95).toFixed(1)} ms`);
    console.log(`qd-tech CPU: ${((100 * cpu) / secs).toFixed(2)} % of one core, ${((1000 * cpu) / Math.max(1, got.frames)).toFixed(3)} ms per frame`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e.stack || String(e)); process.exitCode = 1; }).finally(stopAll);
