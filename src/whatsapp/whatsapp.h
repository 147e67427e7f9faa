#pragma once
// The WhatsApp instance: its state, the routing of each "wa.req" path to its handler, the
// handlers themselves (connection and pairing, sending, lookups, the webhook), and the QR stream
// task of a pairing. Every field is guarded by one lock held only for the field access, never
// across a client call, a network request, a sleep or a file write. Any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/tarefas.h"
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
  // The first QR code is awaited this many times, this far apart (about 6 s).
  int tentativasQr = 60;
  std::chrono::milliseconds intervaloQr{100};
  // A pairing code waits for the connection this many times, this far apart (about 15 s).
  int tentativasConexao = 60;
  std::chrono::milliseconds intervaloConexao{250};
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
  ~EstadoWhatsapp();  // cancels a running QR stream and waits for its task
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

  // Posts one event notice to the webhook; failures are only logged. Blocks up to the limit.
  void postar(const nlohmann::ordered_json& payload);
  // The "CONNECTION_UPDATE" notice with this state.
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
  void seguirQr(std::shared_ptr<FluxoQr> fluxo);
  void gravar() const;

  std::filesystem::path dirConfig_;
  rede::ClienteHttp& http_;
  OpcoesWhatsapp opcoes_;
  mutable std::mutex mu_;
  std::shared_ptr<ClienteWhatsapp> cli_;  // protegido por mu_
  std::string instancia_;                 // protegido por mu_
  std::string qrAtual_;                   // protegido por mu_
  std::string webhookURL_;                // protegido por mu_
  std::string webhookSecret_;             // protegido por mu_
  std::function<void()> qrCancel_;        // protegido por mu_
  std::mutex jidMu_;
  std::map<std::string, std::string> jidResolvido_;  // protegido por jidMu_
  ConjuntoTarefas tarefasQr_;  // last: the stream tasks end before the state they use
};

}  // namespace zelto::whatsapp
