// Starts a Playwright browser server for the agent on the loopback interface and announces it.
// Contract with the agent: the first line of standard output is one JSON object
// {"ws": ..., "pid": ..., "playwrightVersion": ...}; nothing else ever goes to standard output;
// diagnostics go to standard error. The script ends, closing the browser, when the agent that
// started it goes away (its parent changes), on SIGTERM/SIGINT/SIGHUP, or when the browser dies.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const playwrightVersion = require('playwright-core/package.json').version;

const executablePath = process.env.ZELTO_CHROMIUM || '/usr/bin/chromium';
const ehRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const intervaloPai = 500;  // ms between checks that the agent is still our parent

// Keep standard output for the announcement only: anything a library prints goes to stderr.
console.log = console.info = console.debug = (...a) => console.error(...a);

function diag(msg) {
  process.stderr.write(`launch-server: ${msg}\n`);
}

// Playwright makes the browser profile under the temporary directory and removes it only on a
// clean close; the agent stops us with SIGKILL. So each run works inside a folder of its own,
// marked with our pid, and every start sweeps the folders of runs that are gone.
const prefixoTemp = 'zelto-runtime-';
function processoVivo(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}
function varrerTemporariosAntigos(base) {
  let nomes = [];
  try {
    nomes = fs.readdirSync(base);
  } catch {
    return;
  }
  for (const nome of nomes) {
    if (!nome.startsWith(prefixoTemp)) continue;
    const dir = path.join(base, nome);
    try {
      const pid = Number.parseInt(fs.readFileSync(path.join(dir, 'pid'), 'utf8'), 10);
      if (Number.isInteger(pid) && pid > 0 && !processoVivo(pid)) {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    } catch {
      // not ours, or another run is still setting it up
    }
  }
}
const baseTemp = os.tmpdir();
varrerTemporariosAntigos(baseTemp);
const dirTemp = fs.mkdtempSync(path.join(baseTemp, prefixoTemp));
fs.writeFileSync(path.join(dirTemp, 'pid'), String(process.pid));
process.env.TMPDIR = dirTemp;
process.on('exit', () => {
  try {
    fs.rmSync(dirTemp, { recursive: true, force: true });
  } catch {
    // best effort; the next start sweeps it
  }
});

const paiInicial = process.ppid;
let servidor = null;
let encerrando = false;

async function encerrar(motivo, status) {
  if (encerrando) return;
  encerrando = true;
  diag(`encerrando (${motivo})`);
  // A browser that does not close in time is killed by Playwright's exit handler.
  const limite = setTimeout(() => process.exit(status), 5000);
  limite.unref();
  try {
    if (servidor) await servidor.close();
  } catch (e) {
    diag(`erro ao fechar o navegador: ${e && e.message ? e.message : e}`);
  }
  process.exit(status);
}

for (const sinal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(sinal, () => encerrar(sinal, 0));
}

// The agent starts us with standard input from the null device, so its end says nothing; a
// changed parent id is the sign that the agent died (we were re-parented).
setInterval(() => {
  if (process.ppid !== paiInicial) encerrar('processo pai terminou', 0);
}, intervaloPai);

const args = [
  '--disable-background-networking',
  '--no-first-run',
  '--disable-component-update',
  '--disable-sync',
  '--disable-gpu',
  '--disable-quic',
];
if (ehRoot) args.unshift('--no-sandbox');

try {
  servidor = await chromium.launchServer({
    executablePath,
    headless: true,
    host: '127.0.0.1',
    port: 0,
    wsPath: '/' + randomBytes(24).toString('hex'),
    // Chromium's sandbox cannot run as root; for anyone else it stays on.
    chromiumSandbox: !ehRoot,
    args,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
} catch (e) {
  diag(`falha ao iniciar o navegador (${executablePath}): ${e && e.message ? e.message : e}`);
  process.exit(1);
}

servidor.on('close', () => encerrar('navegador fechou', encerrando ? 0 : 1));

const processo = servidor.process();
const anuncio = {
  ws: servidor.wsEndpoint(),
  pid: processo && processo.pid ? processo.pid : 0,
  playwrightVersion,
};
process.stdout.write(JSON.stringify(anuncio) + '\n');
diag(`no ar: pid=${anuncio.pid} playwright=${playwrightVersion}`);
