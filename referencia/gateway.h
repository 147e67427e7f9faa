#pragma once
// The reference gateway: the control channel ("/vidudo/ws") with its signed handshake, the
// agent's tunnel endpoint ("/vidudo/tunnel?nonce=") and, for loopback clients, the browser
// endpoint ("/browser/<deviceId>") that a tunnel is spliced to. All network work runs on one
// thread of its own; the other methods may be called from any thread but that one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/erro.h"
#include "referencia/referencia.h"

namespace zelto::referencia {

struct Contexto;

// True for text that goes into JSON as it is (no quote, backslash, control or non-ASCII byte), as
// Base64 does: a large one is then copied whole instead of escaped or unescaped byte by byte.
bool textoSimples(std::string_view texto);
// Messages with a text member at least this long have it handled that way.
inline constexpr std::size_t kTextoGrande = 1 << 20;

class Gateway {
 public:
  explicit Gateway(Contexto& ctx);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  [[nodiscard]] Resultado<std::uint16_t> iniciar(const std::string& host, std::uint16_t porta);
  void parar();

  // Fills the live members (online, conectadoEm, ultimaSaude...) of the devices given.
  void completar(std::vector<Dispositivo>& ds);
  // Sends `mensagem` and waits for the reply whose key is `chave` ("job:<opId>", "wa:<opId>",
  // "word:<opId>", "pong:<t>").
  [[nodiscard]] Resultado<nlohmann::json> pedir(const std::string& deviceId,
                                                const nlohmann::json& mensagem,
                                                const std::string& chave);
  // The same for a message already written as text, of this type.
  [[nodiscard]] Resultado<nlohmann::json> pedirTexto(const std::string& deviceId, std::string tipo,
                                                     std::string texto, const std::string& chave);
  [[nodiscard]] Resultado<> enviar(const std::string& deviceId, const nlohmann::json& mensagem);
  [[nodiscard]] Resultado<> enviarBruto(const std::string& deviceId, std::string bytes,
                                        bool binario);
  [[nodiscard]] Resultado<> fechar(const std::string& deviceId);
  [[nodiscard]] std::vector<nlohmann::json> mensagens(const std::string& deviceId);
  std::string novoOpId();

  void recusarProximoUpgrade(int status, std::string corpo, std::string caminho);
  void recusarProximoHandshake(std::string motivo);
  void atrasarProximoEnvio(std::string tipo, std::chrono::milliseconds atraso);
  void statusWordSalvo(int status);
  void limparFalhas();
  // Closes every connection and the listening socket; retomar() listens on the same port again.
  void suspender();
  [[nodiscard]] Resultado<> retomar();
  void pausarLeitura(bool pausar);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::referencia
