// The agent's WhatsApp client: one linked device, driven by JSON lines on standard input, answered
// (and reported on) by JSON lines on standard output. Standard error carries diagnostics only.
//
//   cliente --store DIR [--servidor ws://HOST:PORT]
//
// Requests {"id", "op", ...} may be answered out of order; events without an id report the state
// ("estado", at start and on every change) and the QR stream ("qr", "qrFechado").
import fs from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';

import makeWASocket, {
  DisconnectReason,
  generateWAMessageFromContent,
  prepareWAMessageMedia,
  useMultiFileAuthState,
} from '@whiskeysockets/baileys';

// Only protocol lines go to standard output; a stray console.log must not corrupt it.
for (const nome of ['log', 'info', 'debug']) {
  console[nome] = (...a) => process.stderr.write(a.map(String).join(' ') + '\n');
}
process.umask(0o077);

function argumento(nome) {
  const i = process.argv.indexOf(nome);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

const dirStore = argumento('--store');
const servidor = argumento('--servidor');
if (!dirStore) {
  process.stderr.write('uso: cliente --store DIR [--servidor URL]\n');
  process.exit(2);
}

// The library's logger interface, writing warnings and errors to standard error on one line.
function registrador() {
  const niveis = { trace: 10, debug: 20, info: 30, warn: 40, error: 50, fatal: 60 };
  const l = { level: 'warn', child: () => l };
  for (const [nome, valor] of Object.entries(niveis)) {
    l[nome] = (obj, msg) => {
      if (valor < niveis.warn) return;
      const texto = typeof obj === 'string' ? obj : [msg, obj?.err?.message ?? obj?.error?.message].filter(Boolean).join(': ');
      process.stderr.write(`${nome}: ${texto}\n`);
    };
  }
  return l;
}
const logger = registrador();

function escrever(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// ---- state ----------------------------------------------------------------------------------
let auth = null; // { state, saveCreds }
let sock = null;
let aberto = false; // logged in and connected
let conectado = false; // the socket reached the server (an unpaired one is waiting for a code)
let ultimoEstado = '';
let qrAtivo = false;
let qrContagem = 0;
let esperas = []; // conectar requests waiting for the socket: { ok, erro }
let parando = false;

function jidProprio() {
  const c = auth?.state?.creds;
  return c?.me?.id && c?.account ? c.me.id : null;
}

function estado() {
  return { logado: aberto, conectado, jid: jidProprio(), nome: auth?.state?.creds?.me?.name ?? '' };
}

function publicarEstado() {
  const e = estado();
  const texto = JSON.stringify(e);
  if (texto === ultimoEstado) return;
  ultimoEstado = texto;
  escrever({ evento: 'estado', ...e });
}

function itemQr(event, code = '', validadeMs = 0) {
  if (!qrAtivo) return;
  escrever({ evento: 'qr', event, code, validadeMs });
}

function fecharQr() {
  if (!qrAtivo) return;
  qrAtivo = false;
  escrever({ evento: 'qrFechado' });
}

function resolverEsperas(erro) {
  const e = esperas;
  esperas = [];
  for (const w of e) (erro ? w.erro(erro) : w.ok());
}

function textoDoErro(err) {
  if (!err) return 'conexao encerrada';
  const causa = err.data?.message ?? err.cause?.message ?? err.data?.code ?? '';
  const texto = err.message || String(err);
  return causa && !texto.includes(causa) ? `${texto}: ${causa}` : texto;
}

async function carregarAuth() {
  await fs.mkdir(dirStore, { recursive: true, mode: 0o700 });
  auth = await useMultiFileAuthState(dirStore);
}

async function apagarStore() {
  for (const nome of await fs.readdir(dirStore).catch(() => [])) {
    await fs.rm(path.join(dirStore, nome), { recursive: true, force: true });
  }
  await carregarAuth();
}

function criarSocket() {
  const opcoes = {
    auth: auth.state,
    logger,
    browser: ['Linux', 'Chrome', '22.04'], // shown as "Chrome (Linux)" on the phone
    markOnlineOnConnect: false,
    syncFullHistory: false,
    connectTimeoutMs: 20000,
  };
  if (servidor) opcoes.waWebSocketUrl = servidor;
  const s = makeWASocket(opcoes);
  sock = s;
  s.ev.on('creds.update', auth.saveCreds);
  s.ev.on('connection.update', (u) => {
    if (s !== sock) return;
    const { connection, lastDisconnect, qr } = u;
    if (qr) {
      conectado = true;
      qrContagem += 1;
      itemQr('code', qr, qrContagem === 1 ? 60000 : 20000);
      resolverEsperas();
    }
    if (connection === 'open') {
      aberto = true;
      conectado = true;
      if (qrAtivo) {
        itemQr('success');
        fecharQr();
      }
      resolverEsperas();
    }
    if (connection === 'close') {
      aberto = false;
      conectado = false;
      sock = null;
      const codigo = lastDisconnect?.error?.output?.statusCode;
      const texto = textoDoErro(lastDisconnect?.error);
      resolverEsperas(texto);
      if (codigo === DisconnectReason.restartRequired) {
        // The server asks for a fresh connection right after pairing.
        criarSocket();
      } else if (codigo === DisconnectReason.loggedOut) {
        if (qrAtivo) itemQr('err-logged-out');
        fecharQr();
        apagarStore().then(publicarEstado);
      } else {
        if (qrAtivo) itemQr(codigo === DisconnectReason.timedOut ? 'timeout' : 'err-' + (codigo ?? 'desconectado'));
        fecharQr();
        if (jidProprio() && !parando) setTimeout(() => { if (!sock && !parando) criarSocket(); }, 5000);
      }
    }
    publicarEstado();
  });
  return s;
}

function conectar() {
  return new Promise((ok, erro) => {
    // Already reaching the server (an unpaired socket waits for its code there): nothing to wait for.
    if (aberto || (sock && conectado)) return ok();
    esperas.push({ ok, erro: (t) => erro(new Error(t)) });
    if (!sock) {
      qrContagem = 0;
      criarSocket();
    }
  });
}

function exigirSocket() {
  if (!sock || !conectado) throw new Error('whatsapp nao conectado');
  return sock;
}

function b64(v) {
  if (v == null) return '';
  return Buffer.from(v).toString('base64');
}

const tiposUpload = { imagem: 'image', video: 'video', audio: 'audio', documento: 'document' };

function conteudoDaMensagem(m) {
  const midia = (x) => ({
    url: x.url,
    directPath: x.directPath,
    mediaKey: Buffer.from(x.mediaKey ?? '', 'base64'),
    fileEncSha256: Buffer.from(x.fileEncSha256 ?? '', 'base64'),
    fileSha256: Buffer.from(x.fileSha256 ?? '', 'base64'),
    fileLength: Number(x.fileLength ?? 0),
    mediaKeyTimestamp: Math.floor(Date.now() / 1000),
  });
  switch (m?.tipo) {
    case 'texto':
      return { conversation: String(m.texto ?? '') };
    case 'imagem':
      return { imageMessage: { ...midia(m.midia ?? {}), caption: m.legenda ?? '', mimetype: m.mime } };
    case 'video':
      return { videoMessage: { ...midia(m.midia ?? {}), caption: m.legenda ?? '', mimetype: m.mime } };
    case 'voz':
      return { audioMessage: { ...midia(m.midia ?? {}), mimetype: m.mime, ptt: true } };
    case 'documento':
      return {
        documentMessage: {
          ...midia(m.midia ?? {}),
          caption: m.legenda ?? '',
          mimetype: m.mime,
          fileName: m.nomeArquivo ?? 'documento',
        },
      };
    default:
      throw new Error(`tipo de mensagem desconhecido: ${m?.tipo}`);
  }
}

const operacoes = {
  async estado() {
    return estado();
  },
  async conectar() {
    await conectar();
    return {};
  },
  async qr() {
    qrAtivo = true;
    return {};
  },
  async qrCancelar() {
    fecharQr();
    return {};
  },
  async parearTelefone(p) {
    const s = exigirSocket();
    const digitos = String(p.telefone ?? '').replace(/[^0-9]/g, '');
    return { codigo: await s.requestPairingCode(digitos) };
  },
  async logout() {
    if (sock) await sock.logout();
    await apagarStore();
    return {};
  },
  async desconectar() {
    const s = sock;
    sock = null;
    aberto = false;
    conectado = false;
    if (s) s.end(undefined);
    resolverEsperas('desconectado');
    return {};
  },
  async noWhatsApp(p) {
    const s = exigirSocket();
    const numeros = Array.isArray(p.numeros) ? p.numeros.map(String) : [];
    if (numeros.length === 0) return { resultados: [] };
    const res = (await s.onWhatsApp(...numeros)) ?? [];
    const digitos = (t) => String(t).split('@')[0].split(':')[0].replace(/[^0-9]/g, '');
    return {
      resultados: res.map((r, i) => ({
        consulta: numeros.find((n) => digitos(n) === digitos(r.jid)) ?? numeros[i] ?? '',
        jid: r.jid,
        existe: !!r.exists,
      })),
    };
  },
  async upload(p) {
    const s = exigirSocket();
    const tipo = tiposUpload[p.tipo];
    if (!tipo) throw new Error(`tipo de upload desconhecido: ${p.tipo}`);
    // Thumbnails and durations are left out: the bytes go as they came.
    const msg = await prepareWAMessageMedia(
      { [tipo]: { url: p.arquivo }, jpegThumbnail: '', seconds: 0 },
      { upload: s.waUploadToServer, logger },
    );
    const m = msg[`${tipo}Message`];
    return {
      url: m.url,
      directPath: m.directPath,
      mediaKey: b64(m.mediaKey),
      fileEncSha256: b64(m.fileEncSha256),
      fileSha256: b64(m.fileSha256),
      fileLength: Number(m.fileLength ?? 0),
    };
  },
  async enviar(p) {
    const s = exigirSocket();
    const msg = generateWAMessageFromContent(p.jid, conteudoDaMensagem(p.mensagem), { userJid: s.user?.id });
    await s.relayMessage(p.jid, msg.message, { messageId: msg.key.id });
    return { id: msg.key.id, timestamp: Number(msg.messageTimestamp) };
  },
  async presenca(p) {
    const s = exigirSocket();
    const tipo = p.estado === 'composing' && p.midia === 'audio' ? 'recording' : p.estado;
    await s.sendPresenceUpdate(tipo, p.jid);
    return {};
  },
  async fotoPerfil(p) {
    const s = exigirSocket();
    try {
      return { url: (await s.profilePictureUrl(p.jid, 'image')) ?? null };
    } catch {
      return { url: null };
    }
  },
};

async function tratar(linha) {
  let pedido;
  try {
    pedido = JSON.parse(linha);
  } catch {
    process.stderr.write('pedido ilegivel ignorado\n');
    return;
  }
  if (typeof pedido !== 'object' || pedido === null || !Number.isInteger(pedido.id)) return;
  const op = operacoes[pedido.op];
  if (!op) {
    escrever({ id: pedido.id, erro: `operacao desconhecida: ${pedido.op}` });
    return;
  }
  try {
    escrever({ id: pedido.id, ok: await op(pedido) });
  } catch (err) {
    escrever({ id: pedido.id, erro: textoDoErro(err) });
  }
}

function encerrar(status) {
  if (parando) return;
  parando = true;
  try {
    sock?.end(undefined);
  } catch {
    // leaving anyway
  }
  setTimeout(() => process.exit(status), 200).unref();
}
process.on('SIGTERM', () => encerrar(0));
process.on('SIGINT', () => encerrar(0));
process.on('unhandledRejection', (err) => process.stderr.write(`erro: ${textoDoErro(err)}\n`));

await carregarAuth();
publicarEstado(); // once at start
if (jidProprio()) criarSocket(); // a paired device goes back online by itself

const entrada = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
entrada.on('line', (l) => {
  if (l.trim()) tratar(l);
});
// The agent is gone: nothing left to serve.
entrada.on('close', () => encerrar(0));
