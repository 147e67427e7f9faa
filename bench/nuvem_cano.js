// The cloud's side of a browser tunnel, from a process of its own: a WebSocket server standing
// in for the gateway's tunnel route, and a client of the same library for the direct ceiling.
// Both ends run the same measures: 64 KiB binary messages kept 32 in flight, then small text
// round trips one at a time. The ws library comes from the Playwright runtime's bundle.
//
// Usage: node nuvem_cano.js <playwright-core dir> <echo ws url> <messages> <round trips>
// Prints "porta N" once listening, then one JSON line of figures.

const [, , pacote, urlEco, mensagensTxt, idasTxt] = process.argv;
const { ws: WebSocket, wsServer: WebSocketServer } = require(`${pacote}/lib/utilsBundle.js`);
const mensagens = Number(mensagensTxt);
const idas = Number(idasTxt);
const kProfundidade = 32;
const carga = Buffer.alloc(64 * 1024, 0x7a);
const pequena = JSON.stringify({ id: 17, method: 'Runtime.evaluate', params: {} });

function vazao(s, n) {
  return new Promise((resolve, reject) => {
    let enviadas = 0;
    let recebidas = 0;
    const t0 = process.hrtime.bigint();
    const enviar = () => {
      while (enviadas < n && enviadas - recebidas < kProfundidade) {
        s.send(carga, { binary: true });
        enviadas++;
      }
    };
    s.on('message', function aoReceber(dados) {
      if (dados.length !== carga.length) return reject(new Error('eco de tamanho errado'));
      if (++recebidas === n) {
        s.off('message', aoReceber);
        const seg = Number(process.hrtime.bigint() - t0) / 1e9;
        return resolve((n * carga.length) / seg);
      }
      enviar();
    });
    enviar();
  });
}

function idasEVoltas(s, n) {
  return new Promise((resolve) => {
    const us = [];
    let t0;
    const uma = () => {
      t0 = process.hrtime.bigint();
      s.send(pequena);
    };
    s.on('message', function aoReceber() {
      us.push(Number(process.hrtime.bigint() - t0) / 1e3);
      if (us.length === n) {
        s.off('message', aoReceber);
        return resolve(us.sort((a, b) => a - b));
      }
      uma();
    });
    uma();
  });
}

async function medir(s) {
  await vazao(s, 100);  // warm-up
  await idasEVoltas(s, 200);
  const v = await vazao(s, mensagens);
  const lat = await idasEVoltas(s, idas);
  return { vazao: v, mediana: lat[Math.floor(lat.length / 2)], p99: lat[Math.floor(lat.length * 0.99)] };
}

const servidor = new WebSocketServer({ port: 0, host: '127.0.0.1', perMessageDeflate: false });
servidor.on('listening', () => console.log(`porta ${servidor.address().port}`));
servidor.on('connection', async (tunel) => {
  const viaTunel = await medir(tunel);
  const direto = new WebSocket(urlEco, { perMessageDeflate: false });
  direto.on('open', async () => {
    const viaDireto = await medir(direto);
    console.log(JSON.stringify({ direto: viaDireto, tunel: viaTunel }));
    direto.close();
    tunel.close();
    servidor.close();
    process.exit(0);
  });
});
