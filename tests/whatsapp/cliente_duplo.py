#!/usr/bin/python3
"""A scripted double of the WhatsApp client process: JSON lines on stdin/stdout.

The script (--roteiro FILE, JSON) is read again for every request, so a test may rewrite it:
  "estado":    the state reported at start and after every change
  "respostas": op -> {"ok": {...}} | {"erro": text} | {"atrasoMs": n, ...} | {"morrer": true}
               | {"ignorar": true}; ops without an entry get a sensible default
  "qr":        the items sent as "qr" events after the "qr" request, each with an optional
               "atrasoMs" before it; then "qrFechado" when "fecharQr" is true
  "conectarLiga": a successful "conectar" marks the client connected
Every request is appended to --registro FILE as one JSON line (an "upload" also records the
size and mode of its file at that moment).
"""
import json
import os
import sys
import threading
import time

args = sys.argv[1:]
roteiro_path = args[args.index("--roteiro") + 1]
registro_path = args[args.index("--registro") + 1]

saida = threading.Lock()
estado_lock = threading.Lock()


def roteiro():
    with open(roteiro_path) as f:
        return json.load(f)


def escrever(obj):
    with saida:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def registrar(obj):
    with open(registro_path, "a") as f:
        f.write(json.dumps(obj) + "\n")


inicial = roteiro()
estado = dict({"logado": False, "conectado": False, "jid": None, "nome": ""}, **inicial.get("estado", {}))
qr_ativo = {"n": 0}


def publicar_estado():
    with estado_lock:
        e = dict(estado)
    escrever(dict({"evento": "estado"}, **e))


def fluxo_qr(geracao, itens, fechar):
    for item in itens:
        time.sleep(item.get("atrasoMs", 0) / 1000.0)
        if qr_ativo["n"] != geracao:
            return
        escrever({"evento": "qr", "event": item["event"], "code": item.get("code", ""),
                  "validadeMs": item.get("validadeMs", 0)})
    if fechar and qr_ativo["n"] == geracao:
        qr_ativo["n"] += 1
        escrever({"evento": "qrFechado"})


def padrao(op, pedido):
    if op == "estado":
        with estado_lock:
            return {"ok": dict(estado)}
    if op == "parearTelefone":
        return {"ok": {"codigo": "ABCD-1234"}}
    if op == "noWhatsApp":
        res = [{"consulta": n, "jid": "".join(c for c in n if c.isdigit()) + "@s.whatsapp.net",
                "existe": True} for n in pedido.get("numeros", [])]
        return {"ok": {"resultados": res}}
    if op == "upload":
        return {"ok": {"url": "https://mmg.exemplo/x", "directPath": "/x", "mediaKey": "AAAA",
                       "fileEncSha256": "BBBB", "fileSha256": "CCCC", "fileLength": 3}}
    if op == "enviar":
        return {"ok": {"id": "3EB0ID", "timestamp": 1700000000}}
    if op == "fotoPerfil":
        return {"ok": {"url": None}}
    return {"ok": {}}


def tratar(pedido):
    op = pedido.get("op")
    reg = dict(pedido)
    if op == "upload":
        try:
            st = os.stat(pedido["arquivo"])
            reg["tamanho"] = st.st_size
            reg["modo"] = oct(st.st_mode & 0o777)
        except OSError as e:
            reg["falhaArquivo"] = str(e)
    registrar(reg)
    r = roteiro()
    resp = r.get("respostas", {}).get(op) or padrao(op, pedido)
    if resp.get("atrasoMs"):
        time.sleep(resp["atrasoMs"] / 1000.0)
    if resp.get("morrer"):
        os._exit(3)
    if resp.get("ignorar"):
        return
    if "erro" in resp:
        escrever({"id": pedido["id"], "erro": resp["erro"]})
        return
    if "ok" not in resp:
        resp = padrao(op, pedido)
    if op == "qr":
        qr_ativo["n"] += 1
        threading.Thread(target=fluxo_qr, args=(qr_ativo["n"], r.get("qr", []), r.get("fecharQr", False)),
                         daemon=True).start()
    elif op == "qrCancelar":
        if qr_ativo["n"] >= 0:
            qr_ativo["n"] += 1
            escrever({"evento": "qrFechado"})
    elif op == "conectar" and r.get("conectarLiga"):
        with estado_lock:
            estado["conectado"] = True
        publicar_estado()
    elif op == "logout":
        with estado_lock:
            estado.update({"logado": False, "conectado": False, "jid": None})
        publicar_estado()
    elif op == "desconectar":
        with estado_lock:
            estado["conectado"] = False
        publicar_estado()
    escrever({"id": pedido["id"], "ok": resp["ok"]})


if inicial.get("lixoNaSaida"):
    escrever("isto nao e um objeto")
    sys.stdout.write("{quebrado\n")
    sys.stdout.flush()
sys.stderr.write(inicial.get("stderr", "duplo iniciado") + "\n")
sys.stderr.flush()
publicar_estado()
for linha in sys.stdin:
    linha = linha.strip()
    if not linha:
        continue
    threading.Thread(target=tratar, args=(json.loads(linha),), daemon=True).start()
