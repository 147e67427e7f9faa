#pragma once
// Installing a verified release: the artefact downloaded and checked against the signed digest,
// the program file swapped by a rename with a backup beside it, the new version started as a
// child that must confirm in "atualizacao.json" within two attempts, and the rollback that
// restores the backup and refuses the version. One install at a time (the update loop's thread);
// confirmarAtualizacao and the readers on any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "identidade/config.h"
#include <sys/types.h>

#include "atualizador/disco.h"
#include "atualizador/filho.h"
#include "atualizador/manifesto.h"
#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::atualizador {

struct EstadoAtualizacao {
  std::string Alvo;
  std::string Anterior;
  std::string AnteriorBin;
  std::int64_t Tentativas = 0;
  bool Confirmado = false;
  std::string IniciadoEm;
  std::string ConfirmadoEm;

  bool operator==(const EstadoAtualizacao&) const = default;
};

// Two-space indentation, record order, no final line break.
std::string codificarEstado(const EstadoAtualizacao& e);
// Nothing when the text is not a JSON object of the record's shape.
std::optional<EstadoAtualizacao> decodificarEstado(std::string_view bytes);

inline constexpr std::string_view kArquivoEstado = "atualizacao.json";
inline constexpr std::string_view kArquivoRecusadas = "versoes-recusadas.json";

struct OpcoesInstalacao {
  std::filesystem::path dirConfig;  // where the two state files live (created 0700)
  Relogio* relogio = nullptr;       // nullptr: relogioReal()
  Disco* disco = nullptr;           // nullptr: discoReal()
  IniciarFilho iniciarFilho{};      // required: iniciadorReal(lancador) in the agent
  // The program file, asked for once when the installer is made: a swap or a rollback renames
  // over it, after which the running process can no longer name its own file. Empty:
  // executavelDesteProcesso.
  std::function<Resultado<std::filesystem::path>()> executavel{};
  // The new version's arguments; nullopt: argumentosDesteProcesso().
  std::optional<std::vector<std::string>> argumentos{};
  std::string versao{};  // the running version; empty: kVersao
  // Set while aplicar runs; nullptr: a flag of this object.
  std::atomic<bool>* emAtualizacao = nullptr;
  Duracao limiteTentativa = std::chrono::seconds(45);  // per start attempt
  Duracao intervaloConfirmacao = std::chrono::milliseconds(500);
  // An artefact larger than this is not kept: no agent build comes near it, and a body that
  // never ends must not fill the disk.
  std::uint64_t limiteArtefato = std::uint64_t{512} << 20;
  OpcoesRelease release{};
  // A stop ends an attempt in progress as a failed one and skips the rest; the rollback still
  // runs, so the old program is on disk when the process ends.
  std::stop_token parada{};
};

class Instalador {
 public:
  explicit Instalador(OpcoesInstalacao o);
  Instalador(const Instalador&) = delete;
  Instalador& operator=(const Instalador&) = delete;

  std::filesystem::path caminhoEstadoAtualizacao() const;
  std::filesystem::path caminhoRecusadas() const;

  std::optional<EstadoAtualizacao> lerEstadoAtualizacao() const;
  [[nodiscard]] Resultado<> gravarEstadoAtualizacao(const EstadoAtualizacao& e) const;
  // Runs in the new version after each welcome: confirms a pending update aimed at `versaoEmUso`.
  void confirmarAtualizacao(std::string_view versaoEmUso) const;

  // Empty when the file is missing or not valid.
  std::set<std::string> lerRecusadas() const;
  void recusarVersao(std::string_view versao) const;

  // Downloads the artefact into `destino` (created 0600, made 0755 only once its digest matches
  // the signed one). Blocks.
  [[nodiscard]] Resultado<> baixarArtefato(rede::ClienteHttp& http, const identidade::Config& cfg,
                                           const Manifesto& m, const ManifestoArtefato& a,
                                           const std::filesystem::path& destino) const;
  // Copies through destino + ".tmp" (0755), renamed onto `destino` once whole.
  [[nodiscard]] Resultado<> copiarArquivo(const std::filesystem::path& origem,
                                          const std::filesystem::path& destino) const;

  // Whether the program's folder can take the install of `m` at all, checked by doing it: the
  // ".novo" file is created and removed again, and the free space must hold the artefact (its
  // signed size, else the program's) beside the backup. The error names the path and the reason.
  // Changes nothing on disk. Blocks briefly.
  [[nodiscard]] Resultado<> verificarTerreno(const Manifesto& m) const;

  // The whole install. Success only when the new version confirmed; the caller then ends this
  // process. Blocks for up to two attempts.
  [[nodiscard]] Resultado<> aplicar(rede::ClienteHttp& http, const identidade::Config& cfg,
                                    const Manifesto& m, std::string_view chaveId);
  // The confirmed new version's process, after a successful aplicar; -1 before.
  pid_t pidNovaVersao() const { return pidNovaVersao_; }

  std::atomic<bool>& emAtualizacao() const { return *emAtualizacao_; }
  const std::string& versao() const { return versao_; }

 private:
  enum class Fim { Confirmou, Falhou, Interrompida };
  Fim tentar(int tentativa, const std::string& alvo, const std::filesystem::path& exe);

  OpcoesInstalacao o_;
  Relogio& relogio_;
  Disco& disco_;
  std::string versao_;
  Resultado<std::filesystem::path> exe_;
  pid_t pidNovaVersao_ = -1;
  mutable std::atomic<bool> proprio_{false};
  std::atomic<bool>* emAtualizacao_;
};

// confirmarAtualizacao for the configuration directory `dirConfig`, as the control channel
// calls it after each welcome.
void confirmarAtualizacao(const std::filesystem::path& dirConfig, std::string_view versaoEmUso);

}  // namespace zelto::atualizador
