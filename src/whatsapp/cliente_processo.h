#pragma once
// The WhatsApp client as a child process speaking JSON lines on its standard input and output:
// requests carry ids and may be answered out of order; "estado" events keep the last state so
// reads make no round trip; "qr" and "qrFechado" events feed the one open QR stream. A client
// that exits fails every pending request at once and is started again with back-off. Any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "base/processo.h"
#include "base/relogio.h"
#include "whatsapp/cliente.h"

namespace zelto::whatsapp {

struct OpcoesClienteProcesso {
  std::filesystem::path programa;
  std::vector<std::string> argumentos;  // e.g. {"--store", "<config>/whatsapp-store"}
  // Where media files for "upload" are written (created 0700; each file 0600, removed after the
  // answer).
  std::filesystem::path dirArquivos;
  std::chrono::milliseconds limitePedido{std::chrono::seconds(60)};
  std::chrono::milliseconds limiteUpload{std::chrono::seconds(120)};
  std::chrono::milliseconds atrasoInicial{std::chrono::seconds(1)};  // restart back-off
  std::chrono::milliseconds atrasoMaximo{std::chrono::seconds(60)};
  std::chrono::milliseconds graca{std::chrono::seconds(5)};  // SIGTERM, then SIGKILL
  // No process until the first iniciar(): an office that never linked WhatsApp runs none.
  bool sobDemanda = false;
  std::size_t maxLinha = 16u << 20;  // a longer protocol line is dropped
  Relogio* relogio = nullptr;        // nullptr: relogioReal()
};

// One line the client wrote, read: an answer, a state event, a QR item, the stream's end, or
// a line that is none of these (logged and ignored).
struct LinhaCliente {
  enum class Tipo { Ilegivel, Resposta, Estado, Qr, QrFechado, Outra } tipo = Tipo::Ilegivel;
  std::int64_t id = 0;                     // Resposta
  std::optional<nlohmann::json> ok;        // Resposta: the "ok" object
  std::optional<std::string> erro;         // Resposta: the "erro" text (or ours when neither came)
  bool logado = false, conectado = false;  // Estado
  std::optional<std::string> jid;          // Estado: absent, null or empty read as unpaired
  std::string nome;                        // Estado
  ItemQr qr;                               // Qr
};
LinhaCliente lerLinhaCliente(std::string_view linha);

// Back-off before start number `falhas` + 1: inicial doubling up to maximo.
std::chrono::milliseconds atrasoReinicio(int falhas, std::chrono::milliseconds inicial,
                                         std::chrono::milliseconds maximo);

class ClienteProcesso : public ClienteWhatsapp {
 public:
  // Starts the supervising thread at once; the process follows, through `lancador` (with
  // `sobDemanda`, on the first iniciar()).
  ClienteProcesso(OpcoesClienteProcesso o, const Lancador& lancador);
  ~ClienteProcesso() override;  // parar()
  ClienteProcesso(const ClienteProcesso&) = delete;
  ClienteProcesso& operator=(const ClienteProcesso&) = delete;

  // Stops the client for good: SIGTERM, SIGKILL after `graca`, pending requests failed. Blocks.
  void parar();
  // Stops the client process until retomar(), as parar() does, so that another process may use
  // the same store meanwhile; requests fail as for an absent client. Blocks until the process
  // has ended. retomar() starts it again at once.
  void suspender();
  void retomar();

  bool disponivel() const override;
  bool iniciado() const override;
  void iniciar() override;
  bool estaLogado() const override;
  bool estaConectado() const override;
  bool temStore() const override { return true; }
  std::optional<std::string> jidProprio() const override;
  std::string nomePush() const override;
  void aoMudarEstado(std::function<void()> aviso) override;

  Resultado<> conectar() override;
  Resultado<std::shared_ptr<FluxoQr>> fluxoQr() override;
  Resultado<std::string> parearTelefone(const std::string& telefone) override;
  Resultado<> logout() override;
  void desconectar() override;
  Resultado<std::vector<ConsultaNumero>> noWhatsApp(
      const std::vector<std::string>& numeros) override;
  Resultado<nlohmann::json> upload(const std::string& tipo, const std::string& bytes) override;
  Resultado<EnvioFeito> enviar(const std::string& jid, const nlohmann::json& mensagem) override;
  Resultado<> presenca(const std::string& jid, const std::string& estado,
                       const std::string& midia) override;
  Resultado<std::optional<std::string>> fotoPerfil(const std::string& jid) override;

  // One request: the "ok" object, or the client's "erro" text (Outro), a time-out (Temporario)
  // or the client's absence or death (Temporario).
  Resultado<nlohmann::json> pedir(const std::string& op, nlohmann::json argumentos,
                                  std::chrono::milliseconds limite);
  // Processes started so far, and the one running now (-1 when none).
  int iniciosParaTeste() const;
  int pidParaTeste() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The client found at ZELTO_WHATSAPP_CLIENTE (of the launcher's variables) or
// <runtime>/whatsapp/cliente, started with --store <config>/whatsapp-store; nullptr when there is
// none (logged once: the instance then runs without a client). With an empty store (never
// linked) the process waits for the first request that needs it.
std::shared_ptr<ClienteProcesso> iniciarClienteWhatsapp(const std::filesystem::path& dirRuntime,
                                                        const std::filesystem::path& dirConfig,
                                                        const Lancador& lancador);

}  // namespace zelto::whatsapp
