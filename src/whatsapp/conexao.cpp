// Linking the instance to an account (reconnect, pairing code, QR code and its stream task),
// unlinking it, and the connection notices posted to the event webhook.
#include <thread>

#include "base/base64.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "rede/url.h"
#include "whatsapp/interno.h"
#include "whatsapp/qr_png.h"
#include "whatsapp/whatsapp.h"

namespace zelto::whatsapp {

using interno::mensagem;
using nlohmann::json;

namespace {

json instanciaComEstado(const std::string& nome, const std::string& estado) {
  return json{{"instanceName", nome}, {"state", estado}};
}

}  // namespace

RespostaWa EstadoWhatsapp::conectar(const std::string& instancia, const std::string& numero) {
  auto c = cliente();
  if (!c) return mensagem(503, "store do whatsapp indisponivel");

  if (c->temStore() && c->jidProprio()) {
    // A paired device only reconnects; the answer carries the state right after the attempt.
    if (!c->estaConectado()) (void)c->conectar();
    return {200, json{{"instance", instanciaComEstado(instancia, estadoTexto())}}};
  }

  if (!numero.empty()) {
    if (!c->estaConectado()) {
      if (auto r = c->conectar(); !r) return mensagem(500, "conectar: " + r.error().mensagem());
    }
    for (int i = 0; i < opcoes_.tentativasConexao && !c->estaConectado(); ++i) {
      std::this_thread::sleep_for(opcoes_.intervaloConexao);
    }
    if (!c->estaConectado()) {
      return mensagem(503, "whatsapp nao conectou a tempo para emitir codigo");
    }
    auto codigo = c->parearTelefone(numero);
    if (!codigo) return mensagem(500, "codigo de pareamento: " + codigo.error().mensagem());
    logf("[WA] codigo de pareamento emitido para {}", numero);
    return {200,
            json{{"pairingCode", *codigo}, {"instance", instanciaComEstado(instancia, "qrcode")}}};
  }

  std::string qr = qrAtual();
  if (qr.empty()) {
    auto fluxo = c->fluxoQr();
    if (!fluxo) return mensagem(500, "canal de QR: " + fluxo.error().mensagem());
    std::shared_ptr<FluxoQr> f = *fluxo;
    if (auto r = c->conectar(); !r) {
      f->cancelar();
      return mensagem(500, "conectar: " + r.error().mensagem());
    }
    {
      std::lock_guard lk(mu_);
      qrCancel_ = [f] { f->cancelar(); };  // an earlier one is replaced without being called
    }
    tarefasQr_.iniciar([this, f](std::stop_token parada) {
      // Stopping the instance closes the stream, which ends this task.
      std::stop_callback fechar(parada, [f] { f->cancelar(); });
      seguirQr(f);
    });
    for (int i = 0; i < opcoes_.tentativasQr; ++i) {
      qr = qrAtual();
      if (!qr.empty()) break;
      std::this_thread::sleep_for(opcoes_.intervaloQr);
    }
  }
  if (qr.empty()) return {200, json{{"instance", instanciaComEstado(instancia, estadoTexto())}}};
  auto png = pngDoQr(qr);
  if (!png) return mensagem(500, "gerar QR: " + png.error().mensagem());
  return {200, json{{"base64", "data:image/png;base64," + codificarBase64(*png)},
                    {"code", qr},
                    {"instance", instanciaComEstado(instancia, "qrcode")}}};
}

void EstadoWhatsapp::seguirQr(std::shared_ptr<FluxoQr> fluxo) {
  while (auto item = fluxo->proximo()) {
    if (item->evento == "code") {
      {
        std::lock_guard lk(mu_);
        qrAtual_ = item->codigo;
      }
      logf("[WA] QR novo (validade {})", duracaoCurta(item->validade));
      continue;
    }
    {
      std::lock_guard lk(mu_);
      qrAtual_.clear();
    }
    logf("[WA] canal de QR encerrado: {}", item->evento);
    avisarConexao(estadoTexto());
  }
  {
    std::lock_guard lk(mu_);
    qrAtual_.clear();
  }
  logar("[WA] canal de QR fechado");
  avisarConexao(estadoTexto());
}

RespostaWa EstadoWhatsapp::logout() {
  auto c = cliente();
  if (!c) return {200, json{{"status", "SUCCESS"}}};
  std::function<void()> cancelar;
  {
    std::lock_guard lk(mu_);
    cancelar = std::exchange(qrCancel_, nullptr);
  }
  if (cancelar) cancelar();
  if (c->temStore() && c->jidProprio()) {
    if (auto r = c->logout(); !r) return mensagem(500, r.error().mensagem());
  }
  c->desconectar();
  return {200, json{{"status", "SUCCESS"}}};
}

void EstadoWhatsapp::avisarConexao(const std::string& estado) {
  std::string wuid;
  if (auto c = cliente(); c && c->temStore()) wuid = c->jidProprio().value_or("");
  nlohmann::ordered_json aviso = nlohmann::ordered_json::object();
  aviso["event"] = "CONNECTION_UPDATE";
  aviso["instance"] = instancia();
  aviso["data"] = nlohmann::ordered_json{{"state", estado}, {"wuid", wuid}};
  postar(aviso);
}

void EstadoWhatsapp::postar(const nlohmann::ordered_json& payload) {
  std::string url, chave;
  {
    std::lock_guard lk(mu_);
    url = webhookURL_;
    chave = webhookSecret_;
  }
  const std::string evento =
      zelto::textoDe(nlohmann::json(payload.value("event", nlohmann::ordered_json())));
  if (url.empty()) {
    logf("[WA] evento sem webhook configurado (webhook/set nao chegou): {}", evento);
    return;
  }
  std::string corpo;
  try {
    corpo = payload.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a text that is not UTF-8 cannot be encoded
  }
  // An address that cannot form a request drops the notice without a word.
  auto alvo = rede::analisarUrl(url);
  if (!alvo || (alvo->esquema != "http" && alvo->esquema != "https")) return;
  std::vector<std::pair<std::string, std::string>> cabecalhos = {
      {"Content-Type", "application/json"}};
  if (!chave.empty()) {
    cabecalhos.emplace_back("X-Zelto-Signature",
                            "sha256=" + cripto::hex(cripto::hmacSha256(chave, corpo)));
  }
  auto r = trocarHttp(http_, opcoes_.webhook, "POST", url, cabecalhos, corpo);
  if (!r) {
    logf("[WA] webhook {} falhou: {}", evento, r.error().mensagem());
    return;
  }
  logf("[WA] webhook {} -> HTTP {} {}", evento, r->status, aparar(r->corpo));
}

}  // namespace zelto::whatsapp
