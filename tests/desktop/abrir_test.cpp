#include "desktop/abrir.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/log.h"
#include "base/processo.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/temporario.h"

namespace zelto::desktop {
namespace {

// Puts stand-in openers on an empty search path; each writes its name and arguments to a file.
class AbrirTest : public ::testing::Test {
 protected:
  void criar(const std::string& nome) {
    const auto p = dir_ / nome;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > " << (dir_ / "chamada").string()
                     << ".tmp && /bin/mv " << (dir_ / "chamada").string() << ".tmp "
                     << (dir_ / "chamada").string() << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string chamada() {
    if (!teste::esperarAte([&] { return std::filesystem::exists(dir_ / "chamada"); })) return "";
    return *lerArquivo(dir_ / "chamada");
  }
  teste::DiretorioTemporario dir_;
  // The openers are looked for on this search path only.
  const Lancador lancador_{Variaveis({"PATH=" + dir_.raiz().string()})};
};

TEST_F(AbrirTest, PrimeiroAbridorAchadoRecebeOAlvoComoUnicoArgumento) {
  struct Caso {
    std::vector<std::string> existentes;
    std::string esperado;  // program name, then arguments
  };
  const std::string alvo = "/tmp/a b;$(touch x)/status.html";
  const Caso casos[] = {
      {{"xdg-open", "gio", "open"}, "xdg-open|" + alvo + "|"},
      {{"gio", "open"}, "gio|open|" + alvo + "|"},
      {{"open"}, "open|" + alvo + "|"},
  };
  for (const auto& c : casos) {
    for (const auto& e : std::filesystem::directory_iterator(dir_.raiz())) {
      std::filesystem::remove(e.path());
    }
    for (const auto& n : c.existentes) criar(n);
    EXPECT_TRUE(abrirNoDesktop(lancador_, alvo));
    const std::string v = chamada();
    // $0 is the full path; the rest reached the opener untouched by any shell.
    ASSERT_FALSE(v.empty()) << c.esperado;
    EXPECT_EQ(v.substr(v.rfind('/', v.find('|')) + 1), c.esperado);
    EXPECT_FALSE(std::filesystem::exists("x"));
  }
}

TEST_F(AbrirTest, SemAbridorLogaENaoAbre) {
  std::vector<std::string> linhas;
  {
    teste::LogCapturado log;
    EXPECT_FALSE(abrirNoDesktop(lancador_, "/tmp/status.html"));
    linhas = log.linhas();
  }
  ASSERT_EQ(linhas.size(), 1u);
  EXPECT_NE(linhas[0].find("bandeja: nao achei como abrir /tmp/status.html nesta maquina"),
            std::string::npos);
}

}  // namespace
}  // namespace zelto::desktop
