// Certificate renewal against a scripted backend (requests checked with OpenSSL afterwards) and
// the reference service, with the loop driven by a fake clock.

#include "identidade/renovacao.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "identidade/pareamento.h"
#include "identidade_apoio.h"
#include "verificador_openssl.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/arquivo.h"
#include "base/formato.h"
#include "fakes/cliente_http.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/esperar.h"
#include "fakes/relogio_falso.h"
#include "fakes/servidor_falso.h"
#include "referencia/referencia.h"

namespace zelto::identidade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using teste::envelope;
using teste::RelogioFalso;
using teste::ServidorFalso;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kDia = std::chrono::hours(24);
const std::string kDesafio = "/api/agentes/dispositivo/dsp-teste/desafio";
const std::string kRenovar = "/api/agentes/dispositivo/dsp-teste/renovar";
const std::string kNonce = "bm9uY2UgZGUgdGVzdGUgZGEgcmVub3ZhY2FvIQ==";

class RenovacaoTest : public teste::IdentidadeTest {
 protected:
  // A device whose certificate ends `resta` from the fake clock's now, and a backend that renews
  // it with a certificate ending in 90 days.
  void preparar(std::chrono::nanoseconds resta) {
    agora_ = relogio_.agoraCivil();
    cfg_ = dispositivo(servidor_.url(), agora_,
                       agora_ + std::chrono::duration_cast<std::chrono::seconds>(resta));
    novoFim_ = agora_ + 90 * kDia;
    novoPem_ = emitir(*ca_, chave_->publica(), "dsp-teste", agora_, novoFim_, 3);
    servidor_.responder(kDesafio, {.corpo = envelope({{"nonce", kNonce}})});
    responderRenovacao({{"certPem", novoPem_},
                        {"caPem", ""},
                        {"certNotAfter", "2000-01-01T00:00:00Z"},
                        {"certFingerprint", "fp-nova"}});
    compartilhada_ = std::make_unique<ConfigCompartilhada>(cfg_);
  }
  void responderRenovacao(const json& dados) {
    servidor_.responder(kRenovar, {.corpo = envelope(dados)});
  }
  OpcoesRenovacao opcoes() {
    OpcoesRenovacao o;
    o.cofre = &cofre_;
    return o;
  }
  int pedidosEm(const std::string& alvo) {
    int n = 0;
    for (const auto& p : servidor_.pedidos()) n += p.alvo == alvo;
    return n;
  }

  RelogioFalso relogio_;
  ServidorFalso servidor_;
  InstanteCivil agora_;
  Config cfg_;
  InstanteCivil novoFim_;
  std::string novoPem_;
  std::unique_ptr<ConfigCompartilhada> compartilhada_;
};

TEST_F(RenovacaoTest, RenovaComPossedaChaveEGravaOsQuatroMembros) {
  preparar(10 * kDia);
  // A command-line override lives in the shared record only.
  Config emMemoria = cfg_;
  emMemoria.PainelURL = "http://painel.da.linha.de.comando";
  ConfigCompartilhada compartilhada(emMemoria);

  auto r = renovarCertificado(teste::clienteHttp(), compartilhada, dirConfig(), opcoes());
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->antiga, agora_ + 10 * kDia);
  EXPECT_EQ(r->nova, novoFim_);

  Config esperado = emMemoria;
  esperado.CertPEM = novoPem_;
  esperado.CAPEM = cfg_.CAPEM;                   // the answer's was empty
  esperado.CertNotAfter = rfc3339Utc(novoFim_);  // the certificate's, not the answer's
  esperado.CertFingerprint = "fp-nova";
  EXPECT_EQ(*compartilhada.atual(), esperado);
  EXPECT_THAT(esperado.CertNotAfter, testing::EndsWith("Z"));
  esperado.PainelURL = cfg_.PainelURL;  // the file never gets the override
  EXPECT_EQ(*carregarConfig(dirConfig()), esperado);

  // What the backend received, checked with OpenSSL.
  const auto pedidos = servidor_.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].metodo, "GET");
  EXPECT_EQ(pedidos[0].alvo, kDesafio);
  EXPECT_EQ(pedidos[1].metodo, "POST");
  EXPECT_EQ(pedidos[1].alvo, kRenovar);
  EXPECT_EQ(pedidos[1].cabecalho("x-agent-device"), "dsp-teste");
  std::vector<std::string> chaves;
  const auto ordenado = nlohmann::ordered_json::parse(pedidos[1].corpo);
  for (const auto& [k, v] : ordenado.items()) {
    chaves.push_back(k);
  }
  EXPECT_EQ(chaves, (std::vector<std::string>{"nonce", "assinatura", "csr", "agentVersion"}));
  const json corpo = json::parse(pedidos[1].corpo);
  const std::string publica = teste::publicaDaChavePrivada(chavePem_);
  EXPECT_EQ(corpo["nonce"], kNonce);
  EXPECT_EQ(corpo["agentVersion"], "0.8.0");
  EXPECT_TRUE(teste::nonceAssinadoPor(publica, kNonce, corpo["assinatura"].get<std::string>()));
  const auto csr = teste::analisarCsr(corpo["csr"].get<std::string>());
  EXPECT_TRUE(csr.assinaturaValida);
  EXPECT_EQ(csr.algoritmo, "ecdsa-with-SHA256");
  EXPECT_EQ(csr.cn, "dsp-teste");
  EXPECT_EQ(csr.o, "ZELTO Vidudo");
  EXPECT_EQ(csr.chavePublicaDer, publica);
}

TEST_F(RenovacaoTest, CaPemNovoSubstituiOGuardado) {
  preparar(10 * kDia);
  responderRenovacao({{"certPem", novoPem_}, {"caPem", "CA NOVA"}});
  ASSERT_TRUE(renovarCertificado(teste::clienteHttp(), *compartilhada_, dirConfig(), opcoes()));
  EXPECT_EQ(compartilhada_->atual()->CAPEM, "CA NOVA");
  EXPECT_EQ(compartilhada_->atual()->CertFingerprint, "");  // stored even when empty
  EXPECT_EQ(carregarConfig(dirConfig())->CAPEM, "CA NOVA");
}

TEST_F(RenovacaoTest, RecusasNaoMudamNada) {
  preparar(10 * kDia);
  const std::string corpoLongo = R"({"code":409,"mensagem":")" + std::string(400, 'm') + "\"}";
  const auto outraChave = cripto::ChaveEc::gerar();
  const std::string certOutraChave =
      emitir(*ca_, outraChave->publica(), "dsp-teste", agora_, agora_ + 90 * kDia);
  struct Caso {
    const char* nome;
    std::string caminho;
    teste::RespostaRoteirizada resposta;
    std::string esperado;
  };
  const Caso casos[] = {
      {"409",
       kRenovar,
       {.status = 409, .corpo = corpoLongo},
       "renovacao recusada (HTTP 409): " + corpoLongo.substr(0, 300)},
      {"nao e JSON",
       kRenovar,
       {.corpo = "<html>" + std::string(400, 'h')},
       "resposta de renovacao ilegivel: <html>" + std::string(294, 'h')},
      {"certPem vazio",
       kRenovar,
       {.corpo = envelope({{"certPem", ""}, {"caPem", "x"}})},
       "resposta de renovacao ilegivel: " + envelope({{"certPem", ""}, {"caPem", "x"}})},
      {"certPem sem PEM",
       kRenovar,
       {.corpo = envelope({{"certPem", "sem bloco"}})},
       "certificado novo ilegivel"},
      {"certificado de outra chave",
       kRenovar,
       {.corpo = envelope({{"certPem", certOutraChave}})},
       "certificado novo nao casa com a chave do cofre — recusado"},
      {"desafio 500",
       kDesafio,
       {.status = 500, .corpo = "falhou"},
       "desafio de renovacao recusado (HTTP 500): falhou"},
  };
  const std::string antes = *lerArquivo(caminhoConfig());
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    servidor_.responder(kDesafio, {.corpo = envelope({{"nonce", kNonce}})});
    servidor_.responder(caso.caminho, caso.resposta);
    auto r = renovarCertificado(teste::clienteHttp(), *compartilhada_, dirConfig(), opcoes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), caso.esperado);
    EXPECT_EQ(*compartilhada_->atual(), cfg_);
    EXPECT_EQ(*lerArquivo(caminhoConfig()), antes);
  }
}

TEST_F(RenovacaoTest, SemChaveNoCofreNemPedeDesafio) {
  preparar(10 * kDia);
  ASSERT_TRUE(cofre_.apagarChave("dsp-teste"));
  auto r = renovarCertificado(teste::clienteHttp(), *compartilhada_, dirConfig(), opcoes());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), StartsWith("ler chave do cofre: "));
  EXPECT_TRUE(servidor_.pedidos().empty());
}

TEST_F(RenovacaoTest, FalhaAoGravarMantemONovoEmMemoria) {
  preparar(10 * kDia);
  // The file now belongs to another pairing: it must not receive this device's certificate.
  Config outro = cfg_;
  outro.DeviceID = "dsp-outro";
  ASSERT_TRUE(gravarConfig(dirConfig(), outro));
  auto r = renovarCertificado(teste::clienteHttp(), *compartilhada_, dirConfig(), opcoes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(),
            "certificado renovado mas NAO gravado: config.json agora e do dispositivo "
            "\"dsp-outro\"");
  EXPECT_EQ(compartilhada_->atual()->CertPEM, novoPem_);
  EXPECT_EQ(*carregarConfig(dirConfig()), outro);
}

TEST_F(RenovacaoTest, QuandoRenovarDependeDaFolgaEDoTempoQueResta) {
  struct Caso {
    const char* nome;
    std::chrono::nanoseconds resta;
    std::chrono::nanoseconds margem;
    bool renova;
  };
  const Caso casos[] = {
      {"29 dias sem folga configurada", 29 * kDia, 0ns, true},
      {"31 dias sem folga configurada", 31 * kDia, 0ns, false},
      {"exatamente 30 dias", 30 * kDia, 0ns, true},
      {"folga negativa vale o padrao", 29 * kDia, -1h, true},
      {"folga de 1h com 5h restando", 5h, 1h, false},
      {"folga de 1h com 30min restando", 30min, 1h, true},
      {"vencido ha dois dias", -2 * kDia, 1h, true},
      {"folga de 40 dias", 35 * kDia, 40 * kDia, true},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    preparar(caso.resta);
    const int antes = pedidosEm(kRenovar);
    EXPECT_TRUE(verificarRenovacao(teste::clienteHttp(), *compartilhada_, dirConfig(), caso.margem,
                                   relogio_, opcoes()));
    EXPECT_EQ(pedidosEm(kRenovar) - antes, caso.renova ? 1 : 0);
    EXPECT_EQ(compartilhada_->atual()->CertPEM == novoPem_, caso.renova);
  }
}

TEST_F(RenovacaoTest, LinhasDeLogDaRenovacao) {
  preparar(29 * kDia + 29min);
  ASSERT_TRUE(verificarRenovacao(teste::clienteHttp(), *compartilhada_, dirConfig(), 0ns, relogio_,
                                 opcoes()));
  const std::string fim = rfc3339Utc(agora_ + 29 * kDia + 29min);
  EXPECT_EQ(linhasCom("RENOVACAO: certificado vence em 696h0m0s (" + fim +
                      ") e a folga configurada e 720h0m0s — pedindo certificado novo SEM "
                      "re-pareamento\n"),
            1);
  EXPECT_EQ(
      linhasCom("CERTIFICADO RENOVADO: notAfter antigo=" + fim + " novo=" + rfc3339Utc(novoFim_) +
                " (mesma chave, mesmo deviceId=dsp-teste, sem codigo de pareamento)\n"),
      1);
}

TEST_F(RenovacaoTest, LacoTenta409DeNovoDozeHorasDepois) {
  preparar(29 * kDia);
  const std::string recusa = R"({"code":409,"erro":"conflito"})";
  servidor_.responder(kRenovar, {.status = 409, .corpo = recusa});
  std::atomic<bool> terminou{false};
  std::jthread laco([&](std::stop_token parada) {
    lacoRenovacao(teste::clienteHttp(), *compartilhada_, dirConfig(), 0ns, relogio_, parada,
                  opcoes());
    terminou = true;
  });
  ASSERT_TRUE(relogio_.esperarDormentes(1));
  EXPECT_EQ(pedidosEm(kRenovar), 1);
  EXPECT_EQ(linhasCom("RENOVACAO FALHOU: renovacao recusada (HTTP 409): " + recusa +
                      " (tentarei de novo em 12h0m0s)\n"),
            1);

  relogio_.avancar(12h - 1s);
  ASSERT_TRUE(relogio_.esperarDormentes(1));
  EXPECT_EQ(pedidosEm(kRenovar), 1);
  relogio_.avancar(1s);
  ASSERT_TRUE(teste::esperarAte([&] { return pedidosEm(kRenovar) == 2; }));
  ASSERT_TRUE(teste::esperarAte([&] { return linhasCom("RENOVACAO FALHOU") == 2; }));
  ASSERT_TRUE(relogio_.esperarDormentes(1));

  // A stop wakes the sleeping loop at once.
  laco.request_stop();
  EXPECT_TRUE(teste::esperarAte([&] { return terminou.load(); }));
}

TEST_F(RenovacaoTest, ParadaInterrompeUmPedidoEmCurso) {
  preparar(29 * kDia);
  servidor_.responder(kRenovar, {.pendurar = true});
  std::atomic<bool> terminou{false};
  std::jthread laco([&](std::stop_token parada) {
    lacoRenovacao(teste::clienteHttp(), *compartilhada_, dirConfig(), 0ns, relogio_, parada,
                  opcoes());
    terminou = true;
  });
  ASSERT_TRUE(teste::esperarAte([&] { return pedidosEm(kRenovar) == 1; }));
  laco.request_stop();
  // Far sooner than the 30 s request limit, and without a failure line.
  EXPECT_TRUE(teste::esperarAte([&] { return terminou.load(); }, 3s));
  EXPECT_EQ(linhasCom("RENOVACAO FALHOU"), 0);
}

TEST_F(RenovacaoTest, CertificadoIlegivelEncerraOLacoDeVez) {
  preparar(10 * kDia);
  Config c = cfg_;
  c.CertPEM = "nenhum bloco aqui";
  ConfigCompartilhada compartilhada(c);
  std::atomic<bool> terminou{false};
  std::jthread laco([&](std::stop_token parada) {
    lacoRenovacao(teste::clienteHttp(), compartilhada, dirConfig(), 0ns, relogio_, parada,
                  opcoes());
    terminou = true;
  });
  ASSERT_TRUE(teste::esperarAte([&] { return terminou.load(); }));
  EXPECT_EQ(linhasCom("renovacao: certificado ilegivel (certificado do config ilegivel) — nada a "
                      "fazer\n"),
            1);
  EXPECT_EQ(log().size(), 1u);
  EXPECT_TRUE(servidor_.pedidos().empty());
  EXPECT_EQ(relogio_.dormentes(), 0);
}

TEST_F(RenovacaoTest, LeitoresVeemSempreUmCertificadoInteiro) {
  preparar(10 * kDia);
  const std::string velho = cfg_.CertPEM;
  const std::string fimNovo = rfc3339Utc(novoFim_);
  std::atomic<bool> parar{false};
  std::atomic<int> incoerentes{0};
  std::vector<std::jthread> leitores;
  for (int i = 0; i < 4; ++i) {
    leitores.emplace_back([&] {
      while (!parar.load()) {
        const auto c = compartilhada_->atual();
        const bool antigo = c->CertPEM == velho && c->CertNotAfter == "guardado";
        const bool novo =
            c->CertPEM == novoPem_ && c->CertNotAfter == fimNovo && c->CertFingerprint == "fp-nova";
        if (!antigo && !novo) ++incoerentes;
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    auto r = renovarCertificado(teste::clienteHttp(), *compartilhada_, dirConfig(), opcoes());
    ASSERT_TRUE(r) << r.error().mensagem();
  }
  parar = true;
  leitores.clear();
  EXPECT_EQ(incoerentes.load(), 0);
}

TEST(ArredondarDuracao, ComoODoGo) {
  using std::chrono::nanoseconds;
  struct Caso {
    nanoseconds d, esperado;
  };
  const Caso casos[] = {
      {29min, 0h},
      {30min, 1h},
      {90min, 2h},
      {-30min, -1h},
      {-29min, 0h},
      {-90min, -2h},
      {696h + 29min, 696h},
      {nanoseconds::max(), nanoseconds::max()},
      {nanoseconds::min(), nanoseconds::min()},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(arredondar(c.d, 1h), c.esperado) << c.d.count();
  }
}

TEST(DecodificarRenovacao, MembrosETipos) {
  auto r = decodificarRenovacao(
      R"({"result":{"data":{"certPem":"C","caPem":null,"certNotAfter":"N","x":[]}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->certPem, "C");
  EXPECT_EQ(r->caPem, "");
  EXPECT_EQ(r->certNotAfter, "N");
  EXPECT_FALSE(decodificarRenovacao(R"({"result":{"data":{"certPem":1}}})"));
  EXPECT_FALSE(decodificarRenovacao(R"({"result":"x"})"));
  EXPECT_TRUE(decodificarRenovacao("null"));
}

// ---- against the reference service, which checks the challenge and the request itself

TEST_F(RenovacaoTest, RenovacaoAceitaPeloServicoDeReferencia) {
  referencia::Opcoes ro;
  ro.dados = tmp_ / "referencia";
  auto ref = referencia::Referencia::iniciar(ro);
  ASSERT_TRUE(ref) << ref.error().mensagem();
  (*ref)->ajustarValidadeCertificado(std::chrono::seconds(20 * kDia));
  ASSERT_TRUE(teste::parearOAgente(**ref, dirConfig(), {.cofre = &cofre_, .imprimir = coletor()},
                                   "esc-ref"));
  (*ref)->ajustarValidadeCertificado(std::chrono::seconds(90 * kDia));

  ConfigCompartilhada compartilhada(*carregarConfig(dirConfig()));
  const Config antes = *compartilhada.atual();
  ASSERT_TRUE(verificarRenovacao(teste::clienteHttp(), compartilhada, dirConfig(), 0ns,
                                 relogioReal(), opcoes()));
  EXPECT_EQ(linhasCom("CERTIFICADO RENOVADO"), 1) << testing::PrintToString(log());
  const Config depois = *compartilhada.atual();
  EXPECT_NE(depois.CertPEM, antes.CertPEM);
  EXPECT_NE(depois.CertFingerprint, antes.CertFingerprint);
  EXPECT_EQ(teste::publicaDoCertificado(depois.CertPEM),
            teste::publicaDoCertificado(antes.CertPEM));
  auto lista = (*ref)->dispositivos();
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->size(), 1u);
  EXPECT_EQ((*lista)[0].certNotAfter, depois.CertNotAfter);
  EXPECT_EQ(*carregarConfig(dirConfig()), depois);

  // The next check finds the certificate far from its end and asks nothing.
  ASSERT_TRUE(verificarRenovacao(teste::clienteHttp(), compartilhada, dirConfig(), 0ns,
                                 relogioReal(), opcoes()));
  EXPECT_EQ(linhasCom("RENOVACAO: certificado vence"), 1);
}

}  // namespace
}  // namespace zelto::identidade
