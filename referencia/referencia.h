#pragma once
// The local reference service: the backend (HTTP) and the gateway (WebSocket) that the agent
// talks to, with an operator interface on loopback and fault knobs for tests. One object runs
// all three servers on their own threads; every method may be called from any thread, but not
// from inside the service's own callbacks.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::referencia {

struct Opcoes {
  std::filesystem::path dados;     // the SQLite store and the keys; created when missing
  std::string host = "127.0.0.1";  // backend and gateway; the operator is always loopback
  std::uint16_t portaBackend = 0;  // 0: any free port
  std::uint16_t portaGateway = 0;
  std::uint16_t portaOperador = 0;
  std::filesystem::path dirEspelho;   // JSON files of mirror queries (optional)
  std::size_t espelhoSintetico = 0;   // records of each synthetic mirror query; 0: none
  std::filesystem::path dirReleases;  // <versao>/<artefact>; empty: <dados>/releases
  std::chrono::seconds validadeCertificado = std::chrono::hours(24 * 90);
  std::chrono::seconds validadeCodigo = std::chrono::minutes(15);
  std::chrono::seconds validadeDesafio = std::chrono::minutes(2);
  std::chrono::seconds validadeToken = std::chrono::hours(1);
  std::chrono::milliseconds limiteHandshake{30000};  // hello and answer must come by then
  std::chrono::milliseconds limiteResposta{30000};   // operator calls wait this long for a reply
  std::chrono::milliseconds limiteTunel{30000};      // the agent's tunnel must connect by then
  Relogio* relogio = nullptr;                        // null: the real clock
  // Called on the gateway's thread with every message a device sends, as the message log keeps
  // it (a large upload as its size and digest); it must not call back into the service.
  std::function<void(const std::string& deviceId, const nlohmann::json& m)> aoReceber;
};

struct CodigoEmitido {
  std::string codigo;
  std::string officeKey;
  std::string role;
  InstanteCivil expira;
};

// One device as the operator sees it.
struct Dispositivo {
  std::string deviceId;
  std::string officeKey;
  std::string role;
  bool revogado = false;
  bool online = false;
  std::string agentVersion;
  std::string certNotAfter;  // RFC 3339, UTC
  std::string conectadoEm;   // of the current or last session; empty when never
  std::string ultimaSaude;   // JSON text of the last "health" member; empty when none
  std::string ultimaSaudeEm;
};

// A backend route that answers with a canned status and body, and/or after a delay.
struct FalhaRota {
  std::string metodo;   // empty: any
  std::string caminho;  // prefix of the path
  int status = 0;       // 0: answer normally (after the delay)
  std::string corpo;
  int vezes = 1;  // 0: until cleared
  std::chrono::milliseconds atraso{0};
};

class Referencia {
 public:
  [[nodiscard]] static Resultado<std::unique_ptr<Referencia>> iniciar(Opcoes o);
  ~Referencia();  // stops the servers
  Referencia(const Referencia&) = delete;
  Referencia& operator=(const Referencia&) = delete;

  std::uint16_t portaBackend() const;
  std::uint16_t portaGateway() const;
  std::uint16_t portaOperador() const;
  std::string urlBackend() const;   // http://127.0.0.1:P
  std::string urlGateway() const;   // ws://127.0.0.1:P
  std::string urlOperador() const;  // http://127.0.0.1:P
  // Where a browser client connects to drive the device's browser through a tunnel.
  std::string urlNavegador(const std::string& deviceId) const;

  [[nodiscard]] Resultado<CodigoEmitido> emitirCodigo(const std::string& officeKey,
                                                      const std::string& role = "estacao");
  const std::string& caPem() const;
  // The release public key as the agent's build setting takes it (Base64 of 32 bytes).
  const std::string& chavePublicaRelease() const;
  void ajustarValidadeCertificado(std::chrono::seconds s);

  // Operator calls. They wait for the device's answer (limiteResposta) and return it whole.
  // NaoEncontrado: the device is not online; Temporario: no answer in time.
  [[nodiscard]] Resultado<std::vector<Dispositivo>> dispositivos();
  [[nodiscard]] Resultado<nlohmann::json> enviarJob(const std::string& deviceId,
                                                    const std::string& runId);
  [[nodiscard]] Resultado<nlohmann::json> enviarWa(const std::string& deviceId,
                                                   const std::string& method,
                                                   const std::string& caminho, nlohmann::json body);
  [[nodiscard]] Resultado<nlohmann::json> enviarWord(const std::string& deviceId,
                                                     const std::string& op, nlohmann::json dados);
  [[nodiscard]] Resultado<nlohmann::json> ping(const std::string& deviceId);
  // Sends any message as it is, without waiting.
  [[nodiscard]] Resultado<> enviarMensagem(const std::string& deviceId, const nlohmann::json& m);
  // The messages the device sent in its sessions (the last 500), oldest first.
  [[nodiscard]] Resultado<std::vector<nlohmann::json>> mensagensRecebidas(
      const std::string& deviceId);
  [[nodiscard]] Resultado<> revogar(const std::string& deviceId, const std::string& motivo);

  // Fault knobs.
  // The next upgrade whose path starts with `caminho` is refused with this status and body.
  void recusarProximoUpgrade(int status, std::string corpo, std::string caminho = "/vidudo/ws");
  // The next handshake ends with an "erro" without "status", carrying this reason.
  void recusarProximoHandshake(std::string motivo);
  // The next message of this type that the gateway sends waits this long first.
  void atrasarProximoEnvio(std::string tipo, std::chrono::milliseconds atraso);
  // Closes the device's channel without a close frame. NaoEncontrado when it is offline.
  [[nodiscard]] Resultado<> fecharSessao(const std::string& deviceId);
  // Sends one frame with these bytes as they are (text or binary), e.g. something not JSON.
  [[nodiscard]] Resultado<> enviarFrameBruto(const std::string& deviceId, std::string bytes,
                                             bool binario = false);
  // The status the gateway gives in "word.salvo.resultado" (200 unless set).
  void statusWordSalvo(int status);
  // The gateway goes away (every connection dropped, its port refusing) until religarGateway(),
  // which listens on the same port again.
  void derrubarGateway();
  [[nodiscard]] Resultado<> religarGateway();
  // While true, welcomed channels stop reading (after the one message a waiting read still
  // takes): what the agent writes backs up in the socket. Set back to false, reading resumes.
  void pausarLeitura(bool pausar);
  void falharRota(FalhaRota f);
  void limparFalhas();  // backend and gateway knobs
  // Mirror data: change or delete n records of a query.
  [[nodiscard]] Resultado<std::size_t> alterarEspelho(const std::string& consulta, std::size_t n);
  [[nodiscard]] Resultado<std::size_t> apagarEspelho(const std::string& consulta, std::size_t n);

  struct Impl;

 private:
  explicit Referencia(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::referencia
