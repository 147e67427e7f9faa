/*
 * Routes each request path to its handler and keeps the client pointer, instance name and webhook
 * settings they share. `tratar` splits the path, remembers the name and answers the state routes
 * itself, while `setWebhook` stores its values and has `gravar` write them to disk. Pointers are
 * copied out under `mu_` and clients are called after its release, so a slow client does not hold
 * up readers of the state. Shutdown has an order: waits end, then callbacks into this object are
 * removed, and the notice task is joined last.
 */
#include "whatsapp/whatsapp.h"

#include <utility>
#include <vector>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/log.h"
#include "whatsapp/interno.h"

namespace zelto::whatsapp {

namespace {

// The agent issues and checks no instance tokens; the member is kept for the service's clients.
constexpr const char* kTokenFixo = "vidudo-sem-token";

using interno::mensagem;

}  // namespace

std::string valorDaQuery(std::string_view caminho, std::string_view chave) {
  const auto q = caminho.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view resto = caminho.substr(q + 1);
  while (true) {
    const auto amp = resto.find('&');
    // With no further '&', `amp` is npos and the piece is the whole rest. In
    // "a/b/c?x&number=55&number=66" the piece "x" has no '=' and is skipped, and the first
    // "number" wins, giving "55".
    const std::string_view peca = resto.substr(0, amp);
    const auto igual = peca.find('=');
    if (igual != std::string_view::npos && peca.substr(0, igual) == chave) {
      return std::string(peca.substr(igual + 1));
    }
    if (amp == std::string_view::npos) return {};
    resto.remove_prefix(amp + 1);
  }
}

std::string digitos(std::string_view numero) {
  std::string d;
  for (char c : numero) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

std::string jidDeNumero(std::string_view numero) { return digitos(numero) + "@s.whatsapp.net"; }

EstadoWhatsapp::EstadoWhatsapp(std::filesystem::path dirConfig, rede::ClienteHttp& http,
                               OpcoesWhatsapp opcoes)
    : dirConfig_(std::move(dirConfig)),
      http_(http),
      opcoes_(std::move(opcoes)),
      relogio_(relogioOuReal(opcoes_.relogio)),
      avisador_([this](std::stop_token t) { rodarAvisos(std::move(t)); }) {}

EstadoWhatsapp::~EstadoWhatsapp() {
  parar();
  std::shared_ptr<ClienteWhatsapp> c;
  std::shared_ptr<FluxoQr> f;
  {
    std::lock_guard lk(mu_);
    c = cli_;
    f = std::move(fluxo_);
  }
  // The client is shared and may outlive this object, and its callback captures `this`, so it has
  // to be removed here.
  if (c) c->aoMudarEstado({});
  // The stream's end still gets its notice, which the notice task posts before it ends.
  if (f) {
    // Cancelling comes before the follower is removed: in the other order the end of the stream
    // would have nobody to go to and no notice would be queued.
    f->cancelar();
    f->seguir({});
  }
}

std::string EstadoWhatsapp::estadoTexto() const {
  std::shared_ptr<ClienteWhatsapp> c = cliente();
  std::string qr = qrAtual();
  if (!c) return "close";
  // The order of the tests matters. A client with a store and an own JID is paired, so when it is
  // not open it reads "connecting" even if an old QR code is still held. Only an unpaired client
  // with a store gets as far as the QR test.
  if (c->estaLogado() && c->estaConectado()) return "open";
  if (!c->temStore() || c->jidProprio()) return "connecting";
  if (!qr.empty()) return "qrcode";
  return "close";
}

nlohmann::json EstadoWhatsapp::infoInstancia(const std::string& instancia) const {
  nlohmann::json j;
  j["instanceName"] = instancia;
  j["token"] = kTokenFixo;
  j["connectionStatus"] = estadoTexto();
  if (auto c = cliente()) {
    if (c->temStore()) {
      if (auto jid = c->jidProprio()) {
        j["ownerJid"] = *jid;
        j["profileName"] = c->nomePush();
      }
    }
  }
  return j;
}

std::string EstadoWhatsapp::instancia() const {
  std::lock_guard lk(mu_);
  return instancia_;
}

std::shared_ptr<ClienteWhatsapp> EstadoWhatsapp::cliente() const {
  std::shared_ptr<ClienteWhatsapp> c;
  {
    std::lock_guard lk(mu_);
    c = cli_;
  }
  // A client whose process is down counts as absent until it is back.
  if (c && !c->disponivel()) return nullptr;
  return c;
}

std::shared_ptr<ClienteWhatsapp> EstadoWhatsapp::clienteParaPedido() {
  std::shared_ptr<ClienteWhatsapp> c;
  {
    std::lock_guard lk(mu_);
    c = cli_;
  }
  if (c && !c->iniciado()) {
    c->iniciar();
    (void)esperarPor([&] { return c->disponivel(); }, opcoes_.esperaInicio);
  }
  // Asking again through `cliente()` turns a wait that ran out into nullptr, so the caller never
  // gets a client that is still unavailable.
  return cliente();
}

std::string EstadoWhatsapp::qrAtual() const {
  std::lock_guard lk(mu_);
  return qrAtual_;
}

void EstadoWhatsapp::definirCliente(std::shared_ptr<ClienteWhatsapp> c) {
  // The callback is set before the client is published, so requests that find it in `cli_` can
  // already be woken by its news.
  if (c) c->aoMudarEstado([this] { acordarEsperas(); });
  const ClienteWhatsapp* novo = c.get();
  std::shared_ptr<ClienteWhatsapp> anterior;
  {
    std::lock_guard lk(mu_);
    anterior = std::exchange(cli_, std::move(c));
  }
  // Setting the same client again must not clear the callback installed a few steps above, hence
  // the comparison. `novo` was saved because `c` has been moved from by now.
  if (anterior && anterior.get() != novo) anterior->aoMudarEstado({});
}

std::string EstadoWhatsapp::webhookURL() const {
  std::lock_guard lk(mu_);
  return webhookURL_;
}

std::string EstadoWhatsapp::webhookSecret() const {
  std::lock_guard lk(mu_);
  return webhookSecret_;
}

RespostaWa EstadoWhatsapp::tratar(std::string_view /*metodo*/, std::string_view caminho,
                                  const nlohmann::json* corpo) {
  const std::string_view semQuery = caminho.substr(0, caminho.find('?'));
  std::vector<std::string_view> pecas;
  std::size_t inicio = 0;
  while (true) {
    const auto barra = semQuery.find('/', inicio);
    // On the last piece `barra` is npos and the count is large enough for substr to take the rest.
    // Even an empty path yields one piece, so `pecas[0]` exists.
    pecas.push_back(semQuery.substr(inicio, barra - inicio));
    if (barra == std::string_view::npos) break;
    inicio = barra + 1;
  }
  const std::string nome = pecas.size() >= 3 ? std::string(pecas[2]) : std::string();
  // A path without a third piece leaves the remembered name alone, though the answers below still
  // carry the empty `nome` of this request.
  if (!nome.empty()) {
    std::lock_guard lk(mu_);
    instancia_ = nome;
  }
  std::string rota(pecas[0]);
  if (pecas.size() >= 2) {
    rota += '/';
    rota += pecas[1];
  }

  if (rota == "instance/create") {
    return {200, nlohmann::json{{"alreadyExists", true}, {"instance", infoInstancia(nome)}}};
  }
  if (rota == "instance/fetchInstances") {
    return {200, nlohmann::json::array({infoInstancia(nome)})};
  }
  if (rota == "instance/connectionState") {
    return {200, nlohmann::json{{"instance", {{"instanceName", nome}, {"state", estadoTexto()}}}}};
  }
  if (rota == "webhook/set") return setWebhook(corpo);

  // The number is read from `caminho`, since `semQuery` has already lost the part after '?'.
  if (rota == "instance/connect") return conectar(nome, valorDaQuery(caminho, "number"));
  if (rota == "instance/logout") return logout();
  if (rota == "message/sendText") return enviarTexto(corpo);
  if (rota == "message/sendMedia" || rota == "message/sendWhatsAppAudio") {
    return enviarMidia(rota, corpo);
  }
  if (rota == "chat/whatsappNumbers") return conferirNumeros(corpo);
  if (rota == "chat/sendPresence") return presenca(corpo);
  if (rota == "chat/fetchProfilePictureUrl") return fotoPerfil(corpo);
  return mensagem(404, "rota nao suportada pelo agente: " + rota);
}

RespostaWa EstadoWhatsapp::setWebhook(const nlohmann::json* corpo) {
  const nlohmann::json* webhook = nullptr;
  if (corpo != nullptr && corpo->is_object()) {
    auto it = corpo->find("webhook");
    if (it != corpo->end() && it->is_object()) webhook = &*it;
  }
  if (webhook == nullptr) return mensagem(400, "corpo sem webhook");
  const std::string url = interno::membroTexto(webhook, "url");
  std::string chave;
  if (auto h = webhook->find("headers"); h != webhook->end() && h->is_object()) {
    chave = interno::membroTexto(&*h, "x-zelto-webhook-secret");
  }
  {
    std::lock_guard lk(mu_);
    webhookURL_ = url;
    // A request without the secret header changes the address but keeps the secret set earlier.
    if (!chave.empty()) webhookSecret_ = chave;
  }
  // `gravar` locks `mu_` itself and the mutex is not recursive, so the block above must have
  // ended.
  gravar();
  logf("[WA] webhook -> {} (assinado={})", url, chave.empty() ? "false" : "true");
  return {200, nlohmann::json{{"webhook", {{"enabled", true}, {"url", url}}}}};
}

void EstadoWhatsapp::gravar() const {
  nlohmann::ordered_json j;
  {
    std::lock_guard lk(mu_);
    j["webhookUrl"] = webhookURL_;
    j["webhookSecret"] = "";  // the signing key stays in memory only
    j["instancia"] = instancia_;
  }
  // The values were copied under the lock, so the disk is touched without it. A failure here is
  // silent: the settings stay in force in memory, and the caller still answers 200.
  if (!criarDiretorio(dirConfig_)) return;
  (void)gravarAtomico(dirConfig_ / "whatsapp.json", jsonIndentado(j));
}

}  // namespace zelto::whatsapp
