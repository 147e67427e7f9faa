#include "identidade/config.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/log.h"
#include "fakes/temporario.h"

namespace zelto::identidade {
namespace {

namespace fs = std::filesystem;

Config configCheia() {
  Config c;
  c.DeviceID = "dev-7f3a";
  c.OfficeKey = "escritorio-1";
  c.Role = "servidor";
  c.CertPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  c.CAPEM = "-----BEGIN CERTIFICATE-----\nCA\"x\"\n-----END CERTIFICATE-----\n";
  c.CertNotAfter = "2026-12-15T10:00:00Z";
  c.CertFingerprint = "ab:cd";
  c.BackendURL = "https://api.zelto.example";
  c.GatewayURL = "wss://gw.zelto.example";
  c.PainelURL = "";
  c.RuntimeDir = "/opt/runtime";
  c.RenovarAntesDias = 7;
  return c;
}

const std::string kConfigCheia = R"({
  "deviceId": "dev-7f3a",
  "officeKey": "escritorio-1",
  "role": "servidor",
  "certPem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
  "caPem": "-----BEGIN CERTIFICATE-----\nCA\"x\"\n-----END CERTIFICATE-----\n",
  "certNotAfter": "2026-12-15T10:00:00Z",
  "certFingerprint": "ab:cd",
  "backendUrl": "https://api.zelto.example",
  "gatewayUrl": "wss://gw.zelto.example",
  "painelUrl": "",
  "runtimeDir": "/opt/runtime",
  "renovarAntesDias": 7
})";

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    amb_.definir("HOME", (tmp_ / "home").string());
    amb_.apagar("ZELTO_VIDUDO_LOG");
  }
  void TearDown() override { usarArquivoDeLog(-1); }

  teste::DiretorioTemporario tmp_;
  teste::Ambiente amb_;
};

TEST_F(ConfigTest, CaminhosVemDoHome) {
  EXPECT_EQ(dirConfig(), tmp_ / "home/.zelto-agente");
  EXPECT_EQ(caminhoConfig(), tmp_ / "home/.zelto-agente/config.json");
  EXPECT_EQ(caminhoLog(), tmp_ / "home/.zelto-agente/vidudo.log");
  amb_.definir("ZELTO_VIDUDO_LOG", "rel/x.log");
  EXPECT_EQ(caminhoLog(), fs::path("rel/x.log"));
  amb_.definir("ZELTO_VIDUDO_LOG", "");
  EXPECT_EQ(caminhoLog(), tmp_ / "home/.zelto-agente/vidudo.log");
  amb_.apagar("HOME");
  EXPECT_EQ(dirConfig(), fs::path(".zelto-agente"));
  amb_.definir("HOME", "");
  EXPECT_EQ(dirConfig(), fs::path(".zelto-agente"));
}

TEST_F(ConfigTest, GravaByteAByteELeDeVolta) {
  ASSERT_TRUE(gravarConfig(configCheia()));
  auto bytes = lerArquivo(caminhoConfig());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kConfigCheia);
  EXPECT_EQ(teste::modoDe(caminhoConfig()), 0600u);
  EXPECT_EQ(teste::modoDe(dirConfig()), 0700u);
  auto lida = carregarConfig();
  ASSERT_TRUE(lida) << lida.error().mensagem();
  EXPECT_EQ(*lida, configCheia());

  // An empty record still writes every member.
  EXPECT_EQ(codificarConfig(Config{}), R"({
  "deviceId": "",
  "officeKey": "",
  "role": "",
  "certPem": "",
  "caPem": "",
  "certNotAfter": "",
  "certFingerprint": "",
  "backendUrl": "",
  "gatewayUrl": "",
  "painelUrl": "",
  "runtimeDir": "",
  "renovarAntesDias": 0
})");
}

TEST_F(ConfigTest, RegravarSubstituiOArquivoInteiroEm0600) {
  ASSERT_TRUE(gravarConfig(configCheia()));
  fs::permissions(caminhoConfig(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
  Config c;
  c.DeviceID = "outro";
  ASSERT_TRUE(gravarConfig(c));
  EXPECT_EQ(*lerArquivo(caminhoConfig()), codificarConfig(c));
  EXPECT_EQ(teste::modoDe(caminhoConfig()), 0600u);
}

TEST_F(ConfigTest, LeituraToleraMembrosDesconhecidosEAusentes) {
  auto c = decodificarConfig(
      R"({"deviceId":"d","extra":{"a":[1,2]},"painelUrl":null,"renovarAntesDias":3,"z":1.5})");
  ASSERT_TRUE(c) << c.error().mensagem();
  Config esperado;
  esperado.DeviceID = "d";
  esperado.RenovarAntesDias = 3;
  EXPECT_EQ(*c, esperado);
  EXPECT_EQ(*decodificarConfig("{}"), Config{});
  EXPECT_EQ(decodificarConfig(R"({"renovarAntesDias": 9223372036854775807})")->RenovarAntesDias,
            9223372036854775807);
}

TEST_F(ConfigTest, LeituraRecusaTiposErradosSemQuebrar) {
  for (const char* texto :
       {"", "{", "null", "[]", "\"x\"", R"({"deviceId": 1})", R"({"role": ["a"]})",
        R"({"renovarAntesDias": "3"})", R"({"renovarAntesDias": 1.5})",
        R"({"renovarAntesDias": 1e2})", R"({"renovarAntesDias": true})",
        R"({"renovarAntesDias": 9223372036854775808})", "{\"deviceId\": \"\xff\"}"}) {
    SCOPED_TRACE(texto);
    auto c = decodificarConfig(texto);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().tem(Tipo::Invalido));
  }
}

TEST_F(ConfigTest, SemArquivoCarregarFalha) {
  auto c = carregarConfig();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().tem(Tipo::NaoEncontrado));
}

TEST_F(ConfigTest, CapacidadesComESemBrowser) {
  // Only this test touches the process's vault: no secret-tool on PATH, file fallback declared.
  amb_.definir("PATH", (tmp_ / "vazio").string());
  amb_.definir("ZELTO_VIDUDO_COFRE", "arquivo");
  auto chaves = [](const nlohmann::ordered_json& m) {
    std::vector<std::string> v;
    for (auto& [k, _] : m.items()) v.push_back(k);
    return v;
  };
  auto sem = capacidades(std::nullopt, "close");
  EXPECT_EQ(chaves(sem), (std::vector<std::string>{"so", "arch", "host", "compilador", "cofre",
                                                   "browser", "vidudo", "whatsapp", "word"}));
  EXPECT_EQ(sem["so"], "linux");
  EXPECT_EQ(sem["arch"], "amd64");
  EXPECT_TRUE(sem["host"].is_string());
  EXPECT_TRUE(sem["compilador"].get<std::string>().starts_with("GCC ") ||
              sem["compilador"].get<std::string>().starts_with("Clang "));
  EXPECT_EQ(sem["cofre"], "ARQUIVO 0600 (fallback declarado: esta maquina nao tem Secret Service)");
  EXPECT_EQ(sem["browser"], false);
  EXPECT_EQ(sem["vidudo"], "0.8.0");
  EXPECT_EQ(sem["whatsapp"], "close");
  EXPECT_EQ(sem["word"], true);

  auto com = capacidades("1.49.0", "open");
  EXPECT_EQ(com["browser"], true);
  EXPECT_EQ(com["playwrightVersion"], "1.49.0");
  EXPECT_EQ(chaves(com),
            (std::vector<std::string>{"so", "arch", "host", "compilador", "cofre", "browser",
                                      "playwrightVersion", "vidudo", "whatsapp", "word"}));
  EXPECT_EQ(com["whatsapp"], "open");
}

TEST_F(ConfigTest, LogEmDiretorioQueAindaNaoExiste) {
  const fs::path log = tmp_ / "novo/sub/agente.log";
  amb_.definir("ZELTO_VIDUDO_LOG", log.string());
  abrirLogEmArquivo();
  ASSERT_NE(arquivoDeLog(), -1);
  logar("primeira linha");
  EXPECT_EQ(teste::modoDe(log.parent_path()), 0700u);
  EXPECT_EQ(teste::modoDe(log), 0600u);
  auto conteudo = lerArquivo(log);
  ASSERT_TRUE(conteudo);
  EXPECT_TRUE(conteudo->ends_with(" primeira linha\n")) << *conteudo;
}

TEST_F(ConfigTest, RotacionaSoAcimaDe8MiB) {
  for (std::uintmax_t tamanho : {kLimiteRotacaoLog, kLimiteRotacaoLog + 1}) {
    SCOPED_TRACE(tamanho);
    const fs::path dir = tmp_ / ("r" + std::to_string(tamanho));
    const fs::path log = dir / "vidudo.log";
    const fs::path anterior = dir / "vidudo.log.anterior";
    fs::create_directories(dir);
    { std::ofstream(log) << "x"; }
    fs::resize_file(log, tamanho);
    { std::ofstream(anterior) << "velho"; }
    amb_.definir("ZELTO_VIDUDO_LOG", log.string());
    abrirLogEmArquivo();
    ASSERT_NE(arquivoDeLog(), -1);
    usarArquivoDeLog(-1);
    if (tamanho > kLimiteRotacaoLog) {
      EXPECT_EQ(fs::file_size(anterior), tamanho);
      EXPECT_EQ(fs::file_size(log), 0u);
    } else {
      EXPECT_EQ(fs::file_size(anterior), 5u);
      EXPECT_EQ(fs::file_size(log), tamanho);
    }
  }
}

TEST_F(ConfigTest, LogIndisponivelFicaNoErroPadrao) {
  { std::ofstream(tmp_ / "arquivo") << "x"; }
  const fs::path log = tmp_ / "arquivo/sub/vidudo.log";
  amb_.definir("ZELTO_VIDUDO_LOG", log.string());
  std::vector<std::string> linhas;
  capturarLogParaTeste([&](std::string_view l) { linhas.emplace_back(l); });
  abrirLogEmArquivo();
  capturarLogParaTeste({});
  EXPECT_EQ(arquivoDeLog(), -1);
  ASSERT_EQ(linhas.size(), 1u);
  EXPECT_NE(linhas[0].find(" log em arquivo indisponivel (" + log.string() + "): "),
            std::string::npos)
      << linhas[0];
}

TEST(ConfigCompartilhadaTest, TrocaDeCertificadoEnquantoOutrosLeem) {
  Config inicial = configCheia();
  inicial.CertPEM = "cert-0";
  inicial.CertFingerprint = "fp-0";
  ConfigCompartilhada compartilhada(inicial);
  std::atomic<bool> fim{false};
  std::atomic<int> inconsistentes{0};
  std::vector<std::jthread> leitores;
  for (int i = 0; i < 4; ++i) {
    leitores.emplace_back([&] {
      while (!fim.load()) {
        auto c = compartilhada.atual();
        // Certificate and fingerprint always come from the same renewal.
        if (c->CertPEM.substr(5) != c->CertFingerprint.substr(3) || c->DeviceID != "dev-7f3a") {
          ++inconsistentes;
        }
      }
    });
  }
  for (int n = 1; n <= 2000; ++n) {
    compartilhada.trocarCertificado("cert-" + std::to_string(n), "ca", "quando",
                                    "fp-" + std::to_string(n));
  }
  fim = true;
  leitores.clear();
  EXPECT_EQ(inconsistentes.load(), 0);
  EXPECT_EQ(compartilhada.atual()->CertPEM, "cert-2000");
  EXPECT_EQ(compartilhada.atual()->OfficeKey, "escritorio-1");
}

}  // namespace
}  // namespace zelto::identidade
