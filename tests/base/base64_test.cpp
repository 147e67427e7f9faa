#include "base/base64.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(Base64Test, VetoresDaRfc4648IdaEVolta) {
  struct Caso {
    const char* bytes;
    const char* texto;
  } casos[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(codificarBase64(c.bytes), c.texto);
    auto r = decodificarBase64(c.texto);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.bytes);
  }
  std::string todos;
  for (int i = 0; i < 256; ++i) todos.push_back(static_cast<char>(i));
  EXPECT_EQ(*decodificarBase64(codificarBase64(todos)), todos);
}

TEST(Base64Test, DecodificacaoRecusaComOByteCulpado) {
  struct Caso {
    const char* texto;
    const char* erro;
  } casos[] = {
      {"Zm8", "illegal base64 data at input byte 0"},       // padding missing
      {"Zm9vYg", "illegal base64 data at input byte 4"},    // padding missing in the 2nd quantum
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},  // outside the alphabet
      {"Zm 9v", "illegal base64 data at input byte 2"},     // blanks are not skipped
      {"Z===", "illegal base64 data at input byte 1"},      // padding too early
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zg=x", "illegal base64 data at input byte 3"},      // half padding
      {"Zm9v-_", "illegal base64 data at input byte 4"},    // URL alphabet
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    auto r = decodificarBase64(c.texto);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), c.erro);
    EXPECT_TRUE(r.error().tem(Tipo::Invalido));
  }
}

TEST(Base64Test, QuebrasDeLinhaSaoIgnoradas) {
  auto r = decodificarBase64("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "foobar");
  auto p = decodificarBase64("Zg=\n=");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "f");
}

}  // namespace
}  // namespace zelto
