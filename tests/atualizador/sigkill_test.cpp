// A SIGKILL at every disk call of an install (download, backup, swap, state writes, attempts,
// rollback): whatever moment it hits, the program file runs and is one of the two versions, and
// the state file is either absent or whole, and the next start of the new version confirms it.

#include <csignal>
#include <filesystem>
#include <string>

#include "apoio.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/processo.h"
#include "fakes/temporario.h"

namespace zelto::atualizador {
namespace {

namespace fs = std::filesystem;

// The old program answers --versao; the new one too, and otherwise confirms in the state file
// of the configuration directory it gets as its first argument, as the real one does after its
// welcome, and keeps running a little.
constexpr const char* kAntigo = "#!/bin/sh\necho 1.0.0\n";
constexpr const char* kNovo =
    "#!/bin/sh\n"
    "if [ \"$1\" = --versao ]; then echo 2.0.0; exit 0; fi\n"
    "printf '{\"alvo\": \"2.0.0\", \"anterior\": \"1.0.0\", \"confirmado\": true}' "
    "> \"$1/confirmacao.tmp\" && mv \"$1/confirmacao.tmp\" \"$1/atualizacao.json\"\n"
    "exec sleep 2\n";

TEST(SigkillTest, QualquerPontoDeixaUmProgramaQueRodaEUmEstadoLegivel) {
  teste::CanalFalso canal;
  canal.publicar("2.0.0", kNovo);
  zelto::teste::DiretorioTemporario tmp;
  int mortes = 0;
  bool terminou = false;
  for (int n = 1; n <= 300 && !terminou; ++n) {
    SCOPED_TRACE("SIGKILL antes da chamada " + std::to_string(n));
    // A directory per crash point: a new version left running by the killed process writes only
    // into its own.
    const fs::path dir = tmp / fmt::format("config-{}", n);
    const fs::path exe = tmp / fmt::format("bin-{}", n) / "zelto-vidudo";
    fs::create_directories(exe.parent_path());
    ASSERT_TRUE(gravarAtomico(exe, kAntigo, fs::perms(0755)));
    auto v = executar({.programa = ZELTO_BINARIOS "/tests/atualizador/vitima_atualizacao",
                       .argumentos = {dir.string(), exe.string(), canal.cfg().BackendURL,
                                      canal.chaveTexto(), std::to_string(n)},
                       .juntarErros = true});
    ASSERT_TRUE(v);
    if (v->status == 128 + SIGKILL) {
      ++mortes;
    } else {
      ASSERT_EQ(v->status, 0) << v->saida;
      terminou = true;
    }

    // The next start: the program file runs and is one version or the other, whole.
    auto versao = executar({.programa = exe.string(), .argumentos = {"--versao"}});
    ASSERT_TRUE(versao) << versao.error().mensagem();
    ASSERT_EQ(versao->status, 0);
    ASSERT_TRUE(versao->saida == "1.0.0\n" || versao->saida == "2.0.0\n") << versao->saida;
    // Nothing beside it is executable unless it is a whole version.
    for (auto& e : fs::directory_iterator(exe.parent_path())) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      if ((st.st_mode & 0111) == 0) continue;
      const std::string b = lerArquivo(e.path()).value_or("");
      EXPECT_TRUE(b == kAntigo || b == kNovo || e.path().extension() == ".tmp")
          << e.path() << " executavel com " << b.size() << " bytes";
      if (e.path().extension() == ".tmp") {
        EXPECT_TRUE(std::string(kAntigo).starts_with(b) || std::string(kNovo).starts_with(b));
      }
    }
    // The state file is absent or whole, and the new version confirms it at its first welcome.
    Instalador inst(OpcoesInstalacao{.dirConfig = dir});
    if (fs::exists(inst.caminhoEstadoAtualizacao())) {
      auto e = inst.lerEstadoAtualizacao();
      ASSERT_TRUE(e) << lerArquivo(inst.caminhoEstadoAtualizacao()).value_or("");
      if (versao->saida == "2.0.0\n") {
        inst.confirmarAtualizacao("2.0.0");
        EXPECT_TRUE(inst.lerEstadoAtualizacao()->Confirmado);
      }
    }
  }
  EXPECT_TRUE(terminou);
  EXPECT_GT(mortes, 20);
}

}  // namespace
}  // namespace zelto::atualizador
