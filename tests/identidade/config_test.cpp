#include "identidade/config.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "identidade/cofre.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/log.h"
#include "fakes/log_capturado.h"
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
  void TearDown() override { usarArquivoDeLog(-1); }

  fs::path dirConfig() const { return tmp_ / "home/.zelto-agente"; }
  fs::path caminhoConfig() const { return dirConfig() / "config.json"; }
  // The directories as main resolves them, the log file at `log`.
  Raizes raizes(const fs::path& log) const { return {dirConfig(), log}; }

  teste::DiretorioTemporario tmp_;
};

TEST(RaizesTest, ResolvidasDoHomeEDaVariavelDoLog) {
  struct Caso {
    const char* home;
    const char* log;
    fs::path dirConfig;
    fs::path arquivoLog;
  } casos[] = {
      {"/home/ana", nullptr, "/home/ana/.zelto-agente", "/home/ana/.zelto-agente/vidudo.log"},
      {"/home/ana", "", "/home/ana/.zelto-agente", "/home/ana/.zelto-agente/vidudo.log"},
      {"/home/ana", "rel/x.log", "/home/ana/.zelto-agente", "rel/x.log"},
      {nullptr, nullptr, ".zelto-agente", ".zelto-agente/vidudo.log"},
      {"", "", ".zelto-agente", ".zelto-agente/vidudo.log"},
      {"", "/var/log/z.log", ".zelto-agente", "/var/log/z.log"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(
        fmt::format("HOME={} log={}", c.home ? c.home : "(unset)", c.log ? c.log : "(unset)"));
    const Raizes r = resolverRaizes(c.home, c.log);
    EXPECT_EQ(r.dirConfig, c.dirConfig);
    EXPECT_EQ(r.log, c.arquivoLog);
    EXPECT_EQ(r.config(), c.dirConfig / "config.json");
  }

  const Raizes r = raizesDoAmbiente(Variaveis({"HOME=/home/bia", "ZELTO_VIDUDO_LOG=/tmp/b.log"}));
  EXPECT_EQ(r.dirConfig, fs::path("/home/bia/.zelto-agente"));
  EXPECT_EQ(r.log, fs::path("/tmp/b.log"));
}

TEST_F(ConfigTest, GravaByteAByteELeDeVolta) {
  ASSERT_TRUE(gravarConfig(dirConfig(), configCheia()));
  auto bytes = lerArquivo(caminhoConfig());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kConfigCheia);
  EXPECT_EQ(teste::modoDe(caminhoConfig()), 0600u);
  EXPECT_EQ(teste::modoDe(dirConfig()), 0700u);
  auto lida = carregarConfig(dirConfig());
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
  ASSERT_TRUE(gravarConfig(dirConfig(), configCheia()));
  fs::permissions(caminhoConfig(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
  Config c;
  c.DeviceID = "outro";
  ASSERT_TRUE(gravarConfig(dirConfig(), c));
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
  auto c = carregarConfig(dirConfig());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().tem(Tipo::NaoEncontrado));
}

TEST_F(ConfigTest, CapacidadesComESemBrowser) {
  auto chaves = [](const nlohmann::ordered_json& m) {
    std::vector<std::string> v;
    for (auto& [k, _] : m.items()) v.push_back(k);
    return v;
  };
  const auto arquivo = nomeDoCofre(ModoCofre::Arquivo);
  auto sem = capacidades(std::nullopt, "close", arquivo);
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

  auto com = capacidades("1.49.0", "open", arquivo);
  EXPECT_EQ(com["browser"], true);
  EXPECT_EQ(com["playwrightVersion"], "1.49.0");
  EXPECT_EQ(chaves(com),
            (std::vector<std::string>{"so", "arch", "host", "compilador", "cofre", "browser",
                                      "playwrightVersion", "vidudo", "whatsapp", "word"}));
  EXPECT_EQ(com["whatsapp"], "open");
}

// Files left loose by an earlier version or by hand: the agent narrows what it owns as it opens
// it, and leaves a directory that a log set elsewhere merely points into as its owner set it.
TEST_F(ConfigTest, ModosFrouxosPreexistentesSaoApertadosAoAbrir) {
  const fs::path dir = dirConfig();
  fs::create_directories(dir);
  std::ofstream(dir / "vidudo.log") << "linha antiga\n";
  std::ofstream(dir / "config.json") << kConfigCheia;
  std::ofstream(dir / "chave-d.pem") << "PEM";
  ::chmod(dir.c_str(), 0755);
  for (const char* f : {"vidudo.log", "config.json", "chave-d.pem"}) {
    ::chmod((dir / f).c_str(), 0644);
  }

  abrirLogEmArquivo(raizes(dir / "vidudo.log"));
  EXPECT_EQ(teste::modoDe(dir), 0700u);
  EXPECT_EQ(teste::modoDe(dir / "vidudo.log"), 0600u);
  ASSERT_TRUE(carregarConfig(dirConfig()));
  EXPECT_EQ(teste::modoDe(dir / "config.json"), 0600u);
  ASSERT_TRUE(CofreArquivo(dir).lerChave("d"));
  EXPECT_EQ(teste::modoDe(dir / "chave-d.pem"), 0600u);

  // Writing brings a directory loosened since back to 0700 as well.
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(gravarConfig(dirConfig(), configCheia()));
  EXPECT_EQ(teste::modoDe(dir), 0700u);

  usarArquivoDeLog(-1);
  const fs::path outro = tmp_ / "logs";
  fs::create_directories(outro);
  ::chmod(outro.c_str(), 0755);
  std::ofstream(outro / "agente.log") << "x\n";
  ::chmod((outro / "agente.log").c_str(), 0644);
  abrirLogEmArquivo(raizes(outro / "agente.log"));
  EXPECT_EQ(teste::modoDe(outro / "agente.log"), 0600u);
  EXPECT_EQ(teste::modoDe(outro), 0755u);
}

TEST_F(ConfigTest, LogEmDiretorioQueAindaNaoExiste) {
  const fs::path log = tmp_ / "novo/sub/agente.log";
  abrirLogEmArquivo(raizes(log));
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
    abrirLogEmArquivo(raizes(log));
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
  std::vector<std::string> linhas;
  {
    teste::LogCapturado capturado;
    abrirLogEmArquivo(raizes(log));
    linhas = capturado.linhas();
  }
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
