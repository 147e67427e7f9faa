#pragma once
// What the instance asks of a WhatsApp multi-device client: state read without a round trip, and
// the operations the routes need. The real one is a separate process (cliente_processo.h); tests
// may use doubles. Any thread, several calls at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/erro.h"

namespace zelto::whatsapp {

// One item of a QR stream: "code" carries a new code; any other event ends pairing.
struct ItemQr {
  std::string evento;
  std::string codigo;
  std::chrono::milliseconds validade{0};
};

// The items of one QR stream, in order, until it closes. Any thread.
class FluxoQr {
 public:
  virtual ~FluxoQr() = default;
  // Hands every item, in order, to `receber`, then nullopt once when the stream closes; items
  // that came earlier are handed at once. `receber` runs on the client's thread and must not
  // block; an empty one stops the calls, and once seguir returns none is still running.
  virtual void seguir(std::function<void(std::optional<ItemQr>)> receber) = 0;
  // Asks the client to close the stream, which then hands its end.
  virtual void cancelar() = 0;
};

struct ConsultaNumero {
  std::string consulta;  // as the client reports it
  std::string jid;
  bool existe = false;
};

struct EnvioFeito {
  std::string id;
  std::int64_t timestamp = 0;  // seconds since the epoch
};

class ClienteWhatsapp {
 public:
  virtual ~ClienteWhatsapp() = default;
  // False while the client cannot be reached (its process is down): the routes then give their
  // no-client answers.
  virtual bool disponivel() const { return true; }
  // A client that runs only once something needs it: false until iniciar() was first called.
  virtual bool iniciado() const { return true; }
  virtual void iniciar() {}
  virtual bool estaLogado() const = 0;
  virtual bool estaConectado() const = 0;
  // `aviso` is called, on the client's own thread, after each change of its connection state;
  // an empty one stops the calls, and once this returns none is still running. A client
  // without such news never calls it.
  virtual void aoMudarEstado(std::function<void()> aviso) { (void)aviso; }
  // False when the client has no device store at all.
  virtual bool temStore() const = 0;
  // The device's own JID in text form; nullopt until the device is paired.
  virtual std::optional<std::string> jidProprio() const = 0;
  virtual std::string nomePush() const = 0;

  virtual Resultado<> conectar() = 0;
  // Opens the QR stream; ask for it before conectar.
  virtual Resultado<std::shared_ptr<FluxoQr>> fluxoQr() = 0;
  virtual Resultado<std::string> parearTelefone(const std::string& telefone) = 0;
  virtual Resultado<> logout() = 0;
  virtual void desconectar() = 0;
  // Each entry of `numeros` is "+" followed by a number; answers in the client's order.
  virtual Resultado<std::vector<ConsultaNumero>> noWhatsApp(
      const std::vector<std::string>& numeros) = 0;
  // `tipo`: "imagem", "video", "audio" or "documento". The result holds the six upload values
  // the messages carry ("url", "directPath", "mediaKey", "fileEncSha256", "fileSha256",
  // "fileLength").
  virtual Resultado<nlohmann::json> upload(const std::string& tipo, const std::string& bytes) = 0;
  virtual Resultado<EnvioFeito> enviar(const std::string& jid, const nlohmann::json& mensagem) = 0;
  virtual Resultado<> presenca(const std::string& jid, const std::string& estado,
                               const std::string& midia) = 0;
  // nullopt when the contact has no visible picture.
  virtual Resultado<std::optional<std::string>> fotoPerfil(const std::string& jid) = 0;
};

}  // namespace zelto::whatsapp
