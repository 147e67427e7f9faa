#pragma once
// The mirror's inner pieces, shared by its files, its tests and its fuzz target: the mirror
// session, the store and its statements, the decoders of the backend's answers, and the steps of
// a pass. One thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "identidade/config.h"

#include "base/erro.h"
#include "base/pool.h"
#include "espelho/espelho.h"
#include "espelho/sqlite.h"

namespace zelto::espelho {

// ---- answers of the backend (all inside "result" then "data") ----

struct ConsultaManifesto {
  std::string nome;
  std::int64_t versao = 0;
  std::string chave;
  std::string modo;
  std::optional<std::string> watermark;
  std::vector<std::string> colunas;
};

struct Manifesto {
  std::string manifestoVersao;
  std::vector<ConsultaManifesto> consultas;
};

struct LinhaManifesto {
  std::string chave;
  std::string hash;
  std::string linha;  // the record's JSON text exactly as received
  // textoDeBusca(linha), when worked out ahead (off the writing thread); else worked out when
  // the record is written.
  std::optional<std::string> busca;
};

struct Pagina {
  std::vector<LinhaManifesto> linhas;
  std::optional<std::string> proximoCursor;
  std::string relogio;
};

// Members missing or null read as empty; a member of another type, or a text that is not JSON,
// is Invalido. `corpo` is padded in place for the parser.
[[nodiscard]] Resultado<Manifesto> decodificarManifesto(std::string& corpo);
[[nodiscard]] Resultado<Pagina> decodificarPagina(std::string& corpo);
// A missing or null "chaves" is Invalido too: read as empty it would delete every local record.
// So is a second "chaves". Each key goes to `cadaChave` as it is read, so that a list of any
// length costs no memory here; `cadaChave` returning an error ends the reading with it.
[[nodiscard]] Resultado<> decodificarChaves(
    std::string_view corpo, const std::function<Resultado<>(std::string_view)>& cadaChave);
// The same, gathered in a set.
[[nodiscard]] Resultado<std::unordered_set<std::string>> decodificarChaves(std::string& corpo);

// ---- the mirror session ----

class SessaoEspelho {
 public:
  SessaoEspelho(rede::ClienteHttp& http, identidade::Config cfg, std::string token,
                std::int64_t escritorio, std::chrono::milliseconds limite,
                std::string raizesPemParaTeste = {});

  // One GET of backendUrl + caminho with the session's bearer token. Any status is returned; an
  // error only when the request cannot be made or the time limit passes. Several threads at once.
  [[nodiscard]] Resultado<identidade::RespostaBackend> get(std::string_view caminho);

  const identidade::Config& cfg() const { return cfg_; }
  const std::string& token() const { return token_; }
  std::int64_t escritorio() const { return escritorio_; }
  std::int64_t bytesLidos() const { return bytesLidos_->load(); }

 private:
  rede::ClienteHttp* http_;  // borrowed; a pointer keeps the session assignable
  identidade::Config cfg_;
  std::string token_;
  std::int64_t escritorio_ = 0;
  // Counted by the file step's download workers at once; behind a pointer so the session moves.
  std::unique_ptr<std::atomic<std::int64_t>> bytesLidos_ =
      std::make_unique<std::atomic<std::int64_t>>(0);
  std::chrono::milliseconds limite_;
  std::string raizes_;
};

[[nodiscard]] Resultado<SessaoEspelho> abrirSessaoEspelho(rede::ClienteHttp& http,
                                                          const identidade::Config& cfg,
                                                          const OpcoesEspelho& o);

// ---- the store ----

// The statements a pass reuses, prepared once per store.
enum Sql : int {
  kVersaoERelogio,
  kDescartarLinhas,
  kDescartarBusca,
  kHashGuardado,
  kGravarLinha,
  kInserirLinha,
  kTemLinhas,
  kTirarBusca,
  kTirarBuscaSemLinha,
  kPorBusca,
  kChavesLocais,
  kApagarLinha,
  kContarLinhas,
  kGravarConsulta,
  kArquivosATer,
  kGravarBlob,
  kBlobRegistrado,
  kEsquecerBlob,
  kMeta,
  kComecar,
  kConfirmar,
  kDesfazer,
  // Connection-local tables that keep a pass's long lists on disk rather than in memory.
  kCriarChavesServidor,
  kLimparChavesServidor,
  kPorChaveServidor,
  kSumidas,
  kCriarAlvos,
  kLimparAlvos,
  kPorAlvo,
  kLerAlvos,
  kEhAlvo,
  kTotalSql
};
// The text of a statement.
std::string_view textoSql(Sql qual);
// The schema, executed in this order at every opening.
extern const std::string_view kEsquema[6];

// Set on every connection that writes the store, after journal_mode and busy_timeout.
inline constexpr std::string_view kPragmasDeEscrita =
    "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384";

// The office's database with the statements a pass reuses on every page.
class Loja {
 public:
  Loja(Banco banco, std::filesystem::path dir);
  Loja(const Loja&) = delete;
  Loja& operator=(const Loja&) = delete;
  ~Loja();

  Banco& banco() { return banco_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Prepared once, on first use.
  [[nodiscard]] Resultado<Comando*> comando(Sql qual);

 private:
  Banco banco_;
  std::filesystem::path dir_;
  std::vector<std::optional<Comando>> comandos_;
};

// <dir do escritorio>/blobs (0700, parents included, partial files removed), espelho.db with WAL
// and a busy timeout of 5000 ms, the schema, and mode 0600 on the file.
[[nodiscard]] Resultado<std::unique_ptr<Loja>> abrirBanco(const std::filesystem::path& raiz,
                                                          std::int64_t escritorio);
// Removes what a pass killed mid-write left in blobs/: the temporaries of files never renamed.
void removerParciais(const std::filesystem::path& dirBlobs);
// Upserts one meta pair; errors are ignored.
void metaGravar(Loja& loja, std::string_view chave, std::string_view valor);

// ---- the steps of a pass ----

class Progresso;

struct Contexto {
  SessaoEspelho& sessao;
  Loja& loja;
  const OpcoesEspelho& o;
  Relogio& relogio;
  Progresso* progresso = nullptr;
  // One worker for the page asked for ahead while the current one is written; it outlives
  // every request it was given.
  PoolTarefas& adiante;
};

[[nodiscard]] Resultado<PlacarConsulta> sincronizarConsulta(Contexto& x,
                                                            const ConsultaManifesto& c);
// `vazia`: the query held no record when its pass began (see sincronizarConsulta), so a record
// is looked up only when its plain insertion finds its key taken.
[[nodiscard]] Resultado<> gravarPagina(Contexto& x, const std::vector<LinhaManifesto>& linhas,
                                       PlacarConsulta& p, bool vazia = false);
[[nodiscard]] Resultado<std::int64_t> reconciliar(Contexto& x, const std::string& nome);

struct ContagemBlobs {
  std::int64_t novos = 0;
  std::int64_t jaTinha = 0;
  std::int64_t apagados = 0;
};
// The counts come back with the error too (apagados 0), as far as the step got.
struct ResultadoBlobs {
  ContagemBlobs contagem;
  std::optional<Erro> erro;
};
ResultadoBlobs sincronizarBlobs(Contexto& x);

// The viewer program's file name, in the mirror root as beside the agent.
inline constexpr std::string_view kNomeVisor = "abrir-espelho";
// Copies `programa` to <raiz>/abrir-espelho (0755, atomically) unless the same bytes are there
// already. A missing program or a failed copy is one log line: the pass goes on.
void instalarVisor(const std::filesystem::path& raiz, const std::filesystem::path& programa);

// Progress on standard error: records and files done and the rate, at most a few times a
// second, ended by a line break.
class Progresso {
 public:
  explicit Progresso(Relogio& relogio);
  ~Progresso();
  void registros(std::uint64_t n);
  void arquivos(std::uint64_t n);

 private:
  void talvezMostrar(bool forcar);
  Relogio& relogio_;
  Instante inicio_;
  Instante ultima_{};
  std::uint64_t registros_ = 0;
  std::uint64_t arquivos_ = 0;
  bool mostrou_ = false;
};

}  // namespace zelto::espelho
