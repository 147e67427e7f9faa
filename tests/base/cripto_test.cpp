#include "base/cripto.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temporario.h"

namespace zelto::cripto {
namespace {

using namespace std::chrono_literals;

std::string deHex(std::string_view h) {
  std::string r;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    r.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return r;
}

InstanteCivil segundos(std::int64_t s) { return std::chrono::system_clock::from_time_t(s); }

TEST(CriptoTest, ResumosConferemComVetoresConhecidos) {
  EXPECT_EQ(shaHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacSha256("", "x").size(), 32u);
  Sha256 s;
  s.atualizar("a");
  s.atualizar("");
  s.atualizar("bc");
  EXPECT_EQ(s.finalHex(), shaHex("abc"));
  EXPECT_EQ(s.finalHex(), shaHex(""));  // reset after final
}

TEST(CriptoTest, BytesAleatoriosTemOTamanhoPedidoEVariam) {
  auto a = bytesAleatorios(32), b = bytesAleatorios(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(bytesAleatorios(0)->size(), 0u);
}

TEST(CriptoTest, ChaveEcIdaEVoltaPorPkcs8) {
  auto k = ChaveEc::gerar();
  ASSERT_TRUE(k) << k.error().mensagem();
  auto pem = k->pemPkcs8();
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  // Text before the block is skipped, as the vault may hand back anything around it.
  auto de_volta = ChaveEc::lerPem("lixo antes\n" + *pem);
  ASSERT_TRUE(de_volta) << de_volta.error().mensagem();
  EXPECT_TRUE(de_volta->publica() == k->publica());
  auto ponto = k->pontoPublico();
  ASSERT_TRUE(ponto);
  EXPECT_EQ(ponto->size(), 65u);
  EXPECT_EQ((*ponto)[0], '\x04');
  auto pub = ChavePublica::lerPem(*k->pemPublico());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(*pub == k->publica());
  EXPECT_FALSE(*pub == ChaveEc::gerar()->publica());
  EXPECT_TRUE(*ChavePublica::lerDer(*pub->der()) == *pub);
}

TEST(CriptoTest, ChaveEcRecusaOQueNaoEPkcs8Ec) {
  EXPECT_TRUE(ChaveEc::lerPem("nada aqui").error().tem(Tipo::NaoEncontrado));
  auto lixo = ChaveEc::lerPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(lixo);
  EXPECT_TRUE(lixo.error().tem(Tipo::Invalido));
  EXPECT_NE(lixo.error().mensagem().find("chave nao e PKCS#8: "), std::string::npos)
      << lixo.error().mensagem();
  // An Ed25519 key in PKCS#8 is well formed but not EC.
  const std::string ed =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
      "-----END PRIVATE KEY-----\n";
  EXPECT_TRUE(ChaveEc::lerPem(ed).error().tem(Tipo::Recusado));
}

TEST(CriptoTest, EcdsaAssinaVerificaERecusaAlteracoes) {
  auto k = ChaveEc::gerar();
  ASSERT_TRUE(k);
  auto s1 = assinarEcdsaDer(*k, "nonce");
  auto s2 = assinarEcdsaDer(*k, "nonce");
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2);  // fresh per-signature randomness
  EXPECT_EQ((*s1)[0], '\x30');
  EXPECT_TRUE(verificarEcdsaDer(k->publica(), "nonce", *s1));
  EXPECT_TRUE(verificarEcdsaDer(k->publica(), "nonce", *s2));
  auto errada = verificarEcdsaDer(k->publica(), "nonc3", *s1);
  ASSERT_FALSE(errada);
  EXPECT_TRUE(errada.error().tem(Tipo::Recusado));
  EXPECT_FALSE(verificarEcdsaDer(ChaveEc::gerar()->publica(), "nonce", *s1));
  EXPECT_FALSE(verificarEcdsaDer(k->publica(), "nonce", "nao e DER"));
  EXPECT_FALSE(verificarEcdsaDer(k->publica(), "nonce", ""));
}

// The signature must be what any other verifier accepts, not just our own code.
TEST(CriptoTest, AssinaturaEcdsaConfereComOpensslDeLinhaDeComando) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sem openssl";
  const teste::DiretorioTemporario tmp;
  const auto dir = tmp.raiz();
  auto k = ChaveEc::gerar();
  ASSERT_TRUE(k);
  const std::string msg = "bytes do nonce \x01\x02";
  auto sig = assinarEcdsaDer(*k, msg);
  ASSERT_TRUE(sig);
  auto gravar = [&](const char* nome, const std::string& s) {
    std::ofstream(dir / nome, std::ios::binary) << s;
  };
  gravar("pub.pem", *k->pemPublico());
  gravar("msg", msg);
  gravar("sig.der", *sig);
  const std::string d = dir.string();
  const std::string cmd = "openssl dgst -sha256 -verify '" + d + "/pub.pem' -signature '" + d +
                          "/sig.der' '" + d + "/msg' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  gravar("msg", msg + "x");
  EXPECT_NE(std::system(cmd.c_str()), 0);

  // A device certificate from our CA is a valid client certificate for the standard verifier.
  auto kca = ChaveEc::gerar();
  ASSERT_TRUE(kca);
  auto agora = std::chrono::system_clock::now();
  auto ca = criarCa(*kca, {"CA de teste", "ZELTO", 1, agora - 1h, agora + 24h});
  ASSERT_TRUE(ca);
  auto cert = emitirCertificado(*ca, *kca, k->publica(),
                                {"dev", "ZELTO Vidudo", 7, agora - 1h, agora + 1h});
  ASSERT_TRUE(cert);
  gravar("ca.pem", *ca->pem());
  gravar("cert.pem", *cert->pem());
  const std::string verificar = "openssl verify -purpose sslclient -CAfile '" + d + "/ca.pem' '" +
                                d + "/cert.pem' >/dev/null 2>&1";
  EXPECT_EQ(std::system(verificar.c_str()), 0);
}

TEST(CriptoTest, CsrLevaSujeitoEChaveEVerificaAutoAssinatura) {
  auto k = ChaveEc::gerar();
  ASSERT_TRUE(k);
  auto pem = gerarCsr(*k, "pendente", "ZELTO Vidudo");
  ASSERT_TRUE(pem) << pem.error().mensagem();
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  auto csr = lerCsr(*pem);
  ASSERT_TRUE(csr) << csr.error().mensagem();
  EXPECT_EQ(csr->cn, "pendente");
  EXPECT_EQ(csr->o, "ZELTO Vidudo");
  EXPECT_TRUE(csr->chave == k->publica());

  // Change one Base64 digit near the end of the body: that lands in the signature, so the
  // request still parses but no longer verifies.
  auto bloco = primeiroBlocoPem(*pem);
  ASSERT_TRUE(bloco);
  EXPECT_EQ(bloco->tipo, "CERTIFICATE REQUEST");
  std::string alterado = *pem;
  std::size_t i = alterado.find("-----END") - 1;
  while (alterado[i] == '\n' || alterado[i] == '=') --i;
  i -= 4;
  alterado[i] = alterado[i] == 'A' ? 'B' : 'A';
  auto adulterado = lerCsr(alterado);
  ASSERT_FALSE(adulterado);
  EXPECT_TRUE(adulterado.error().tem(Tipo::Recusado)) << adulterado.error().mensagem();

  auto curto =
      lerCsr("-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n");
  ASSERT_FALSE(curto);
  EXPECT_TRUE(curto.error().tem(Tipo::Invalido));
  EXPECT_TRUE(lerCsr("").error().tem(Tipo::NaoEncontrado));
}

TEST(CriptoTest, CaEmiteCertificadoQueSeLeDeVolta) {
  auto kca = ChaveEc::gerar();
  auto kdev = ChaveEc::gerar();
  ASSERT_TRUE(kca && kdev);
  auto ca = criarCa(
      *kca, {"ZELTO CA de referencia", "ZELTO", 1, segundos(1700000000), segundos(2000000000)});
  ASSERT_TRUE(ca) << ca.error().mensagem();
  EXPECT_TRUE(ca->emitidoPor(*ca));
  EXPECT_TRUE(ca->mesmaChave(*kca));

  // 2051 crosses into GeneralizedTime; the date must still come back exactly.
  Emissao e{"dev-123", "ZELTO Vidudo", 0xABCDEF0102ULL, segundos(1765800000), segundos(2556143999)};
  auto cert = emitirCertificado(*ca, *kca, kdev->publica(), e);
  ASSERT_TRUE(cert) << cert.error().mensagem();
  auto pem = cert->pem();
  ASSERT_TRUE(pem);
  auto lido = Certificado::lerPem("texto antes\n" + *pem + *ca->pem());
  ASSERT_TRUE(lido) << lido.error().mensagem();
  EXPECT_EQ(lido->sujeitoCn(), "dev-123");
  EXPECT_EQ(lido->sujeitoO(), "ZELTO Vidudo");
  EXPECT_EQ(lido->serialHex(), "ABCDEF0102");
  EXPECT_EQ(lido->naoAntes(), segundos(1765800000));
  EXPECT_EQ(lido->naoDepois(), segundos(2556143999));
  EXPECT_TRUE(lido->mesmaChave(*kdev));
  EXPECT_TRUE(lido->mesmaChave(kdev->publica()));
  EXPECT_FALSE(lido->mesmaChave(*kca));
  EXPECT_TRUE(lido->emitidoPor(*ca));
  EXPECT_FALSE(ca->emitidoPor(*lido));
  EXPECT_EQ(lido->impressaoDigital(), shaHex(lido->der()));
  EXPECT_EQ(lido->impressaoDigital().size(), 64u);

  // Another CA with the same name but another key did not issue it.
  auto outra_ca = criarCa(*ChaveEc::gerar(), {"ZELTO CA de referencia", "ZELTO", 1,
                                              segundos(1700000000), segundos(2000000000)});
  ASSERT_TRUE(outra_ca);
  EXPECT_FALSE(lido->emitidoPor(*outra_ca));
}

TEST(CriptoTest, CertificadoIlegivelDaErroComTipo) {
  EXPECT_TRUE(Certificado::lerPem("sem pem").error().tem(Tipo::NaoEncontrado));
  auto r = Certificado::lerPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::Invalido));
  EXPECT_EQ(r.error().mensagem().rfind("certificado ilegivel", 0), 0u);
}

TEST(CriptoTest, Ed25519Rfc8032Teste1) {
  auto k = ChaveEd25519::daSemente(
      deHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(k);
  EXPECT_EQ(hex(*k->publicaBruta()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string esperada =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b";
  auto sig = k->assinar("");
  ASSERT_TRUE(sig);
  EXPECT_EQ(hex(*sig), esperada);
  EXPECT_TRUE(verificarEd25519(*k->publicaBruta(), "", *sig));
  std::string virada = *sig;
  virada[10] ^= 0x01;
  EXPECT_TRUE(verificarEd25519(*k->publicaBruta(), "", virada).error().tem(Tipo::Recusado));
  EXPECT_FALSE(verificarEd25519(*k->publicaBruta(), "x", *sig));
  EXPECT_FALSE(verificarEd25519(k->publicaBruta()->substr(1), "", *sig));
  EXPECT_FALSE(verificarEd25519(*k->publicaBruta(), "", sig->substr(1)));
}

TEST(CriptoTest, Ed25519GeradaAssinaEVoltaPelaSemente) {
  auto k = ChaveEd25519::gerar();
  ASSERT_TRUE(k);
  auto sig = k->assinar("manifesto");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  auto mesma = ChaveEd25519::daSemente(*k->semente());
  ASSERT_TRUE(mesma);
  EXPECT_EQ(*mesma->publicaBruta(), *k->publicaBruta());
  EXPECT_TRUE(verificarEd25519(*mesma->publicaBruta(), "manifesto", *sig));
  EXPECT_TRUE(ChaveEd25519::daSemente("curta").error().tem(Tipo::Invalido));
}

}  // namespace
}  // namespace zelto::cripto
