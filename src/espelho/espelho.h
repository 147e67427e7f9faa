#pragma once
// The office mirror: one pass copies the office's queries from the backend into a local SQLite
// index with full-text search, fetches the files the records point to, writes a read-me, and
// returns the scoreboard that the command-line mode prints. One pass runs on one thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "identidade/backend.h"
#include "identidade/config.h"

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::identidade {
class Cofre;
}

namespace zelto::espelho {

inline constexpr std::chrono::milliseconds kLimiteGet = std::chrono::seconds(300);
inline constexpr std::size_t kTamanhoPagina = 500;
// Files downloaded at once over the HTTP client's kept connections.
inline constexpr std::size_t kDownloadsSimultaneos = 4;
// Downloaded files flushed together before they are renamed into place.
inline constexpr std::size_t kArquivosPorSync = 1000;

struct OpcoesEspelho {
  std::filesystem::path raiz;  // the mirror root (see raizEspelho)
  // The viewer program every pass copies into the root; empty: none known (the pass says so).
  std::filesystem::path programaVisor;
  identidade::Cofre* cofre = nullptr;                // required; without it: "sem cofre"
  identidade::OpcoesBackend backend{};               // challenge and session requests
  std::chrono::milliseconds limiteGet = kLimiteGet;  // each mirror GET, body included
  std::size_t downloadsSimultaneos = kDownloadsSimultaneos;
  std::size_t arquivosPorSync = kArquivosPorSync;
  Relogio* relogio = nullptr;  // null: the real clock
  // Records and files done, on standard error; the caller turns it on only for a terminal.
  bool progresso = false;
  // Called inside a page's transaction after each record is written. Tests only.
  std::function<void(std::uint64_t registrosGravados)> aoGravarParaTeste{};
};

struct PlacarConsulta {
  std::string Nome;
  std::int64_t Recebidas = 0;
  std::int64_t Inseridas = 0;
  std::int64_t Atualizadas = 0;
  std::int64_t Inalteradas = 0;
  std::int64_t Apagadas = 0;
  bool operator==(const PlacarConsulta&) const = default;
};

struct PlacarEspelho {
  std::vector<PlacarConsulta> Consultas;
  std::int64_t BlobsNovos = 0;
  std::int64_t BlobsJaTinha = 0;
  std::int64_t BlobsApagados = 0;
  std::int64_t BytesLinhas = 0;
  std::int64_t BytesBlobs = 0;
  std::chrono::nanoseconds Duracao{0};

  // The scoreboard as the command-line mode prints it, every line ended by a line break.
  std::string String() const;
};

// One pass. `somente` empty: every query of the manifest and the file step; otherwise only the
// query of that exact name and no file step. Blocks.
[[nodiscard]] Resultado<PlacarEspelho> sincronizarEspelho(rede::ClienteHttp& http,
                                                          const identidade::Config& cfg,
                                                          std::string_view somente,
                                                          const OpcoesEspelho& o);

// The value of ZELTO_ESPELHO_DIR when set and not empty (`valorAmbiente`, null when unset), else
// <dirConfig>/espelho.
std::filesystem::path raizEspelho(const char* valorAmbiente,
                                  const std::filesystem::path& dirConfig);
// <raiz>/<escritorio in decimal>
std::filesystem::path dirDoEscritorio(const std::filesystem::path& raiz, std::int64_t escritorio);

// The searchable text of a record's JSON: the string members longer than 2 bytes in ascending
// order of member name, each followed by one blank. Empty when the text is not a JSON object.
std::string textoDeBusca(std::string_view dados);
// Blanks, ":" and "+" percent-escaped; everything else unchanged.
std::string urlEscapar(std::string_view s);
// ".pdf" for "Contrato.PDF"; empty without a dot after the last "/" or past 10 bytes.
std::string extensaoDe(std::string_view nome);

// <raiz>/LEIA-ME.txt, mode 0644, replaced whole; `agora` gives the "Gerado em" line (local time).
[[nodiscard]] Resultado<> gravarLeiaMe(const std::filesystem::path& raiz, std::int64_t escritorio,
                                       InstanteCivil agora);

}  // namespace zelto::espelho
