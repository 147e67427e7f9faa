// The device's private key lives in the vault and nowhere else: not in a log line, not in
// config.json, not in any other file, not in what the modes print.

#include <filesystem>
#include <string>
#include <vector>

#include "identidade/desinstalar.h"
#include "identidade/pareamento.h"
#include "identidade/renovacao.h"
#include "identidade_apoio.h"
#include <gtest/gtest.h>

#include "base/arquivo.h"
#include "fakes/cliente_http.h"
#include "fakes/dispositivo_referencia.h"
#include "referencia/referencia.h"

namespace zelto::identidade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Base64 lines of a PEM body: any of them showing up elsewhere means the key leaked.
std::vector<std::string> linhasDoCorpo(const std::string& pem) {
  std::vector<std::string> r;
  std::size_t i = 0;
  while (i < pem.size()) {
    auto fim = pem.find('\n', i);
    if (fim == std::string::npos) fim = pem.size();
    std::string linha = pem.substr(i, fim - i);
    if (!linha.empty() && linha.find("-----") == std::string::npos) r.push_back(linha);
    i = fim + 1;
  }
  return r;
}

class SigiloTest : public teste::IdentidadeTest {};

TEST_F(SigiloTest, AChavePrivadaSoExisteNoCofre) {
  referencia::Opcoes ro;
  ro.dados = tmp_ / "referencia";  // outside HOME
  auto ref = referencia::Referencia::iniciar(ro);
  ASSERT_TRUE(ref) << ref.error().mensagem();
  (*ref)->ajustarValidadeCertificado(std::chrono::seconds(24h * 5));
  ASSERT_TRUE(teste::parearOAgente(**ref, dirConfig(), {.cofre = &cofre_, .imprimir = coletor()},
                                   "esc-sigilo"));

  ConfigCompartilhada compartilhada(*carregarConfig(dirConfig()));
  const std::string deviceId = compartilhada.atual()->DeviceID;
  const fs::path arquivoChave = cofre_.caminho(deviceId);
  auto pem = lerArquivo(arquivoChave);
  ASSERT_TRUE(pem);
  const auto corpo = linhasDoCorpo(*pem);
  ASSERT_GE(corpo.size(), 2u);

  OpcoesRenovacao ro2;
  ro2.cofre = &cofre_;
  // A refused renewal logs the backend's words; a good one logs the new dates.
  (*ref)->falharRota({.metodo = "POST",
                      .caminho = "/api/agentes/dispositivo/",
                      .status = 409,
                      .corpo = "conflito"});
  ASSERT_TRUE(verificarRenovacao(teste::clienteHttp(), compartilhada, dirConfig(), 0ns,
                                 relogioReal(), ro2));
  ASSERT_TRUE(verificarRenovacao(teste::clienteHttp(), compartilhada, dirConfig(), 0ns,
                                 relogioReal(), ro2));
  EXPECT_EQ(linhasCom("RENOVACAO FALHOU"), 1);
  EXPECT_EQ(linhasCom("CERTIFICADO RENOVADO"), 1);

  auto vazou = [&](const std::string& texto) {
    for (const auto& l : corpo) {
      if (texto.find(l) != std::string::npos) return true;
    }
    return texto.find("PRIVATE KEY") != std::string::npos;
  };
  for (const auto& linha : log()) EXPECT_FALSE(vazou(linha)) << linha;
  EXPECT_FALSE(vazou(impresso()));
  int arquivos = 0;
  for (const auto& e : fs::recursive_directory_iterator(home())) {
    if (!e.is_regular_file() || e.path() == arquivoChave) continue;
    ++arquivos;
    auto bytes = lerArquivo(e.path());
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(vazou(*bytes)) << e.path();
  }
  EXPECT_GE(arquivos, 1);  // config.json at least

  // Uninstalling removes the vault's copy too.
  OpcoesDesinstalar od;
  od.cofre = &cofre_;
  od.imprimir = coletor();
  ASSERT_TRUE(desinstalar(teste::clienteHttp(), dirConfig(), false, od));
  EXPECT_FALSE(fs::exists(arquivoChave));
  EXPECT_FALSE(vazou(impresso()));
  for (const auto& linha : log()) EXPECT_FALSE(vazou(linha)) << linha;
}

}  // namespace
}  // namespace zelto::identidade
