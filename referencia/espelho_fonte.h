#pragma once
// The office data that the reference backend serves to mirror passes: queries read from a
// directory of JSON files and synthetic queries of any size (processos, clientes, prazos and
// "arquivos", whose records point to generated files). Records are generated on demand, so a
// query of a million records costs no memory until some are changed. Any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::referencia {

struct OpcoesEspelho {
  // <dir>/<nome>.json: an array of objects, or {"versao", "modo", "watermark", "chave",
  // "colunas", "linhas": [objects]}; <dir>/blobs/*: files served by their SHA-256;
  // <dir>/blobs-por-nome/<nome>: files served under their own name whatever their content (a
  // digest that does not match). The directory is read again whenever a file in it changes, so a
  // test edits the office's data between passes by rewriting these files.
  std::filesystem::path diretorio;
  std::size_t sintetico = 0;  // records of each synthetic query; 0: none
};

class FonteEspelho {
 public:
  [[nodiscard]] static Resultado<std::unique_ptr<FonteEspelho>> montar(const OpcoesEspelho& o,
                                                                       Relogio& relogio);
  ~FonteEspelho();

  // The JSON texts of the answers' "data" members.
  std::string manifesto();
  // NaoEncontrado: unknown query; Invalido: a `desde` or `cursor` this service did not issue.
  [[nodiscard]] Resultado<std::string> pagina(const std::string& nome, std::size_t limite,
                                              std::string_view desde, std::string_view cursor);
  [[nodiscard]] Resultado<std::string> chaves(const std::string& nome);
  // The bytes of a file named by its digest (lower-case hex).
  std::optional<std::string> blob(const std::string& sha);

  // Test and benchmark knobs: change (new content, new clock) or delete n records of a query.
  [[nodiscard]] Resultado<std::size_t> alterar(const std::string& nome, std::size_t n);
  [[nodiscard]] Resultado<std::size_t> apagar(const std::string& nome, std::size_t n);

  // The server clock's text form, and back. Microseconds since the epoch.
  static std::string textoRelogio(std::int64_t micros);
  static std::optional<std::int64_t> lerRelogio(std::string_view texto);

  struct Consulta;

 private:
  FonteEspelho(Relogio& relogio, std::int64_t inicio);
  std::int64_t tique();  // a strictly increasing clock; mu_ held
  Consulta* achar(const std::string& nome);
  // Reads the directory again when its listing (names, sizes, times) changed; mu_ held.
  [[nodiscard]] Resultado<> lerDiretorio();

  Relogio& relogio_;
  const std::int64_t inicio_;  // the clock of every record never changed
  mutable std::mutex mu_;
  std::filesystem::path diretorio_;
  std::string assinaturaDiretorio_;                     // protegido por mu_
  std::vector<std::unique_ptr<Consulta>> doDiretorio_;  // protegido por mu_
  std::vector<std::unique_ptr<Consulta>>
      consultas_;             // synthetic: fixed after montar; overlays under mu_
  std::int64_t ultimoTique_;  // protegido por mu_
  std::map<std::string, std::filesystem::path> blobsDiretorio_;  // protegido por mu_
  std::map<std::string, std::size_t> blobsSinteticos_;  // protegido por mu_; built on first use
  std::size_t nSintetico_ = 0;
};

}  // namespace zelto::referencia
