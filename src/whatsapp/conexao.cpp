// Linking the instance to an account (reconnect, pairing code, QR code and its stream),
// unlinking it, the waits of a pairing, and the connection notices posted to the event webhook.
#include <algorithm>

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
  auto c = clienteParaPedido();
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
    if (!esperarPor([&] { return c->estaConectado(); }, opcoes_.esperaConexao)) {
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
      fluxo_ = f;  // an earlier one is replaced without being cancelled: the client closed it
    }
    f->seguir([this](std::optional<ItemQr> item) { receberQr(std::move(item)); });
    (void)esperarPor([&] { return !qrAtual().empty(); }, opcoes_.esperaQr);
    qr = qrAtual();
  }
  if (qr.empty()) return {200, json{{"instance", instanciaComEstado(instancia, estadoTexto())}}};
  auto png = pngDoQr(qr);
  if (!png) return mensagem(500, "gerar QR: " + png.error().mensagem());
  return {200, json{{"base64", "data:image/png;base64," + codificarBase64(*png)},
                    {"code", qr},
                    {"instance", instanciaComEstado(instancia, "qrcode")}}};
}

// On the client's thread: the state changes at once, the notices go to the notice task.
void EstadoWhatsapp::receberQr(std::optional<ItemQr> item) {
  if (item && item->evento == "code") {
    {
      std::lock_guard lk(mu_);
      qrAtual_ = item->codigo;
    }
    logf("[WA] QR novo (validade {})", duracaoCurta(item->validade));
    acordarEsperas();
    return;
  }
  {
    std::lock_guard lk(mu_);
    qrAtual_.clear();
  }
  if (item) {
    logf("[WA] canal de QR encerrado: {}", item->evento);
  } else {
    logar("[WA] canal de QR fechado");
  }
  enfileirarAviso(estadoTexto());
}

bool EstadoWhatsapp::esperarPor(const std::function<bool()>& pronto,
                                std::chrono::milliseconds limite) {
  const Instante prazo = relogio_.agora() + limite;
  for (;;) {
    if (pronto()) return true;
    std::stop_source acordar;
    {
      std::lock_guard lk(mu_);
      if (parado_) return false;
      esperas_.push_back(&acordar);
    }
    // Looked at again once registered, so that news in between is not missed.
    const bool ja = pronto();
    if (!ja) relogio_.dormirAte(acordar.get_token(), prazo);
    {
      std::lock_guard lk(mu_);
      std::erase(esperas_, &acordar);
    }
    if (ja) return true;
    if (relogio_.agora() >= prazo) return pronto();
  }
}

void EstadoWhatsapp::acordarEsperas() {
  std::lock_guard lk(mu_);
  for (std::stop_source* s : esperas_) s->request_stop();
}

void EstadoWhatsapp::parar() {
  {
    std::lock_guard lk(mu_);
    parado_ = true;
  }
  acordarEsperas();
}

void EstadoWhatsapp::enfileirarAviso(std::string estado) {
  {
    std::lock_guard lk(avisosMu_);
    avisos_.push_back(std::move(estado));
  }
  avisosCv_.notify_all();
}

// Notices may wait up to the webhook's limit each; one task posts them in order, so that the
// client's thread that reports them never waits on the network.
void EstadoWhatsapp::rodarAvisos(std::stop_token parada) {
  for (;;) {
    std::string estado;
    {
      std::unique_lock lk(avisosMu_);
      avisosCv_.wait(lk, parada, [&] { return !avisos_.empty(); });
      if (avisos_.empty()) return;  // stopped with nothing left to post
      estado = std::move(avisos_.front());
      avisos_.pop_front();
    }
    avisarConexao(estado);
  }
}

RespostaWa EstadoWhatsapp::logout() {
  auto c = clienteParaPedido();
  if (!c) return {200, json{{"status", "SUCCESS"}}};
  std::shared_ptr<FluxoQr> fluxo;
  {
    std::lock_guard lk(mu_);
    fluxo = std::exchange(fluxo_, nullptr);
  }
  if (fluxo) fluxo->cancelar();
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
