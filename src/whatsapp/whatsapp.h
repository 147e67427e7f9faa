#pragma once
// The WhatsApp instance: its state, the routing of each "wa.req" path to its handler, the
// handlers themselves (connection and pairing, sending, lookups, the webhook), the QR stream of
// a pairing and the connection notices, posted in order by the instance's one notice task.
// Every field is guarded by one lock held only for the field access, never across a client
// call, a network request, a wait or a file write. Any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/relogio.h"
#include "whatsapp/cliente.h"
#include "whatsapp/midia.h"

namespace zelto::whatsapp {

struct RespostaWa {
  int status = 200;
  nlohmann::json corpo;
};

// One query parameter of a request path, as it stands (no percent-decoding); empty when absent.
std::string valorDaQuery(std::string_view caminho, std::string_view chave);

struct OpcoesWhatsapp {
  // How long a connect request waits for the first QR code, and a pairing code for the
  // connection. Both waits end as soon as the code or the connection comes.
  std::chrono::milliseconds esperaQr{std::chrono::seconds(6)};
  std::chrono::milliseconds esperaConexao{std::chrono::seconds(15)};
  // How long the first request that needs a client started on demand waits for it to be ready.
  std::chrono::milliseconds esperaInicio{std::chrono::seconds(15)};
  Relogio* relogio = nullptr;  // nullptr: relogioReal()
  OpcoesHttpWa midia = opcoesClienteMidia();
  // Event notices: the environment's proxy, a 10 s limit (a webhook that never answers must not
  // hold the QR stream task for ever), and 2048 bytes of the answer kept for the log.
  OpcoesHttpWa webhook = [] {
    OpcoesHttpWa o;
    o.limite = std::chrono::seconds(10);
    o.limiteConexao = std::chrono::seconds(10);
    o.semProxy = false;
    o.maxBytes = 2048;
    return o;
  }();
};

// The digits of a number: every character but 0 to 9 removed.
std::string digitos(std::string_view numero);
// A contact's JID without lookup: the digits at "s.whatsapp.net".
std::string jidDeNumero(std::string_view numero);

class EstadoWhatsapp {
 public:
  // Media fetches and webhook notices go through `http`.
  EstadoWhatsapp(std::filesystem::path dirConfig, rede::ClienteHttp& http,
                 OpcoesWhatsapp opcoes = {});
  ~EstadoWhatsapp();  // cancels a running QR stream and posts the notices still queued
  EstadoWhatsapp(const EstadoWhatsapp&) = delete;
  EstadoWhatsapp& operator=(const EstadoWhatsapp&) = delete;

  // Routes one request; `corpo` is the request's body object, or nullptr.
  RespostaWa tratar(std::string_view metodo, std::string_view caminho, const nlohmann::json* corpo);

  // "open", "connecting", "qrcode" or "close".
  std::string estadoTexto() const;
  nlohmann::json infoInstancia(const std::string& instancia) const;
  std::string instancia() const;
  std::shared_ptr<ClienteWhatsapp> cliente() const;
  void definirCliente(std::shared_ptr<ClienteWhatsapp> c);
  std::string webhookURL() const;
  std::string webhookSecret() const;
  std::string qrAtual() const;
  // Ends at once the waits of requests in progress (for a QR code or a connection), and those of
  // later requests: the agent is on its way out.
  void parar();

  // Posts one event notice to the webhook; failures are only logged. Blocks up to the limit.
  void postar(const nlohmann::ordered_json& payload);
  // The "CONNECTION_UPDATE" notice with this state, posted now. Blocks up to the limit.
  void avisarConexao(const std::string& estado);
  // The recipient's JID: from the cache, or looked up and cached when the number is on WhatsApp.
  Resultado<std::string> destino(ClienteWhatsapp& c, std::string_view numero);

 private:
  RespostaWa setWebhook(const nlohmann::json* corpo);
  RespostaWa conectar(const std::string& instancia, const std::string& numero);
  RespostaWa logout();
  RespostaWa enviarTexto(const nlohmann::json* corpo);
  RespostaWa enviarMidia(const std::string& rota, const nlohmann::json* corpo);
  RespostaWa conferirNumeros(const nlohmann::json* corpo);
  RespostaWa presenca(const nlohmann::json* corpo);
  RespostaWa fotoPerfil(const nlohmann::json* corpo);
  nlohmann::json respostaEnvio(const std::string& para, ClienteWhatsapp& c, const EnvioFeito& e);
  void receberQr(std::optional<ItemQr> item);
  // Waits on the clock until `pronto` holds (true), `limite` passes or parar() (false then
  // unless it holds). News from the client or the QR stream wake it to look again.
  bool esperarPor(const std::function<bool()>& pronto, std::chrono::milliseconds limite);
  void acordarEsperas();
  // cliente() for a route that calls on it: a client that runs on demand is started first and
  // waited for (up to esperaInicio). The routes that only read the state answer alike from a
  // client not yet started and from one that never linked a device, so they do not start it.
  std::shared_ptr<ClienteWhatsapp> clienteParaPedido();
  void enfileirarAviso(std::string estado);
  void rodarAvisos(std::stop_token parada);
  void gravar() const;

  std::filesystem::path dirConfig_;
  rede::ClienteHttp& http_;
  OpcoesWhatsapp opcoes_;
  Relogio& relogio_;
  mutable std::mutex mu_;
  std::shared_ptr<ClienteWhatsapp> cli_;    // protegido por mu_
  std::string instancia_;                   // protegido por mu_
  std::string qrAtual_;                     // protegido por mu_
  std::string webhookURL_;                  // protegido por mu_
  std::string webhookSecret_;               // protegido por mu_
  std::shared_ptr<FluxoQr> fluxo_;          // protegido por mu_: the stream a logout cancels
  std::vector<std::stop_source*> esperas_;  // protegido por mu_: requests waiting for news
  bool parado_ = false;                     // protegido por mu_
  std::mutex jidMu_;
  std::map<std::string, std::string> jidResolvido_;  // protegido por jidMu_
  std::mutex avisosMu_;
  std::condition_variable_any avisosCv_;
  std::deque<std::string> avisos_;  // protegido por avisosMu_: states still to post, in order
  std::jthread avisador_;           // last: drains its queue and ends before the state it uses
};

}  // namespace zelto::whatsapp
