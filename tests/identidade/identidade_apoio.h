#pragma once
// What the identity tests share: a private home whose configuration directory and file vault are
// handed to every operation,
// captured log lines and printed text, a small CA that issues device
// certificates, and answer envelopes as the backend writes them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identidade/cofre.h"
#include "identidade/config.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cripto.h"
#include "base/log.h"
#include "base/processo.h"
#include "fakes/log_capturado.h"
#include "fakes/temporario.h"

namespace zelto::teste {

inline std::string envelope(const nlohmann::json& dados) {
  return nlohmann::json{{"result", {{"data", dados}}}}.dump();
}

class IdentidadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = acharNoPath("openssl");
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_directories(tmp_ / "home");
    amb_.definir("HOME", (tmp_ / "home").string());
    amb_.definir("PATH", (tmp_ / "bin").string());
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      amb_.apagar(v);
    }
  }

  std::vector<std::string> log() const { return log_.linhas(); }
  // Log lines holding `trecho`.
  int linhasCom(std::string_view trecho) const {
    int n = 0;
    for (const auto& l : log()) n += l.find(trecho) != std::string::npos;
    return n;
  }
  std::function<void(std::string_view)> coletor() {
    return [this](std::string_view t) {
      std::lock_guard lk(mu_);
      impresso_ += t;
    };
  }
  std::string impresso() const {
    std::lock_guard lk(mu_);
    return impresso_;
  }

  std::filesystem::path home() const { return tmp_ / "home"; }
  // The configuration directory every operation is handed, as main would resolve it from home().
  std::filesystem::path dirConfig() const { return home() / ".zelto-agente"; }
  std::filesystem::path caminhoConfig() const { return identidade::caminhoConfig(dirConfig()); }

  // A CA of the tests' own, and device certificates it issues.
  struct Ca {
    cripto::ChaveEc chave;
    cripto::Certificado cert;
    std::string pem;
  };
  static Ca novaCa(InstanteCivil agora) {
    auto chave = cripto::ChaveEc::gerar();
    auto cert = cripto::criarCa(*chave, {.cn = "CA de teste",
                                         .o = "testes",
                                         .inicio = agora - std::chrono::hours(24),
                                         .fim = agora + std::chrono::hours(24 * 3650)});
    return {*chave, *cert, *cert->pem()};
  }
  static std::string emitir(const Ca& ca, const cripto::ChavePublica& sujeito,
                            const std::string& cn, InstanteCivil inicio, InstanteCivil fim,
                            std::uint64_t serial = 2) {
    auto c = cripto::emitirCertificado(
        ca.cert, ca.chave, sujeito,
        {.cn = cn, .o = "escritorio", .serial = serial, .inicio = inicio, .fim = fim});
    EXPECT_TRUE(c) << c.error().mensagem();
    return *c->pem();
  }

  // A paired device: its key in the vault, a certificate ending at `fim`, the given backend.
  identidade::Config dispositivo(const std::string& backendUrl, InstanteCivil agora,
                                 InstanteCivil fim, const std::string& deviceId = "dsp-teste") {
    ca_ = novaCa(agora);
    chave_ = *cripto::ChaveEc::gerar();
    chavePem_ = *chave_->pemPkcs8();
    EXPECT_TRUE(cofre_.guardarChave(deviceId, chavePem_));
    identidade::Config c;
    c.DeviceID = deviceId;
    c.OfficeKey = "esc-1";
    c.Role = "estacao";
    c.CertPEM = emitir(*ca_, chave_->publica(), deviceId, agora - std::chrono::hours(24), fim);
    c.CAPEM = ca_->pem;
    c.CertNotAfter = "guardado";
    c.CertFingerprint = "impressao-antiga";
    c.BackendURL = backendUrl;
    c.GatewayURL = "ws://127.0.0.1:1";
    c.PainelURL = "http://painel.local";
    c.RuntimeDir = "/opt/runtime";
    c.RenovarAntesDias = 3;
    EXPECT_TRUE(identidade::gravarConfig(dirConfig(), c));
    return c;
  }

  // Runs the openssl command line with these arguments; nullopt when it is not installed.
  std::optional<Execucao> openssl(std::vector<std::string> argumentos) {
    if (!openssl_) return std::nullopt;
    OpcoesProcesso o;
    o.programa = openssl_->string();
    o.argumentos = std::move(argumentos);
    o.juntarErros = true;
    auto r = executar(o);
    if (!r) return std::nullopt;
    return *r;
  }

  DiretorioTemporario tmp_;
  Ambiente amb_;
  identidade::CofreArquivo cofre_{dirConfig()};  // handed to every operation
  std::optional<Ca> ca_;
  std::optional<cripto::ChaveEc> chave_;
  std::string chavePem_;

 private:
  std::optional<std::filesystem::path> openssl_;
  mutable std::mutex mu_;
  teste::LogCapturado log_;
  std::string impresso_;  // protegido por mu_
};

}  // namespace zelto::teste
