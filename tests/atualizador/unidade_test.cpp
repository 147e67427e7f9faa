// The hand-over to the login unit, against a stand-in for the service manager's socket.

#include "atualizador/unidade.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "apoio.h"
#include <gtest/gtest.h>

#include "fakes/temporario.h"

namespace zelto::atualizador {
namespace {

using namespace std::chrono_literals;

class UnidadeTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  zelto::teste::DiretorioTemporario tmp_;
};

TEST_F(UnidadeTest, NomeiaONovoProcessoPrincipalEEsperaOGerenteLer) {
  teste::UnidadeFalsa gerente(tmp_ / "notify");
  ::setenv("NOTIFY_SOCKET", gerente.caminho().c_str(), 1);
  auto r = entregarUnidade(4242);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_TRUE(*r);
  // Acknowledged: the barrier came after the hand-over and was answered before the return.
  EXPECT_EQ(gerente.mensagens(), (std::vector<std::string>{"MAINPID=4242", "BARRIER=1"}));
}

TEST_F(UnidadeTest, GerenteQueNaoLeDaErroNoLimiteESemGerenteNadaEEnviado) {
  teste::UnidadeFalsa mudo(tmp_ / "notify", false);
  ::setenv("NOTIFY_SOCKET", mudo.caminho().c_str(), 1);
  auto r = entregarUnidade(4242, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem().rfind("esperar a unidade systemd ler o aviso: ", 0), 0u)
      << r.error().mensagem();

  ::unsetenv("NOTIFY_SOCKET");
  auto s = entregarUnidade(4242);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
}

}  // namespace
}  // namespace zelto::atualizador
