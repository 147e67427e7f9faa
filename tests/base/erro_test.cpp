#include "base/erro.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

Resultado<int> lerNada() { return falha("arquivo sumiu", Tipo::NaoEncontrado); }

Resultado<int> abrirCofre() {
  auto r = lerNada();
  if (!r) return falha("abrir cofre", r.error());
  return *r;
}

TEST(ErroTest, EnvolverEncadeiaTextoETipo) {
  auto r = abrirCofre();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "abrir cofre: arquivo sumiu");
  EXPECT_TRUE(r.error().tem(Tipo::NaoEncontrado));
  EXPECT_FALSE(r.error().tem(Tipo::Recusado));
  ASSERT_NE(r.error().causa(), nullptr);
  EXPECT_EQ(r.error().causa()->mensagem(), "arquivo sumiu");
  Erro outro = Erro::envolver("x", Erro("y", Tipo::Recusado));
  Erro mais = Erro::envolver("z", outro);
  EXPECT_EQ(mais.mensagem(), "z: x: y");
  EXPECT_TRUE(mais.tem(Tipo::Recusado));
}

}  // namespace
}  // namespace zelto
