#pragma once
// Document editing: the service sends a document, it is written into a private session directory
// under <config dir>/word and opened on the desktop; one watcher thread looks at every session on
// the injected clock, uploads each settled save over the control channel and keeps an undelivered
// edit on disk (the pending pair) for the retry pass that every opening asks for. Any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include <sys/types.h>

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto {
class Lancador;
}

namespace zelto::word {

// Writes one message, given as compact JSON text, on the control channel: fails with "sem canal
// com o servidor" when none is up, else with the write's error. Called from the watcher thread;
// it must not block. Text, so that an upload's Base64 is written once, straight into its message.
using EnviarMensagem = std::function<Resultado<>(std::string mensagem)>;

struct OpcoesWord {
  std::filesystem::path dirConfig;  // sessions live in dirConfig/word
  Relogio* relogio = nullptr;       // nullptr: relogioReal()
  // The desktop opener, started with the document's path as its only argument, never waited for.
  std::string abridor = "xdg-open";
  Duracao intervaloVigia =
      std::chrono::milliseconds(700);  // one examination of each document per period
  Duracao esperaAssentar =
      std::chrono::milliseconds(250);  // between the two looks of the settle test
  Duracao esperaResposta =
      std::chrono::seconds(120);  // for the "word.salvo.resultado" of an upload
};

// The answer to one "word.req": an HTTP-like status and a JSON object.
struct RespostaWord {
  int status = 200;
  nlohmann::json corpo;
};

// What "abrir" reads from its "dados", checked: the 400 answers come from here.
struct PedidoAbrir {
  std::string id;
  std::string nome;  // already through nomeSeguro
  std::string fileId;
  std::string conteudo;  // decoded
};
// Invalido with the 400 answer's message.
[[nodiscard]] Resultado<PedidoAbrir> lerPedidoAbrir(const nlohmann::json* dados);

// The document's file name: trimmed, "documento.docx" when empty or "<nil>", "/" and "\" made
// "_", ".docx" added when there is no dot at all.
std::string nomeSeguro(std::string_view n);
// A session id or document name usable as one directory entry: not empty, not "." or "..", no
// "/", no NUL or other control character.
bool componenteSeguro(std::string_view nome);

// The pending pair's record, as stored in pendente.json.
struct RegistroPendente {
  std::string sessionId, sha, nome, caminho, fileId, em;
};
std::string codificarPendente(const RegistroPendente& r);
// Invalido when the text is not such a record.
[[nodiscard]] Resultado<RegistroPendente> decodificarPendente(std::string_view texto);

class EstadoWord {
 public:
  // The document's opener is started through `lancador`.
  EstadoWord(EnviarMensagem enviar, OpcoesWord opcoes, const Lancador& lancador);
  ~EstadoWord();  // parar()
  EstadoWord(const EstadoWord&) = delete;
  EstadoWord& operator=(const EstadoWord&) = delete;

  // One "word.req": "abrir", "encerrar", or 404 for any other op. Blocks for file work only.
  RespostaWord tratar(std::string_view op, const nlohmann::json* dados);
  // Hands a "word.salvo.resultado" to the upload waiting for its opId; never blocks.
  void resultado(const nlohmann::json& mensagem);

  // Stops the watcher and waits for it (an upload in flight gives up at once and keeps its edit on
  // disk); afterwards requests are answered 503. Idempotent.
  void parar();

  std::filesystem::path dirWord() const;
  std::filesystem::path dirDaSessao(std::string_view id) const;

  std::size_t sessoesAbertas() const;
  std::size_t uploadsEsperando() const;

  struct Sessao;
  struct Espera;

 private:
  RespostaWord abrir(const nlohmann::json* dados);
  RespostaWord encerrar(const nlohmann::json* dados);
  std::string deviceId() const;

  // The watcher: one thread for every session, started by the first opening. Each session is a
  // small state machine (look at each tick, look again once to see the file settle, wait for the
  // upload's answer) whose deadlines the thread sleeps to; an answer or an opening wakes it.
  // vigia.cpp.
  struct Vigiada;
  struct Envio;
  void vigiar(std::stop_token parada);
  void acordarVigia();  // under mu_
  // The first tick at or after `t`. Every session looks on the same ticks, so that the thread
  // wakes once a period for all of them instead of once per session.
  Instante naGrade(Instante t) const;
  void passo(Vigiada& v, Instante agora);
  void olhar(Vigiada& v, Instante agora);
  void olharDeNovo(Vigiada& v, Instante agora);
  // `retomada`: the content is the stored pending edit, sent again by a retry pass.
  // Sends the upload; nullopt when it could not be sent (its outcome is already handled).
  std::optional<Envio> iniciarEnvio(const std::shared_ptr<Sessao>& s, std::string conteudo,
                                    std::string sha, bool retomada, Instante agora);
  void concluirEnvio(const Envio& e, const Resultado<nlohmann::json>& resposta);
  void retomarPendente(Vigiada& v, Instante agora);

  // The pending pair; pendente.cpp. All under the session's lock.
  struct Pendente {
    RegistroPendente registro;
    std::string bytes;
  };
  void guardarPendente(const Sessao& s, const std::string& conteudo, const std::string& sha);
  void limparPendente(const Sessao& s);
  // The pair to send again, put right first if a crash cut its last store short (and the
  // temporaries that crash left removed); nothing when there is no whole pair to send.
  std::optional<Pendente> recuperarPendente(const Sessao& s);

  Relogio& relogio_;
  EnviarMensagem enviar_;
  OpcoesWord opcoes_;
  const Lancador& lancador_;
  mutable std::mutex mu_;
  bool parado_ = false;                                              // protegido por mu_
  std::map<std::string, std::shared_ptr<Sessao>> sessoes_;           // protegido por mu_
  std::map<std::string, std::shared_ptr<Espera>> esperas_;           // protegido por mu_
  std::int64_t ultimoNs_ = 0;                                        // protegido por mu_
  std::vector<std::pair<std::shared_ptr<Sessao>, Instante>> novas_;  // protegido por mu_
  bool retomar_ = false;      // protegido por mu_: an opening asked for a retry pass
  std::stop_source acordar_;  // protegido por mu_: ends the watcher's current sleep
  Instante origemGrade_{};    // the watcher thread's own: where its ticks are counted from
  std::jthread vigia_;        // protegido por mu_ (started once); last: joined by parar
};

}  // namespace zelto::word
