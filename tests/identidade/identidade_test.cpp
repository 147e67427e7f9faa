// The device's identity helpers, checked by OpenSSL's C API and once by the openssl command line.

#include "identidade/identidade.h"

#include <fstream>
#include <string>

#include "identidade_apoio.h"
#include "verificador_openssl.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"

namespace zelto::identidade {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class IdentidadeTest : public teste::IdentidadeTest {
 protected:
  void gravar(const std::string& nome, std::string_view bytes) {
    std::ofstream(tmp_ / nome, std::ios::binary) << bytes;
  }
};

TEST_F(IdentidadeTest, AssinaturaDoNonceCobreOsBytesDecodificados) {
  auto chave = cripto::ChaveEc::gerar();
  const std::string publica = teste::publicaDaChavePrivada(*chave->pemPkcs8());
  for (std::string_view nonce : {"AAECAwQFBgcICQ==", "qg==", "", "3q2+7w=="}) {
    SCOPED_TRACE(nonce);
    auto a = assinarNonceDoServidor(*chave, nonce);
    ASSERT_TRUE(a) << a.error().mensagem();
    EXPECT_TRUE(teste::nonceAssinadoPor(publica, nonce, *a));
    // Standard alphabet with padding: a DER signature of P-256 is 70 to 72 bytes.
    std::string der;
    ASSERT_TRUE(teste::base64Openssl(*a, der));
    EXPECT_GE(der.size(), 8u);
    EXPECT_LE(der.size(), 72u);
    EXPECT_EQ(der[0], '\x30');
    // A signature of the Base64 text instead of the bytes must not pass for one.
    if (!nonce.empty()) {
      EXPECT_FALSE(teste::nonceAssinadoPor(publica, codificarBase64(nonce), *a));
    }
  }
  EXPECT_NE(*assinarNonceDoServidor(*chave, "qg=="), *assinarNonceDoServidor(*chave, "qg=="));
}

TEST_F(IdentidadeTest, NonceForaDoBase64PadraoERecusado) {
  auto chave = cripto::ChaveEc::gerar();
  for (std::string_view nonce : {"qg", "q-_g", "qg==qg==", "q g=",
                                 "qg=="
                                 "\x01"}) {
    SCOPED_TRACE(nonce);
    auto a = assinarNonceDoServidor(*chave, nonce);
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error().mensagem(), StartsWith("nonce ilegivel: illegal base64 data at input"));
    EXPECT_TRUE(a.error().tem(Tipo::Invalido));
  }
}

TEST_F(IdentidadeTest, LinhaDeComandoDoOpensslConfirmaAssinaturaECsr) {
  auto chave = cripto::ChaveEc::gerar();
  const std::string pem = *chave->pemPkcs8();
  gravar("chave.pem", pem);
  const std::string nonce = "c2luYWwgZG8gc2Vydmlkb3IgMTIzNDU2Nzg5MA==";
  auto a = assinarNonceDoServidor(*chave, nonce);
  ASSERT_TRUE(a);
  gravar("nonce.bin", *decodificarBase64(nonce));
  gravar("assinatura.der", *decodificarBase64(*a));
  auto pub = openssl({"pkey", "-in", (tmp_ / "chave.pem").string(), "-pubout", "-out",
                      (tmp_ / "pub.pem").string()});
  if (!pub) GTEST_SKIP() << "openssl nao instalado";
  ASSERT_TRUE(pub->ok()) << pub->saida;
  auto v = openssl({"dgst", "-sha256", "-verify", (tmp_ / "pub.pem").string(), "-signature",
                    (tmp_ / "assinatura.der").string(), (tmp_ / "nonce.bin").string()});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok()) << v->saida;
  EXPECT_THAT(v->saida, HasSubstr("Verified OK"));

  auto csr = cripto::gerarCsr(*chave, "dsp-teste", kOrganizacaoCsr);
  gravar("pedido.csr", *csr);
  auto r = openssl({"req", "-in", (tmp_ / "pedido.csr").string(), "-noout", "-verify", "-subject",
                    "-text", "-nameopt", "sep_multiline"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << r->saida;
  EXPECT_THAT(r->saida, HasSubstr("verify OK"));
  EXPECT_THAT(r->saida, HasSubstr("\n    CN=dsp-teste\n"));
  EXPECT_THAT(r->saida, HasSubstr("\n    O=ZELTO Vidudo\n"));
  EXPECT_THAT(r->saida, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(r->saida, HasSubstr("NIST CURVE: P-256"));
}

TEST_F(IdentidadeTest, CertificadoDoConfig) {
  const auto agora = std::chrono::system_clock::now();
  const auto ca = novaCa(agora);
  Config c;
  c.CertPEM = "lixo antes\n" + ca.pem;
  auto ok = certificadoDoConfig(c);
  ASSERT_TRUE(ok) << ok.error().mensagem();
  EXPECT_EQ(ok->sujeitoCn(), "CA de teste");

  c.CertPEM = "sem bloco nenhum";
  auto sem = certificadoDoConfig(c);
  ASSERT_FALSE(sem);
  EXPECT_EQ(sem.error().mensagem(), "certificado do config ilegivel");

  // A block of another type is still parsed, and its failure is the parser's own.
  c.CertPEM = "-----BEGIN COISA-----\nAAAA\n-----END COISA-----\n";
  auto outro = certificadoDoConfig(c);
  ASSERT_FALSE(outro);
  EXPECT_NE(outro.error().mensagem(), "certificado do config ilegivel");
  EXPECT_TRUE(outro.error().tem(Tipo::Invalido));
}

TEST_F(IdentidadeTest, ChaveDoCofre) {
  Config c;
  c.DeviceID = "dsp-k";
  auto nada = chaveDoCofre(c, cofre_);
  ASSERT_FALSE(nada);
  EXPECT_TRUE(nada.error().tem(Tipo::NaoEncontrado)) << nada.error().mensagem();

  auto ed = cripto::ChaveEd25519::gerar();
  const std::string pkcs8Ed25519 =
      "-----BEGIN PRIVATE KEY-----\n" +
      codificarBase64(
          std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
          *ed->semente()) +
      "\n-----END PRIVATE KEY-----\n";
  struct Caso {
    const char* nome;
    std::string pem;
    std::string esperado;  // "" : any error other than the two texts
  };
  const Caso casos[] = {
      {"texto sem PEM", "nao e pem", "chave do cofre ilegivel"},
      {"PEM que nao e PKCS#8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       ""},
      {"PKCS#8 Ed25519", pkcs8Ed25519, "chave do cofre nao e ECDSA"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    ASSERT_TRUE(cofre_.guardarChave("dsp-k", caso.pem));
    auto r = chaveDoCofre(c, cofre_);
    ASSERT_FALSE(r);
    if (caso.esperado.empty()) {
      EXPECT_NE(r.error().mensagem(), "chave do cofre ilegivel");
      EXPECT_NE(r.error().mensagem(), "chave do cofre nao e ECDSA");
    } else {
      EXPECT_EQ(r.error().mensagem(), caso.esperado);
    }
  }

  auto boa = cripto::ChaveEc::gerar();
  ASSERT_TRUE(cofre_.guardarChave("dsp-k", *boa->pemPkcs8()));
  auto lida = chaveDoCofre(c, cofre_);
  ASSERT_TRUE(lida) << lida.error().mensagem();
  EXPECT_TRUE(lida->publica() == boa->publica());
}

}  // namespace
}  // namespace zelto::identidade
