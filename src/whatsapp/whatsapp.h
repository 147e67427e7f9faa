#pragma once
// The WhatsApp instance: its state, the routing of each "wa.req" path to its handler, the three
// informational routes, and the webhook settings. Every field is guarded by one lock held only
// for the field access. Any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "whatsapp/cliente.h"

namespace zelto::whatsapp {

struct RespostaWa {
  int status = 200;
  nlohmann::json corpo;
};

// One query parameter of a request path, as it stands (no percent-decoding); empty when absent.
std::string valorDaQuery(std::string_view caminho, std::string_view chave);

class EstadoWhatsapp {
 public:
  explicit EstadoWhatsapp(std::filesystem::path dirConfig);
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

 private:
  RespostaWa setWebhook(const nlohmann::json* corpo);
  void gravar() const;

  std::filesystem::path dirConfig_;
  mutable std::mutex mu_;
  std::shared_ptr<ClienteWhatsapp> cli_;  // protegido por mu_
  std::string instancia_;                 // protegido por mu_
  std::string qrAtual_;                   // protegido por mu_
  std::string webhookURL_;                // protegido por mu_
  std::string webhookSecret_;             // protegido por mu_
};

}  // namespace zelto::whatsapp
