// Programs started by the browser tests and measuring tools: output collected, waits on a
// pattern of it (no polling), and every one stopped on the way out.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');

const started = [];

// A program with its output collected; waitFor resolves on a pattern, without polling.
function run(bin, args, extraEnv = {}) {
  const p = spawn(bin, args, { env: { ...process.env, ...extraEnv }, stdio: ['pipe', 'pipe', 'pipe'] });
  started.push(p);
  p.out = '';
  p.err = '';
  p.waiters = [];
  const check = () => {
    p.waiters = p.waiters.filter((w) => {
      const m = (w.stream === 'err' ? p.err : p.out).slice(w.from).match(w.re);
      if (m) w.resolve(m);
      return !m;
    });
  };
  p.stdout.on('data', (d) => { p.out += d; check(); });
  p.stderr.on('data', (d) => { p.err += d; check(); });
  p.on('exit', (code) => {
    for (const w of p.waiters) w.reject(new Error(`${path.basename(bin)} ended (${code}) before ${w.re}\n${p.out}\n${p.err}`));
    p.waiters = [];
  });
  p.waitFor = (re, { stream = 'out', from = 0, ms = 30000 } = {}) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no ${re} from ${path.basename(bin)} in ${ms} ms\n--- out\n${p.out}\n--- err\n${p.err}`)), ms);
    p.waiters.push({ re, stream, from, resolve: (m) => { clearTimeout(t); resolve(m); }, reject });
    check();
  });
  return p;
}

function stopAll() {
  for (const p of started.reverse()) if (p.exitCode === null) p.kill('SIGTERM');
}

module.exports = { run, stopAll };
