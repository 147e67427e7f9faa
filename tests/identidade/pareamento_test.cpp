// Pairing against a scripted backend whose requests are checked with OpenSSL afterwards, and
// against the reference service, which verifies the request itself.

#include "identidade/pareamento.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "identidade_apoio.h"
#include "verificador_openssl.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "fakes/cliente_http.h"
#include "fakes/servidor_falso.h"
#include "fakes/temporario.h"
#include "referencia/referencia.h"

namespace zelto::identidade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using teste::envelope;
using teste::ServidorFalso;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PareamentoTest : public teste::IdentidadeTest {
 protected:
  // An accepted answer carrying this identity.
  static std::string aceito(const std::string& deviceId = "dsp-novo") {
    json j = json::parse(envelope({{"deviceId", deviceId},
                                   {"officeKey", "esc-9"},
                                   {"role", "servidor"},
                                   {"certPem", "CERT"},
                                   {"caPem", "CA"},
                                   {"certFingerprint", "ab12"},
                                   {"certNotAfter", "2026-05-01T12:00:00Z"},
                                   {"desconhecido", 1}}));
    j["code"] = 200;
    return j.dump();
  }
  OpcoesPareamento opcoes() {
    OpcoesPareamento o;
    o.cofre = &cofre_;
    o.imprimir = coletor();
    return o;
  }
  Resultado<> parearCom(const std::string& codigo, const std::string& backend,
                        const OpcoesPareamento& o) {
    return parear(teste::clienteHttp(), dirConfig(), codigo, backend, "wss://gw.exemplo/",
                  "estacao", o);
  }
  fs::path dir() const { return home() / ".zelto-agente"; }

  ServidorFalso servidor_;
};

TEST_F(PareamentoTest, PedidoAceitoGuardaChaveEConfigEImprimeORelatorio) {
  servidor_.responder("/api/agentes/parear", {.corpo = aceito()});
  auto r = parear(teste::clienteHttp(), dirConfig(), "  ab12cd34\t", servidor_.url() + "//",
                  "wss://gw.exemplo/", "servidor", opcoes());
  ASSERT_TRUE(r) << r.error().mensagem();

  ASSERT_EQ(servidor_.pedidos().size(), 1u);
  const auto p = servidor_.pedidos()[0];
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.alvo, "/api/agentes/parear");
  EXPECT_EQ(p.cabecalho("content-type"), "application/json");
  // No identity yet: no device header, and no agent identification either.
  EXPECT_EQ(p.cabecalho("x-agent-device"), "");
  EXPECT_EQ(p.cabecalho("user-agent"), "");
  const json corpo = json::parse(p.corpo);
  std::vector<std::string> chaves;
  const auto ordenado = nlohmann::ordered_json::parse(p.corpo);
  for (const auto& [k, v] : ordenado.items()) chaves.push_back(k);
  EXPECT_EQ(chaves, (std::vector<std::string>{"codigo", "csr", "agentVersion", "caps"}));
  EXPECT_EQ(corpo["codigo"], "AB12CD34");
  EXPECT_EQ(corpo["agentVersion"], "0.8.0");
  EXPECT_EQ(corpo["caps"]["so"], "linux");
  EXPECT_EQ(corpo["caps"]["browser"], false);
  EXPECT_TRUE(corpo["caps"].contains("cofre"));

  const auto csr = teste::analisarCsr(corpo["csr"].get<std::string>());
  EXPECT_THAT(corpo["csr"].get<std::string>(), StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(csr.assinaturaValida);
  EXPECT_EQ(csr.algoritmo, "ecdsa-with-SHA256");
  EXPECT_EQ(csr.curva, "prime256v1");
  EXPECT_EQ(csr.cn, "pendente");
  EXPECT_EQ(csr.o, "ZELTO Vidudo");
  // And once more by the openssl command line, on the very bytes that were sent.
  std::ofstream(tmp_ / "enviado.csr") << corpo["csr"].get<std::string>();
  if (auto cli = openssl({"req", "-in", (tmp_ / "enviado.csr").string(), "-noout", "-verify"})) {
    EXPECT_TRUE(cli->ok()) << cli->saida;
    EXPECT_THAT(cli->saida, HasSubstr("verify OK"));
  }

  // The vault holds the key the request was made for, as PKCS#8 "PRIVATE KEY", mode 0600.
  const fs::path arquivoChave = dir() / "chave-dsp-novo.pem";
  auto pem = lerArquivo(arquivoChave);
  ASSERT_TRUE(pem);
  EXPECT_THAT(*pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(teste::publicaDaChavePrivada(*pem), csr.chavePublicaDer);
  EXPECT_EQ(teste::modoDe(arquivoChave), 0600u);

  auto cfg = carregarConfig(dirConfig());
  ASSERT_TRUE(cfg);
  Config esperado;
  esperado.DeviceID = "dsp-novo";
  esperado.OfficeKey = "esc-9";
  esperado.Role = "servidor";
  esperado.CertPEM = "CERT";
  esperado.CAPEM = "CA";
  esperado.CertNotAfter = "2026-05-01T12:00:00Z";
  esperado.CertFingerprint = "ab12";
  esperado.BackendURL = servidor_.url() + "//";
  esperado.GatewayURL = "wss://gw.exemplo/";
  EXPECT_EQ(*cfg, esperado);
  EXPECT_EQ(teste::modoDe(caminhoConfig()), 0600u);
  EXPECT_EQ(teste::modoDe(dir()), 0700u);

  EXPECT_EQ(impresso(),
            "PAREADO deviceId=dsp-novo officeKey=esc-9 role=servidor\n"
            "cert fingerprint sha256=ab12 validade ate 2026-05-01T12:00:00Z\n"
            "chave privada: ARQUIVO 0600 (fallback declarado: esta maquina nao tem Secret "
            "Service) (nunca em arquivo de config)\n"
            "config publica: " +
                caminhoConfig().string() + "\n");
}

TEST_F(PareamentoTest, RespostasRecusadasNaoDeixamRastro) {
  const std::string longo = std::string(500, 'z');
  const std::string recusa403 =
      json{{"code", 403}, {"erro", "codigo_usado"}, {"mensagem", longo}}.dump();
  json semId = json::parse(aceito(""));
  json codeTexto = json::parse(aceito());
  codeTexto["code"] = "200";
  struct Caso {
    const char* nome;
    int status;
    std::string corpo;
  };
  const Caso casos[] = {
      {"HTTP 200 com code 403", 200, recusa403},
      {"deviceId vazio", 200, semId.dump()},
      {"code em texto", 200, codeTexto.dump()},
      {"sem code", 200, envelope({{"deviceId", "dsp-x"}})},
      {"nao e JSON", 502, "<html>bad gateway</html>"},
      {"corpo vazio", 404, ""},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    servidor_.responder("/api/agentes/parear", {.status = caso.status, .corpo = caso.corpo});
    auto r = parearCom("AB12CD34", servidor_.url(), opcoes());
    ASSERT_FALSE(r);
    // The answer's first 300 bytes, as every operation's refusal quotes it.
    EXPECT_EQ(r.error().mensagem(), "pareamento recusado (HTTP " + std::to_string(caso.status) +
                                        "): " + caso.corpo.substr(0, 300));
    EXPECT_TRUE(r.error().tem(Tipo::Recusado));
    EXPECT_FALSE(fs::exists(dir())) << "nada pode ser gravado";
  }
  EXPECT_EQ(impresso(), "");
}

TEST_F(PareamentoTest, CofreNenhumRecusaAChaveENaoGravaConfig) {
  CofreAusente semCofre;
  servidor_.responder("/api/agentes/parear", {.corpo = aceito()});
  OpcoesPareamento o = opcoes();
  o.cofre = &semCofre;
  auto r = parearCom("AB12CD34", servidor_.url(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(),
            "cofre do SO: esta maquina nao tem Secret Service (libsecret) atendendo no bus da "
            "sessao; recuso gravar chave privada em arquivo. Instale gnome-keyring/KWallet, ou "
            "assuma o fallback com ZELTO_VIDUDO_COFRE=arquivo (o board vai mostrar o dispositivo "
            "como degradado)");
  EXPECT_FALSE(fs::exists(caminhoConfig()));
  EXPECT_FALSE(fs::exists(dir() / "chave-dsp-novo.pem"));
}

TEST_F(PareamentoTest, RepareamentoMantemPainelRuntimeEFolga) {
  Config antigo;
  antigo.DeviceID = "dsp-velho";
  antigo.CertPEM = "VELHO";
  antigo.BackendURL = "http://velho";
  antigo.PainelURL = "https://painel.exemplo";
  antigo.RuntimeDir = "/opt/zelto/runtime";
  antigo.RenovarAntesDias = 7;
  ASSERT_TRUE(gravarConfig(dirConfig(), antigo));
  ASSERT_TRUE(cofre_.guardarChave("dsp-velho", "CHAVE VELHA"));

  servidor_.responder("/api/agentes/parear", {.corpo = aceito()});
  ASSERT_TRUE(parearCom("AB12CD34", servidor_.url(), opcoes()));
  auto cfg = carregarConfig(dirConfig());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DeviceID, "dsp-novo");
  EXPECT_EQ(cfg->CertPEM, "CERT");
  EXPECT_EQ(cfg->BackendURL, servidor_.url());
  EXPECT_EQ(cfg->PainelURL, "https://painel.exemplo");
  EXPECT_EQ(cfg->RuntimeDir, "/opt/zelto/runtime");
  EXPECT_EQ(cfg->RenovarAntesDias, 7);
  // The old device's key is left where it was.
  EXPECT_EQ(*cofre_.lerChave("dsp-velho"), "CHAVE VELHA");
}

TEST_F(PareamentoTest, BackendForaDoAr) {
  auto r = parearCom("AB12CD34", "http://127.0.0.1:1/", opcoes());
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().mensagem(),
      StartsWith("POST /api/agentes/parear: Post \"http://127.0.0.1:1/api/agentes/parear\""));
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(PareamentoTest, ConfigQueNaoGravaLevaAChaveEmbora) {
  // config.json is a directory: the vault takes the key, then the configuration cannot be written.
  fs::create_directories(caminhoConfig() / "x");
  servidor_.responder("/api/agentes/parear", {.corpo = aceito()});
  auto r = parearCom("AB12CD34", servidor_.url(), opcoes());
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir() / "chave-dsp-novo.pem"));
  EXPECT_EQ(impresso(), "");
}

TEST_F(PareamentoTest, DecodificarPareamento) {
  auto r = decodificarPareamento(aceito());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->deviceId, "dsp-novo");
  EXPECT_EQ(r->certNotAfter, "2026-05-01T12:00:00Z");
  for (std::string_view ruim :
       {R"({"code":200.0})", R"({"code":"200"})", R"({"code":1e2})",
        R"({"code":99999999999999999999})", R"([1])", R"({"result":{"data":{"role":7}}})", "{"}) {
    SCOPED_TRACE(ruim);
    EXPECT_FALSE(decodificarPareamento(ruim));
  }
  EXPECT_EQ(decodificarPareamento(R"({"code":null,"result":null})")->code, 0);
  EXPECT_EQ(decodificarPareamento(R"({"code":-1})")->code, -1);
}

TEST(CodigoDePareamento, Normalizacao) {
  EXPECT_EQ(normalizarCodigo(" ab12cd34 "), "AB12CD34");
  EXPECT_EQ(normalizarCodigo("\t\r\nAb12Cd34\n"), "AB12CD34");
  EXPECT_EQ(normalizarCodigo("ab 12"), "AB 12");
  EXPECT_EQ(normalizarCodigo("   "), "");
}

// ---- against the reference service, which checks the request with its own verifier

class PareamentoReferenciaTest : public PareamentoTest {
 protected:
  void SetUp() override {
    PareamentoTest::SetUp();
    referencia::Opcoes o;
    o.dados = tmp_ / "referencia";
    auto r = referencia::Referencia::iniciar(o);
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(*r);
  }
  void TearDown() override {
    ref_.reset();
    PareamentoTest::TearDown();
  }
  std::unique_ptr<referencia::Referencia> ref_;
};

TEST_F(PareamentoReferenciaTest, CodigoDigitadoEmMinusculasEAceitoECertificadoCasaComAChave) {
  auto codigo = ref_->emitirCodigo("esc-ref", "servidor");
  ASSERT_TRUE(codigo) << codigo.error().mensagem();
  std::string digitado = " " + codigo->codigo + " ";
  for (char& c : digitado) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto r = parear(teste::clienteHttp(), dirConfig(), digitado, ref_->urlBackend() + "/",
                  ref_->urlGateway(), "estacao", opcoes());
  ASSERT_TRUE(r) << r.error().mensagem();

  auto cfg = carregarConfig(dirConfig());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->OfficeKey, "esc-ref");
  EXPECT_EQ(cfg->Role, "servidor");  // the backend's, not the command line's
  EXPECT_EQ(cfg->CAPEM, ref_->caPem());
  auto pem = cofre_.lerChave(cfg->DeviceID);
  ASSERT_TRUE(pem);
  EXPECT_EQ(teste::publicaDoCertificado(cfg->CertPEM), teste::publicaDaChavePrivada(*pem));

  // A code is used once: the second attempt is refused with the backend's own words.
  auto de_novo = parear(teste::clienteHttp(), dirConfig(), codigo->codigo, ref_->urlBackend(),
                        ref_->urlGateway(), "", opcoes());
  ASSERT_FALSE(de_novo);
  EXPECT_THAT(de_novo.error().mensagem(), StartsWith("pareamento recusado (HTTP 403): "));
}

}  // namespace
}  // namespace zelto::identidade
