// What a gateway cannot do to a session: send a message over the cap, keep quiet after "hello",
// stop reading while the agent has replies queued, or flood it with requests. The gateway is a
// scripted fake; every limit is shortened through the channel's options.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agente/supervisor.h"
#include "canal/canal.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cripto.h"
#include "base/log.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/relogio_falso.h"
#include "fakes/servicos_canal.h"
#include "fakes/servidor_falso.h"
#include "rede/websocket.h"

namespace zelto::canal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using teste::ConexaoWsFalsa;

std::size_t threadsDoProcesso() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class LimitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pem = *cripto::ChaveEc::gerar()->pemPkcs8();
    servicos_.fn.lerChave = [pem](std::string_view) -> Resultado<std::string> { return pem; };
    cfg_.DeviceID = "dsp-limites";
    cfg_.OfficeKey = "esc-1";
    cfg_.GatewayURL = gateway_.urlWs("");
  }
  void TearDown() override { fim_ = true; }

  int logsCom(std::string_view trecho) { return log_.contar(trecho); }
  // Blocks a fake gateway's handler until the test ends (a handler that returns drops the
  // connection).
  void ficarAteOFim() {
    teste::esperarAte([&] { return fim_.load(); }, 60s);
  }

  teste::LogCapturado log_;
  std::atomic<bool> fim_ = false;
  teste::ServicosDeTeste servicos_;
  rede::LacoRede laco_;
  identidade::Config cfg_;
  teste::ServidorFalso gateway_;  // after what its handlers use
};

TEST_F(LimitesTest, CadaLimiteEncerraASessaoComSeuMotivo) {
  struct Caso {
    const char* nome;
    std::function<void(ConexaoWsFalsa&)> gateway;
    std::string fim;
  };
  const std::vector<Caso> casos = {
      {"mensagem acima do teto",
       [](ConexaoWsFalsa& c) {
         c.ler();  // hello
         std::string grande(2048, ' ');
         grande += "{}";
         c.escrever(grande, false);
         c.ler();
       },
       "canal fechado: mensagem maior que o limite de 1024 bytes"},
      {"nenhum bemvindo depois do hello",
       [this](ConexaoWsFalsa& c) {
         c.ler();
         ficarAteOFim();
       },
       "canal fechado: nenhum bemvindo do gateway em 300ms depois do hello"},
      // Each ping's pong carries its 600-byte "t" back; the gateway never reads one of them.
      {"gateway que parou de ler",
       [this](ConexaoWsFalsa& c) {
         c.ler();
         c.escrever(R"({"type":"bemvindo"})", false);
         const std::string ping =
             fmt::format(R"({{"type":"ping","t":"{}"}})", std::string(600, 't'));
         for (int i = 0; i < 40000; ++i) {
           if (!c.escrever(ping, false)) break;
         }
         ficarAteOFim();
       },
       "canal fechado: escrita parada ha 300ms: o outro lado nao le"},
  };
  OpcoesCanal o;
  o.limiteMensagem = 1024;
  o.limiteBemvindo = 300ms;
  o.limiteEscrita = 300ms;
  Canal canal(laco_, servicos_.interfaces(), o);
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    gateway_.aceitarWebSocket("/vidudo/ws", c.gateway);
    auto sessao = std::async(std::launch::async, [&] { return canal.rodar(cfg_, ""); });
    ASSERT_EQ(sessao.wait_for(20s), std::future_status::ready);
    const Erro e = sessao.get();
    EXPECT_EQ(e.mensagem(), c.fim);
    EXPECT_FALSE(agente::textoFatal(e).has_value());  // each one is retried
    EXPECT_FALSE(canal.temCanal());
  }
}

// A request past the documents' limit is answered 413 under its opId, naming the limit, and the
// session goes on (a ping after it is answered); one whose type and opId do not come first cannot
// be answered and ends the session as any message over the common limit does.
TEST_F(LimitesTest, PedidoAcimaDoLimiteDeDocumentosERespondidoEASessaoSegue) {
  constexpr std::size_t kDocumento = 256 * 1024;
  const std::string conteudo(kDocumento, 'A');
  struct Caso {
    const char* nome;
    std::string pedido;
    std::string resposta;  // with {} for the request's size; empty: the session ends
  };
  const Caso casos[] = {
      {"word.req",
       R"({"type":"word.req","opId":"w-1","op":"abrir","dados":{"conteudoBase64":")" + conteudo +
           R"("}})",
       R"({{"type":"word.res","opId":"w-1","status":413,"body":{{"message":"mensagem de {} )"
       R"(bytes maior que o limite de 262144 bytes"}}}})"},
      {"wa.req com opId numerico",
       R"({"type":"wa.req","opId":7,"method":"POST","caminho":"message/sendMedia/x","body":)"
       R"({"media":")" +
           conteudo + R"("}})",
       R"({{"type":"wa.res","opId":"7","status":413,"body":{{"message":"mensagem de {} bytes )"
       R"(maior que o limite de 262144 bytes"}}}})"},
      {"tipo depois do conteudo",
       R"({"dados":{"conteudoBase64":")" + conteudo + R"("},"type":"word.req","opId":"w-2"})", ""},
  };
  servicos_.fn.wordTratar = [](std::string_view, const json*) {
    return RespostaPedido{200, json::object()};
  };
  OpcoesCanal o;
  o.limiteMensagem = 100 * 1024;
  o.limiteDocumento = kDocumento;
  Canal canal(laco_, servicos_.interfaces(), o);
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::promise<std::vector<std::string>> respostas;  // the two answers, health left out
    gateway_.aceitarWebSocket("/vidudo/ws", [&](ConexaoWsFalsa& g) {
      g.ler();  // hello
      g.escrever(R"({"type":"bemvindo"})", false);
      g.escreverEmPartes(c.pedido, false, 16 * 1024);
      g.escrever(R"({"type":"ping","t":1})", false);
      std::vector<std::string> lidas;
      while (auto q = g.ler()) {
        if (q->dados.find(R"("type":"health")") != std::string::npos) continue;
        lidas.push_back(q->dados);
        if (lidas.size() == 2) break;
      }
      respostas.set_value(std::move(lidas));
      ficarAteOFim();
    });
    auto sessao = std::async(std::launch::async, [&] { return canal.rodar(cfg_, ""); });
    auto lidas = respostas.get_future();
    if (c.resposta.empty()) {
      ASSERT_EQ(sessao.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(sessao.get().mensagem(),
                "canal fechado: mensagem maior que o limite de 102400 bytes");
      ASSERT_EQ(lidas.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(lidas.get().empty());
      continue;
    }
    ASSERT_EQ(lidas.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(lidas.get(),
              (std::vector<std::string>{fmt::format(fmt::runtime(c.resposta), c.pedido.size()),
                                        R"({"type":"pong","t":1})"}));
    EXPECT_TRUE(canal.temCanal());
    canal.fecharCanalEChromium();
    ASSERT_EQ(sessao.wait_for(20s), std::future_status::ready);
    (void)sessao.get();
  }
}

TEST_F(LimitesTest, GatewayQueParouDeLerFazOSupervisorReconectar) {
  std::atomic<int> sessoes = 0;
  gateway_.aceitarWebSocket("/vidudo/ws", [&](ConexaoWsFalsa& c) {
    c.ler();
    if (++sessoes > 1) {
      ficarAteOFim();
      return;
    }
    c.escrever(R"({"type":"bemvindo"})", false);
    const std::string ping = fmt::format(R"({{"type":"ping","t":"{}"}})", std::string(600, 't'));
    for (int i = 0; i < 40000; ++i) {
      if (!c.escrever(ping, false)) break;
    }
    ficarAteOFim();
  });
  OpcoesCanal o;
  o.limiteEscrita = 300ms;
  Canal canal(laco_, servicos_.interfaces(), o);
  teste::RelogioFalso relogio;
  std::atomic<bool> emAtualizacao{false};
  std::atomic<bool> terminou{false};
  std::jthread supervisor([&](std::stop_token parada) {
    (void)agente::supervisionar([&] { return canal.rodar(cfg_, ""); }, relogio, emAtualizacao,
                                [](bool) {}, {}, parada);
    terminou = true;
  });
  ASSERT_TRUE(relogio.esperarDormentes(1));
  EXPECT_EQ(logsCom("canal caiu: canal fechado: escrita parada ha 300ms: o outro lado nao le — "
                    "reconectando em 2s"),
            1);
  relogio.avancar(2s);
  EXPECT_TRUE(teste::esperarAte([&] { return sessoes.load() == 2 && canal.temCanal(); }));
  supervisor.request_stop();
  while (!terminou) {
    canal.fecharCanalEChromium();
    teste::esperarAte([&] { return terminou.load(); }, 5ms);
  }
}

TEST_F(LimitesTest, EnxurradaDePedidosWaTemThreadsLimitadasETodosRespondidos) {
  constexpr int kPedidos = 300;
  std::mutex mu;
  std::condition_variable cv;
  bool soltar = false;
  servicos_.fn.waTratar = [&](std::string_view, std::string_view, const json*) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return soltar; });
    return RespostaPedido{200, json{{"ok", true}}};
  };
  std::promise<void> enviados;
  // opId -> status. Written by the handler's thread only; read once `lidas` says it is done.
  std::map<std::string, int> respostas;
  int repetidas = 0;
  std::atomic<int> lidas = 0;
  gateway_.aceitarWebSocket("/vidudo/ws", [&](ConexaoWsFalsa& c) {
    c.ler();  // hello; requests are served before any welcome
    for (int i = 0; i < kPedidos; ++i) {
      c.escrever(json{{"type", "wa.req"}, {"opId", i}, {"method", "GET"}, {"caminho", "/x"}}.dump(),
                 false);
    }
    enviados.set_value();
    while (respostas.size() + static_cast<std::size_t>(repetidas) < kPedidos) {
      auto q = c.ler();
      if (!q) return;
      const json m = json::parse(q->dados);
      if (m["type"] != "wa.res") continue;
      if (!respostas.emplace(m["opId"].get<std::string>(), m["status"].get<int>()).second) {
        ++repetidas;
      }
      ++lidas;
    }
    ficarAteOFim();
  });
  OpcoesCanal o;
  o.fiosPedidos = 2;
  o.filaPedidos = 8;
  Canal canal(laco_, servicos_.interfaces(), o);
  const std::size_t antes = threadsDoProcesso();
  auto sessao = std::async(std::launch::async, [&] { return canal.rodar(cfg_, ""); });
  ASSERT_EQ(enviados.get_future().wait_for(20s), std::future_status::ready);
  // Every request past the bound is answered at once while the accepted ones wait.
  ASSERT_TRUE(teste::esperarAte([&] { return lidas.load() >= kPedidos - 10; }, 20s))
      << lidas.load();
  EXPECT_LE(threadsDoProcesso(), antes + 1 /*session*/ + 2 /*pool*/ + 2);
  {
    std::lock_guard lk(mu);
    soltar = true;
  }
  cv.notify_all();
  ASSERT_TRUE(teste::esperarAte([&] { return lidas.load() == kPedidos; }, 20s)) << lidas.load();
  canal.fecharCanalEChromium();
  (void)sessao.get();

  int ocupado = 0;
  for (const auto& [opId, status] : respostas) ocupado += status == 503 ? 1 : 0;
  EXPECT_EQ(repetidas, 0);
  EXPECT_GE(ocupado, kPedidos - 10);  // at most 2 running and 8 waiting were accepted
  EXPECT_LE(ocupado, kPedidos - 8);
  // Logged once each time the queue fills. Each of the two pool threads may take its request
  // only after the first fill, freeing a slot that the burst fills again: one to three lines.
  const int ocupadoLogs =
      logsCom("agente ocupado: fila de pedidos cheia, respondendo 503 ate liberar");
  EXPECT_GE(ocupadoLogs, 1);
  EXPECT_LE(ocupadoLogs, 3);
}

}  // namespace
}  // namespace zelto::canal
