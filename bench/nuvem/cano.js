// The cloud's side of a browser tunnel: a Node ws server standing in for the gateway's tunnel
// route, and a client of the same library connected straight to the same echo server as the
// ceiling. Both ends run the same measures in alternating rounds (the order flips each round, so
// neither side always runs first): 64 KiB binary messages kept 32 in flight, then small text round
// trips one at a time.
//
// Usage: node cano.js <echo ws url> <messages> <round trips> <rounds>
// Prints "porta N" once listening, then one JSON line of figures once the tunnel has connected.

const { WebSocket, WebSocketServer } = require('ws');

// ws falls back to JavaScript masking without its native helper; the figures would not be the
// cloud's then.
if (!require('bufferutil').mask.toString().includes('[native code]')) {
  console.error('cano.js: bufferutil sem o modulo nativo');
  process.exit(1);
}

const [, , urlEco, mensagensTxt, idasTxt, rodadasTxt] = process.argv;
const mensagens = Number(mensagensTxt);
const idas = Number(idasTxt);
const rodadas = Number(rodadasTxt);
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

function idasEVoltas(s, n, us) {
  return new Promise((resolve) => {
    let feitas = 0;
    let t0;
    const uma = () => {
      t0 = process.hrtime.bigint();
      s.send(pequena);
    };
    s.on('message', function aoReceber() {
      us.push(Number(process.hrtime.bigint() - t0) / 1e3);
      if (++feitas === n) {
        s.off('message', aoReceber);
        return resolve();
      }
      uma();
    });
    uma();
  });
}

function percentil(us, p) {
  const o = [...us].sort((a, b) => a - b);
  return o[Math.min(o.length - 1, Math.floor(o.length * p))];
}

async function medir(direto, tunel) {
  const lados = { direto: { s: direto, vazoes: [], us: [] }, tunel: { s: tunel, vazoes: [], us: [] } };
  for (const l of Object.values(lados)) {  // warm-up
    await vazao(l.s, 200);
    await idasEVoltas(l.s, 500, []);
  }
  for (let r = 0; r < rodadas; r++) {
    const ordem = r % 2 === 0 ? ['direto', 'tunel'] : ['tunel', 'direto'];
    for (const nome of ordem) lados[nome].vazoes.push(await vazao(lados[nome].s, mensagens));
    for (const nome of ordem) await idasEVoltas(lados[nome].s, idas, lados[nome].us);
  }
  const resumo = (l) => ({
    vazoes: l.vazoes,
    mediana: percentil(l.us, 0.5),
    p99: percentil(l.us, 0.99),
  });
  return { direto: resumo(lados.direto), tunel: resumo(lados.tunel) };
}

const servidor = new WebSocketServer({ port: 0, host: '127.0.0.1', perMessageDeflate: false });
servidor.on('listening', () => console.log(`porta ${servidor.address().port}`));
servidor.on('connection', (tunel) => {
  const direto = new WebSocket(urlEco, { perMessageDeflate: false });
  direto.on('open', async () => {
    const figuras = await medir(direto, tunel);
    const cpu = process.cpuUsage();
    figuras.cpuUs = cpu.user + cpu.system;  // this process, both paths
    console.log(JSON.stringify(figuras));
    direto.close();
    tunel.close();
    servidor.close();
    process.exit(0);
  });
});
