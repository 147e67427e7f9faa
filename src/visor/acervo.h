#pragma once
// The offices of a mirror folder and their stores, opened strictly read-only: an immutable
// SQLite connection takes no lock and creates no journal, so the folder can sit on a read-only
// medium and is never changed by a viewing. One thread at a time per Acervo.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace zelto::visor {

// Search results ranked by relevance up to this many matches; past it ranking every match costs
// too much on a large office, so the newest come first and the count stops here.
inline constexpr std::int64_t kTetoRelevancia = 1000;
inline constexpr std::int64_t kPorPagina = 20;

struct Falha {
  std::string texto;
  bool danificado = false;  // not a database, or a damaged one
};
template <class T>
using Lido = std::expected<T, Falha>;

struct Escritorio {
  std::string id;  // the folder's name
  std::filesystem::path dir;
};

// Folders under `raiz` named by a number and holding espelho.db, in numeric order; or `raiz`
// itself when it holds espelho.db.
std::vector<Escritorio> acharEscritorios(const std::filesystem::path& raiz);

struct ConsultaResumo {
  std::string nome;
  std::int64_t linhas = 0;
  std::string atualizado;
};

struct Resumo {
  std::vector<ConsultaResumo> consultas;
  std::string ultimaPassada;
  bool vazio = false;  // a database without the mirror's tables: no pass wrote it yet
};

struct Achado {
  std::string consulta;
  std::string chave;
  std::string trecho;  // the matching words between \x01 and \x02
};

struct ResultadoBusca {
  std::vector<Achado> achados;
  std::int64_t total = 0;  // at most kTetoRelevancia + 1
  bool porRelevancia = true;
};

struct CampoJson {
  std::string nome;
  std::string tipo;   // SQLite's json_type: object, array, text, integer, real, true, false, null
  std::string valor;  // the text of a scalar; the JSON text of an object or array
};

struct ArquivoGuardado {
  std::string arquivo;
  std::int64_t tamanho = 0;
  std::string mimetype;
};

// An office as the first page shows it.
struct VistaEscritorio {
  Escritorio escritorio;
  Lido<Resumo> resumo;
  bool diarioPendente = false;
};

class Acervo {
 public:
  [[nodiscard]] static Lido<std::unique_ptr<Acervo>> abrir(const Escritorio& e);
  Acervo(const Acervo&) = delete;
  Acervo& operator=(const Acervo&) = delete;
  ~Acervo();

  const Escritorio& escritorio() const { return e_; }
  // The file was replaced or changed since the opening (a pass ran meanwhile): open it again.
  bool mudou() const;
  // A pass left its last writes in espelho.db-wal; an immutable reading does not see them.
  bool temDiarioPendente() const;

  [[nodiscard]] Lido<Resumo> resumo();
  // `expressao` comes from expressaoDeBusca; `consulta` empty: every query.
  [[nodiscard]] Lido<ResultadoBusca> buscar(const std::string& expressao,
                                            const std::string& consulta, std::int64_t pagina);
  // The record's JSON text; nullopt when there is no such record.
  [[nodiscard]] Lido<std::optional<std::string>> registro(const std::string& consulta,
                                                          const std::string& chave);
  // The members of an object, or the elements of an array, in order.
  [[nodiscard]] Lido<std::vector<CampoJson>> campos(const std::string& json);
  [[nodiscard]] Lido<std::optional<ArquivoGuardado>> arquivo(const std::string& sha);
  // A query's records in key order, each with its searchable text.
  [[nodiscard]] Lido<std::vector<Achado>> listar(const std::string& consulta, std::int64_t pagina);

 private:
  Acervo(Escritorio e, sqlite3* db);
  Escritorio e_;
  sqlite3* db_;
  struct Identidade {
    std::uint64_t ino = 0;
    std::int64_t tamanho = 0;
    std::int64_t mtime = 0;
  } aberto_;
  static std::optional<Identidade> identidade(const std::filesystem::path& arquivo);
};

}  // namespace zelto::visor
