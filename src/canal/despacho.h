#pragma once
// The dispatch of one session's incoming messages: each frame read from the gateway is decoded
// and handled by type, the handshake types included. Handlers that must not hold up the channel
// ("wa.req", "word.req") are handed to tasks; the rest run in arrival order, one at a time, on
// whichever thread the session hands the frame to (the network loop for the light ones).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "canal/canal.h"
#include <nlohmann/json.hpp>

#include "base/cripto.h"
#include "base/erro.h"

namespace zelto::canal {

// A frame whose text nests deeper than this is refused like one that is not JSON: the message's
// text form and its log line are written recursively.
inline constexpr int kProfundidadeMaximaMensagem = 512;

// A frame as a JSON object; Invalido when it is not JSON, not an object, or nested too deeply.
[[nodiscard]] Resultado<nlohmann::json> decodificarMensagem(std::string_view quadro);

// {"type": "health", "health": {"caps", "jobs24h", "saude"}} with figures collected now.
std::string mensagemSaude(MaquinaDoCanal& maquina);

// What one session hands to its dispatcher.
struct SessaoCanal {
  std::string gatewayUrl;  // as configured; handed to the tunnel opener
  std::string officeKey;   // the configuration's, for the op probe's log line
  std::string opOffice;    // -op-office; empty: no probe
  const cripto::ChaveEc* chave = nullptr;
  // Writes one message on this session's connection under the write lock.
  std::function<Resultado<>(std::string_view)> enviar;
  // Starts one more health task for this session.
  std::function<void()> iniciarSaude;
  // Hands a request handler to the bounded pool; false when it is full (the handler is dropped).
  std::function<bool(std::function<void()>)> emTarefa;
};

class Despachante {
 public:
  // The services (none null) are borrowed and must outlive every task this dispatcher starts.
  Despachante(const ServicosCanal& servicos, SessaoCanal sessao);

  // True once a "bemvindo" was handled.
  bool bemvindoRecebido() const { return bemvindo_; }

  // Handles one frame as read (text and binary alike). An error ends the session with it:
  // "canal fechado: ...", "nonce ilegivel: ...", "assinar desafio: ...", the write error of the
  // challenge answer, or "handshake recusado: ...".
  [[nodiscard]] Resultado<> tratarQuadro(std::string_view quadro);
  // The same for a frame already decoded (m is decodificarMensagem(quadro)); requests take their
  // members out of m, and read nothing of quadro.
  [[nodiscard]] Resultado<> tratarMensagem(nlohmann::json m, std::string_view quadro);
  // A request dropped past its limit, of which only the first bytes were kept: answered 413 under
  // the "opId" they carry, naming the limit. Never ends the session.
  void tratarExcedida(std::string_view inicio, std::uint64_t tamanho, std::uint64_t limite);
  // A ping in the gateway's own compact form ({"type":"ping","t":<plain number>}) answered
  // without decoding the frame, with the same pong the full path writes. False for any other
  // frame, which is left untouched for the full path.
  bool tratarPingDireto(std::string_view quadro);

  // True for the messages whose handling may wait (signing, local files, dialling a tunnel): the
  // session hands those to its own thread instead of handling them on the network loop.
  static bool podeEsperar(const nlohmann::json& m);

 private:
  Resultado<> desafio(const nlohmann::json& m);
  void bemvindo(const nlohmann::json& m);
  Resultado<> erro(const nlohmann::json& m);
  void tunnelOpen(const nlohmann::json& m);
  void jobNote(const nlohmann::json& m, std::string_view quadro);
  void pedidoWa(nlohmann::json& m);
  void pedidoWord(nlohmann::json& m);
  void ping(const nlohmann::json& m, std::string_view quadro);
  void responder(const nlohmann::ordered_json& m);
  // Runs a request's task, or answers it at once with 503 "agente ocupado" when the pool is full.
  void emTarefaOuOcupado(std::function<void()> tarefa, const char* tipoResposta,
                         const std::string& opId);

  ServicosCanal servicos_;
  SessaoCanal sessao_;
  bool bemvindo_ = false;
  // A burst of refusals is logged once, at its start, and summed up at its end.
  bool emRajada_ = false;
  std::size_t recusados_ = 0;
};

}  // namespace zelto::canal
