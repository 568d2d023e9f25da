// An echo server built on the "ws" package, driven by text commands from the client under test.
// Prints "listening PORT ready" once it accepts connections, and one line per close and pong.
'use strict';
const { WebSocketServer } = require('ws');

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws' });
wss.on('listening', () => {
  process.stdout.write(`listening ${wss.address().port} ready\n`);
});
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? '' : data.toString();
    if (!text.startsWith('cmd:')) {
      ws.send(data, { binary: isBinary });
      return;
    }
    const [, cmd, a, ...rest] = text.split(':');
    const b = rest.join(':');
    if (cmd === 'close') {
      ws.close(Number(a), b);
    } else if (cmd === 'fragments') {
      // b split into a fragments of a text message.
      const n = Number(a);
      const size = Math.ceil(b.length / n);
      for (let i = 0; i < n; i++) {
        ws.send(b.slice(i * size, (i + 1) * size), { binary: false, fin: i === n - 1 });
      }
    } else if (cmd === 'big') {
      ws.send(Buffer.alloc(Number(a), 0x61), { binary: true });
    } else if (cmd === 'ping') {
      ws.ping(a);
    }
  });
  ws.on('pong', (data) => process.stdout.write(`pong ${data.toString()}\n`));
  ws.on('close', (code, reason) => process.stdout.write(`closed ${code} ${reason.toString()}\n`));
  ws.on('error', (err) => process.stdout.write(`error ${err.message}\n`));
});
