// The browser server's stand-in for the tunnel benchmark: a Node ws server that sends every
// message back as it came (binary as binary, text as text).
// Usage: node eco.js        Prints "porta N" once listening.

const { WebSocketServer } = require('ws');

const servidor = new WebSocketServer({ port: 0, host: '127.0.0.1', perMessageDeflate: false });
servidor.on('listening', () => console.log(`porta ${servidor.address().port}`));
servidor.on('connection', (s) => {
  s.on('message', (dados, binaria) => s.send(dados, { binary: binaria }));
  s.on('error', () => {});
});
