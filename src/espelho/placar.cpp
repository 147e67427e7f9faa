// What a person sees of a pass: the scoreboard, the read-me beside the mirror and the progress
// line on a terminal.

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/versao.h"
#include "espelho/interno.h"

namespace zelto::espelho {

namespace {

// Left-aligned in `largura` characters counted as code points, the way the scoreboard's columns
// were first laid out; a longer text is not cut.
std::string aEsquerda(std::string_view s, std::size_t largura) {
  // The padding is worked out in code points because fmt's own width is not used for this column;
  // r keeps the original bytes untouched.
  std::size_t pontos = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so counting all other bytes counts code
  // points: "ção" is five bytes but three points, and in a column of 16 it gets 13 spaces.
  for (unsigned char c : s) pontos += (c & 0xC0) != 0x80;
  std::string r(s);
  // The test also guards the subtraction: both sides are unsigned, so a text longer than the
  // column would otherwise wrap to a huge padding.
  if (pontos < largura) r.append(largura - pontos, ' ');
  return r;
}

}  // namespace

std::string PlacarEspelho::String() const {
  const double segundos = std::chrono::duration<double>(Duracao).count();
  std::string s = fmt::format("ESPELHO — placar da passada ({}s)\n", umaCasa(segundos));
  // The header and the rows below repeat the same widths (16, 9, 9, 11, 11, 9); change them
  // together or the columns drift apart.
  s += fmt::format("{} {:>9} {:>9} {:>11} {:>11} {:>9}\n", aEsquerda("consulta", 16), "recebidas",
                   "inseridas", "atualizadas", "inalteradas", "apagadas");
  for (const PlacarConsulta& c : Consultas) {
    s += fmt::format("{} {:>9} {:>9} {:>11} {:>11} {:>9}\n", aEsquerda(c.Nome, 16), c.Recebidas,
                     c.Inseridas, c.Atualizadas, c.Inalteradas, c.Apagadas);
  }
  s += fmt::format("blobs: {} baixados, {} ja tinha (dedup por sha256), {} orfaos apagados\n",
                   BlobsNovos, BlobsJaTinha, BlobsApagados);
  // The total is added up here from the two counters, so it cannot disagree with the parts printed
  // before it.
  s += fmt::format("bytes trafegados: {} em linhas + {} em blobs = {} total\n", BytesLinhas,
                   BytesBlobs, BytesLinhas + BytesBlobs);
  return s;
}

std::filesystem::path raizEspelho(const char* valorAmbiente,
                                  const std::filesystem::path& dirConfig) {
  // An environment value that is set but empty counts as unset, so the mirror then falls back to
  // the "espelho" folder under the configuration directory.
  if (valorAmbiente != nullptr && *valorAmbiente != '\0') return valorAmbiente;
  return dirConfig / "espelho";
}

// Each office gets its own folder named by its decimal id, so office 7 lives in raiz/7 and two
// offices under one root do not mix.
std::filesystem::path dirDoEscritorio(const std::filesystem::path& raiz, std::int64_t escritorio) {
  return raiz / std::to_string(escritorio);
}

Resultado<> gravarLeiaMe(const std::filesystem::path& raiz, std::int64_t escritorio,
                         InstanteCivil agora) {
  const std::time_t t = std::chrono::system_clock::to_time_t(agora);
  std::tm tm{};
  // localtime_r fills the caller's own tm, where localtime would hand back a buffer shared by the
  // whole process. The stamp is therefore in the machine's local time zone.
  localtime_r(&t, &tm);
  // The pattern gives 19 characters for a four-digit year, plus the terminating NUL, so 32 bytes
  // leave room to spare.
  char quando[32];
  std::strftime(quando, sizeof quando, "%Y-%m-%d %H:%M:%S", &tm);
  const std::string texto = fmt::format(
      "ESPELHO DO ESCRITORIO {} — copia local do acervo (ZELTO)\n"
      "\n"
      "Esta pasta e uma copia SOMENTE-LEITURA dos seus dados. Ela nao precisa do ZELTO nem do "
      "agente para\n"
      "ser aberta.\n"
      "\n"
      "  espelho.db        indice (SQLite, com busca de texto)\n"
      "  blobs/            os arquivos, nomeados pelo sha256 do conteudo\n"
      "  abrir-espelho     programa que abre o indice no navegador desta maquina\n"
      "\n"
      "COMO ABRIR\n"
      "  1. copie esta pasta inteira para a maquina onde quer consultar\n"
      "  2. rode:  ./abrir-espelho\n"
      "  3. abra no navegador o endereco que ele imprimir (127.0.0.1)\n"
      "\n"
      "Gerado em {} pelo agente ZELTO {}.\n",
      escritorio, quando, kVersao);
  using std::filesystem::perms;
  // The permissions add up to 0644: the owner may rewrite the text, everybody else may only read
  // it.
  return gravarAtomico(
      raiz / "LEIA-ME.txt", texto,
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

Progresso::Progresso(Relogio& relogio) : relogio_(relogio), inicio_(relogio.agora()) {}

// The forced last draw shows the final counts, which the 250 ms throttle may have held back; the
// newline then leaves the line that was being redrawn. If nothing was ever shown, nothing is
// printed here either.
Progresso::~Progresso() {
  if (mostrou_) {
    talvezMostrar(true);
    std::fputc('\n', stderr);
  }
}

void Progresso::registros(std::uint64_t n) {
  registros_ += n;
  talvezMostrar(false);
}

void Progresso::arquivos(std::uint64_t n) {
  arquivos_ += n;
  talvezMostrar(false);
}

void Progresso::talvezMostrar(bool forcar) {
  const Instante agora = relogio_.agora();
  // The first call draws at once because mostrou_ is still false. After that, calls at 100 ms and
  // 260 ms after a draw skip the first and draw the second; the counters grow either way.
  if (!forcar && mostrou_ && agora - ultima_ < std::chrono::milliseconds(250)) return;
  ultima_ = agora;
  mostrou_ = true;
  const double s = std::chrono::duration<double>(agora - inicio_).count();
  // Records and files count alike in the rate: 300 records and 100 files in 2 s give 200/s. With
  // no time elapsed the rate is shown as 0 instead of dividing by zero.
  const double taxa = s > 0 ? static_cast<double>(registros_ + arquivos_) / s : 0.0;
  // The carriage return redraws over the previous line, and the trailing blanks wipe up to three
  // characters left from a longer one, as when the rate loses a digit.
  std::fprintf(stderr, "\respelho: %llu registros, %llu arquivos, %.0f/s   ",
               static_cast<unsigned long long>(registros_),
               static_cast<unsigned long long>(arquivos_), taxa);
  std::fflush(stderr);
}

}  // namespace zelto::espelho
