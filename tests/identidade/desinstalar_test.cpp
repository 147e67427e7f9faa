// Uninstall: the report, the cleaning that happens whatever the revocation does, the warnings.

#include "identidade/desinstalar.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "identidade/pareamento.h"
#include "identidade_apoio.h"
#include "verificador_openssl.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/formato.h"
#include "fakes/cliente_http.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/relogio_falso.h"
#include "fakes/servidor_falso.h"
#include "referencia/referencia.h"

namespace zelto::identidade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using teste::envelope;
using teste::ServidorFalso;
using ::testing::HasSubstr;

const std::string kDesafio = "/api/agentes/dispositivo/dsp-teste/desafio";
const std::string kBaixa = "/api/agentes/dispositivo/dsp-teste/baixa";
const std::string kNonce = "ZGVzaW5zdGFsYXI=";

class DesinstalarTest : public teste::IdentidadeTest {
 protected:
  void SetUp() override {
    teste::IdentidadeTest::SetUp();
    const auto agora = relogio_.agoraCivil();
    cfg_ = dispositivo(servidor_.url(), agora, agora + 24h);
    fs::create_directories(dirConfig() / "espelho" / "blobs");
    std::ofstream(dirConfig() / "espelho" / "blobs" / "x") << "x";
    servidor_.responder(kDesafio, {.corpo = envelope({{"nonce", kNonce}})});
    servidor_.responder(kBaixa, {.corpo = envelope({{"revogado", true}})});
  }
  OpcoesDesinstalar opcoes() {
    OpcoesDesinstalar o;
    o.cofre = &cofre_;
    o.imprimir = coletor();
    o.relogio = &relogio_;
    return o;
  }
  std::string relatorio(const std::string& documento) {
    return "DESINSTALACAO " + rfc3339Local(relogio_.agoraCivil()) + "\n" + documento + "\n";
  }
  void limpo() {
    EXPECT_FALSE(fs::exists(dirConfig()));
    EXPECT_FALSE(cofre_.lerChave("dsp-teste"));
  }

  teste::RelogioFalso relogio_;
  ServidorFalso servidor_;
  Config cfg_;
};

TEST_F(DesinstalarTest, RevogaLimpaEImprimeORelatorio) {
  auto r = desinstalar(teste::clienteHttp(), dirConfig(), false, opcoes());
  ASSERT_TRUE(r) << r.error().mensagem();
  limpo();
  EXPECT_EQ(impresso(), relatorio("{\n"
                                  "  \"deviceId\": \"dsp-teste\",\n"
                                  "  \"revogadoNoCadastro\": true,\n"
                                  "  \"chaveApagadaDoCofre\": true,\n"
                                  "  \"configRemovida\": true\n"
                                  "}"));
  const auto pedidos = servidor_.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[1].alvo, kBaixa);
  EXPECT_EQ(pedidos[1].cabecalho("x-agent-device"), "dsp-teste");
  std::vector<std::string> chaves;
  const auto ordenado = nlohmann::ordered_json::parse(pedidos[1].corpo);
  for (const auto& [k, v] : ordenado.items()) {
    chaves.push_back(k);
  }
  EXPECT_EQ(chaves, (std::vector<std::string>{"nonce", "assinatura", "motivo"}));
  const json corpo = json::parse(pedidos[1].corpo);
  EXPECT_EQ(corpo["nonce"], kNonce);
  EXPECT_EQ(corpo["motivo"], "desinstalacao na maquina");
  EXPECT_TRUE(teste::nonceAssinadoPor(teste::publicaDaChavePrivada(chavePem_), kNonce,
                                      corpo["assinatura"].get<std::string>()));
}

TEST_F(DesinstalarTest, ManterCadastroNaoFazPedido) {
  auto r = desinstalar(teste::clienteHttp(), dirConfig(), true, opcoes());
  ASSERT_TRUE(r) << r.error().mensagem();
  limpo();
  EXPECT_TRUE(servidor_.pedidos().empty());
  EXPECT_EQ(impresso(), relatorio("{\n"
                                  "  \"deviceId\": \"dsp-teste\",\n"
                                  "  \"revogadoNoCadastro\": false,\n"
                                  "  \"chaveApagadaDoCofre\": true,\n"
                                  "  \"configRemovida\": true\n"
                                  "}"));
}

TEST_F(DesinstalarTest, RevogacaoRecusadaAindaLimpaAMaquina) {
  const std::string html = "<html>" + std::string(400, 'n') + "</html>";
  const std::string baixa404 = "baixa recusada (HTTP 404): " + html.substr(0, 300);
  struct Caso {
    const char* nome;
    std::string caminho;
    teste::RespostaRoteirizada resposta;
    std::string motivo;
  };
  const Caso casos[] = {
      {"404 na baixa", kBaixa, {.status = 404, .corpo = html}, baixa404},
      {"desafio 403",
       kDesafio,
       {.status = 403, .corpo = "revogado"},
       "desafio recusado (HTTP 403): revogado"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    cfg_ = dispositivo(servidor_.url(), relogio_.agoraCivil(), relogio_.agoraCivil() + 24h);
    servidor_.responder(caso.caminho, caso.resposta);
    auto r = desinstalar(teste::clienteHttp(), dirConfig(), false, opcoes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), "dispositivo NAO revogado no cadastro: " + caso.motivo);
    limpo();
    const std::string saida = impresso();
    const auto inicio = saida.rfind("DESINSTALACAO ");
    ASSERT_NE(inicio, std::string::npos);
    EXPECT_EQ(saida.substr(inicio), relatorio("{\n"
                                              "  \"deviceId\": \"dsp-teste\",\n"
                                              "  \"revogadoNoCadastro\": false,\n"
                                              "  \"motivoFalha\": " +
                                              json(caso.motivo).dump() +
                                              ",\n"
                                              "  \"chaveApagadaDoCofre\": true,\n"
                                              "  \"configRemovida\": true\n"
                                              "}"));
  }
}

TEST_F(DesinstalarTest, BackendForaDoArAindaLimpa) {
  cfg_.BackendURL = "http://127.0.0.1:1";
  ASSERT_TRUE(gravarConfig(dirConfig(), cfg_));
  auto r = desinstalar(teste::clienteHttp(), dirConfig(), false, opcoes());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(),
              testing::StartsWith("dispositivo NAO revogado no cadastro: pedir desafio: Get "));
  limpo();
}

TEST_F(DesinstalarTest, MaquinaNuncaPareada) {
  fs::remove_all(dirConfig());
  auto r = desinstalar(teste::clienteHttp(), dirConfig(), false, opcoes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(),
            "sem config em " + caminhoConfig().string() + ": esta maquina nao tem agente pareado");
  EXPECT_EQ(impresso(), "");
  EXPECT_TRUE(servidor_.pedidos().empty());
}

TEST_F(DesinstalarTest, CofreNenhumApagaTrivialmente) {
  CofreAusente semCofre;
  OpcoesDesinstalar o = opcoes();
  o.cofre = &semCofre;
  ASSERT_TRUE(desinstalar(teste::clienteHttp(), dirConfig(), true, o));
  EXPECT_THAT(impresso(), HasSubstr("\"chaveApagadaDoCofre\": true"));
  EXPECT_FALSE(fs::exists(dirConfig()));
}

TEST_F(DesinstalarTest, ChaveQueAindaRespondeGeraAvisos) {
  // A Secret Service whose "clear" fails and whose "lookup" still finds the key.
  const fs::path st = tmp_ / "bin" / "secret-tool";
  std::ofstream(st) << "#!/bin/sh\n"
                       "case \"$1\" in\n"
                       "  clear) echo 'cannot delete' >&2; exit 1;;\n"
                       "  lookup) printf 'CHAVE'; exit 0;;\n"
                       "esac\n";
  fs::permissions(st, fs::perms::owner_all);
  CofreSecretService secretService({.programa = st.string()});
  OpcoesDesinstalar o = opcoes();
  o.cofre = &secretService;
  ASSERT_TRUE(desinstalar(teste::clienteHttp(), dirConfig(), true, o));
  EXPECT_EQ(impresso(),
            "aviso: nao consegui apagar a chave do cofre (secret-tool clear: exit status 1: "
            "cannot delete)\n"
            "aviso: a chave AINDA responde no cofre depois do apagar\n" +
                relatorio("{\n"
                          "  \"deviceId\": \"dsp-teste\",\n"
                          "  \"revogadoNoCadastro\": false,\n"
                          "  \"chaveApagadaDoCofre\": false,\n"
                          "  \"configRemovida\": true\n"
                          "}"));
}

TEST(RelatorioDesinstalacao, MotivoComBytesCortadosNoMeioDeUmCaractere) {
  ResultadoDesinstalacao r;
  r.DeviceID = "d";
  r.MotivoFalha = "baixa recusada (HTTP 500): a\xc3";
  EXPECT_EQ(codificarRelatorio(r),
            "{\n  \"deviceId\": \"d\",\n  \"revogadoNoCadastro\": false,\n  \"motivoFalha\": "
            "\"baixa recusada (HTTP 500): a\xef\xbf\xbd\",\n  \"chaveApagadaDoCofre\": false,\n"
            "  \"configRemovida\": false\n}");
}

TEST_F(DesinstalarTest, RevogacaoAceitaPeloServicoDeReferencia) {
  referencia::Opcoes ro;
  ro.dados = tmp_ / "referencia";
  auto ref = referencia::Referencia::iniciar(ro);
  ASSERT_TRUE(ref) << ref.error().mensagem();
  ASSERT_TRUE(teste::parearOAgente(
      **ref, dirConfig(), {.cofre = &cofre_, .imprimir = [](std::string_view) {}}, "esc-ref"));
  const std::string deviceId = carregarConfig(dirConfig())->DeviceID;

  auto r = desinstalar(teste::clienteHttp(), dirConfig(), false, opcoes());
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_THAT(impresso(), HasSubstr("\"revogadoNoCadastro\": true"));
  auto lista = (*ref)->dispositivos();
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->size(), 1u);
  EXPECT_EQ((*lista)[0].deviceId, deviceId);
  EXPECT_TRUE((*lista)[0].revogado);
  EXPECT_FALSE(fs::exists(dirConfig()));
}

}  // namespace
}  // namespace zelto::identidade
