// Two saves of one document with no channel, each stored as the pending pair over the previous
// one, in a process that kills itself with SIGKILL just before its Nth file-changing call counted
// from the first store (records, bytes, flushes, renames). What a power cut or the OOM killer
// leaves in the session directory.
// Usage: pendente_interrompido <dirConfig> <sessao> <N> <primeira> <segunda>
//        (prints "escritas: K" when it was not killed)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/processo.h"
#include "fakes/esperar.h"
#include "fakes/morte/morte_na_escrita.h"
#include "word/word.h"

namespace {

// Written by the system call itself: the editor's save is not one of the counted calls.
bool salvarComoOEditor(const std::string& caminho, const std::string& bytes) {
  const int fd = ::open(caminho.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      ::syscall(SYS_write, fd, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 6) {
    std::fprintf(stderr,
                 "uso: pendente_interrompido <dirConfig> <sessao> <N> <primeira> <segunda>\n");
    return 2;
  }
  const std::string id = argv[2];
  const std::uint64_t alvo = std::strtoull(argv[3], nullptr, 10);
  const std::string primeira = argv[4];
  const std::string segunda = argv[5];

  std::atomic<int> guardadas{0};
  zelto::capturarLogParaTeste([&](std::string_view linha) {
    if (linha.find("ZELTO inalcancavel") != std::string_view::npos) ++guardadas;
    std::fwrite(linha.data(), 1, linha.size(), stderr);
  });
  const zelto::Lancador lancador{zelto::Variaveis()};
  zelto::word::EstadoWord word(
      [&](std::string texto) -> zelto::Resultado<> {
        const auto m = nlohmann::json::parse(texto, nullptr, false);
        if (!m.is_object() || !m.contains("conteudoBase64")) std::abort();
        auto conteudo = zelto::decodificarBase64(m["conteudoBase64"].get<std::string>());
        if (conteudo && *conteudo == primeira) zelto::teste::armarMorteNaEscrita(alvo);
        return zelto::falha("sem canal com o servidor", zelto::Tipo::Temporario);
      },
      zelto::word::OpcoesWord{.dirConfig = argv[1],
                              .abridor = "zelto-abridor-inexistente",
                              .intervaloVigia = 5ms,
                              .esperaAssentar = 2ms,
                              .esperaResposta = 1s},
      lancador);
  const nlohmann::json dados = {{"sessionId", id},
                                {"nome", "Peticao.docx"},
                                {"conteudoBase64", zelto::codificarBase64("original")},
                                {"fileId", 7}};
  if (word.tratar("abrir", &dados).status != 200) return 1;
  const std::string doc = word.dirDaSessao(id) / "Peticao.docx";
  if (!salvarComoOEditor(doc, primeira) ||
      !zelto::teste::esperarAte([&] { return guardadas == 1; })) {
    return 1;
  }
  if (!salvarComoOEditor(doc, segunda) ||
      !zelto::teste::esperarAte([&] { return guardadas == 2; })) {
    return 1;
  }
  word.parar();
  std::printf("escritas: %llu\n",
              static_cast<unsigned long long>(zelto::teste::escritasContadas()));
  return 0;
}
