/*
 * Checks the reconnection supervisor at three levels: the pure delay calculation, the choice of a
 * fatal text for a session error, and the loop that joins the two. The loop runs on its own thread
 * against scripted sessions and a fake clock, so seconds of backoff cost no real time. Two signals
 * keep test and loop in step: a captured log line shows that a session has ended, and a sleeper on
 * the clock shows that the loop is waiting. Results are read after the thread has been joined.
 */
#include "agente/supervisor.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/relogio_falso.h"

namespace zelto::agente {
namespace {

using namespace std::chrono_literals;

TEST(SupervisorTest, AtrasoDeReconexao) {
  struct Caso {
    Duracao atraso, sessao, espera, proximo;
  };
  // The rows pin both edges. A delay below 30s doubles without being clamped, so 29s gives 58s,
  // while 30s and 32s stay as they are. A session must last more than 60s to reset the wait: at
  // exactly 60s the delay remains 32s, and one nanosecond more gives 2s now and 4s next.
  const Caso casos[] = {
      {2s, 0s, 2s, 4s},        {4s, 1s, 4s, 8s},    {16s, 0s, 16s, 32s},  {32s, 0s, 32s, 32s},
      {29s, 0s, 29s, 58s},     {30s, 0s, 30s, 30s}, {32s, 60s, 32s, 32s}, {32s, 61s, 2s, 4s},
      {8s, 60s + 1ns, 2s, 4s}, {2s, 600s, 2s, 4s},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(testing::Message() << c.atraso.count() << " " << c.sessao.count());
    auto p = atrasoReconexao(c.atraso, c.sessao);
    EXPECT_EQ(p.espera, c.espera);
    EXPECT_EQ(p.proximoAtraso, c.proximo);
  }
}

TEST(SupervisorTest, TextosFatais) {
  // Decided by the session's own kind, not by its text or the kinds it wraps.
  EXPECT_EQ(textoFatal(Erro("handshake recusado: x", Tipo::Temporario)), std::nullopt);
  EXPECT_EQ(textoFatal(Erro::envolver("dial ws://gw/vidudo/ws",
                                      Erro("upgrade recusado", Tipo::Recusado), Tipo::Temporario)),
            std::nullopt);
  EXPECT_EQ(textoFatal(Erro("handshake recusado: 403 dispositivo revogado", Tipo::Recusado)),
            "vidudo parou: handshake recusado: 403 dispositivo revogado");
  // NaoEncontrado puts the outer message and its cause, joined by a colon, inside a longer text;
  // Recusado just gets the prefix.
  EXPECT_EQ(
      textoFatal(Erro::envolver("ler chave do cofre", Erro("secret-tool lookup: exit status 1"),
                                Tipo::NaoEncontrado)),
      "vidudo parou: a chave deste dispositivo nao abre mais no cofre do sistema (ler chave do "
      "cofre: secret-tool lookup: exit status 1).\n"
      "Isso acontece quando a senha da conta do Windows e trocada por um administrador, ou\n"
      "quando o perfil do usuario e restaurado noutra maquina. Refaca o pareamento: peca um\n"
      "codigo novo no painel do ZELTO e rode o comando de instalacao de novo.");
}

// Drives the loop on its own thread; each session is scripted by the test.
class SupervisorLacoTest : public testing::Test {
 protected:
  // The script receives the session number, counted from 1. resultado_ is a plain optional written
  // by the loop's thread, so tests read it after join().
  void iniciar(std::function<Erro(int)> sessao) {
    laco_ = std::jthread([this, sessao](std::stop_token parada) {
      resultado_ = supervisionar([&] { return sessao(++sessoes_); }, relogio_, emAtualizacao_,
                                 [this](bool online) {
                                   if (!online) ++offline_;
                                 },
                                 {}, parada);
      terminou_ = true;
    });
  }
  std::vector<std::string> linhas() { return log_.linhas(); }
  // Waits for the n-th "canal caiu" line and for the loop to sleep, then lets the wait pass.
  std::string passarEspera(std::size_t n) {
    EXPECT_TRUE(teste::esperarAte([&] { return linhas().size() >= n; }));
    // The clock may move once the loop is asleep on it; an earlier advance would not count towards
    // the wait. One step of 100s covers the longest backoff here, 32s.
    EXPECT_TRUE(relogio_.esperarDormentes(1));
    relogio_.avancar(100s);
    return linhas().at(n - 1);
  }

  teste::RelogioFalso relogio_;
  std::atomic<bool> emAtualizacao_{false};
  std::atomic<int> sessoes_{0};
  std::atomic<int> offline_{0};
  std::atomic<bool> terminou_{false};
  std::optional<Erro> resultado_;
  teste::LogCapturado log_;
  // Declared last so that it is destroyed first: its destructor requests a stop and joins while
  // the clock, counters and log used by the loop still exist.
  std::jthread laco_;
};

TEST_F(SupervisorLacoTest, EsperasDobramAte32EUmaSessaoLongaRecomeca) {
  iniciar([this](int n) {
    // The time has to pass inside the session to count as its length. The 100s steps of
    // passarEspera fall between sessions, so the other sessions last 0s and keep doubling.
    if (n == 7) relogio_.avancar(61s);  // a session that stayed up for 61 s
    if (n == 9) return Erro("handshake recusado: 403 revogado", Tipo::Recusado);
    return Erro("queda " + std::to_string(n));
  });
  const std::vector<std::string> esperas = {"2s", "4s", "8s", "16s", "32s", "32s", "2s", "4s"};
  for (std::size_t i = 0; i < esperas.size(); ++i) {
    const std::string linha = passarEspera(i + 1);
    EXPECT_TRUE(linha.ends_with(" canal caiu: queda " + std::to_string(i + 1) +
                                " — reconectando em " + esperas[i] + "\n"))
        << linha;
  }
  laco_.join();
  ASSERT_TRUE(resultado_);
  EXPECT_EQ(resultado_->mensagem(), "vidudo parou: handshake recusado: 403 revogado");
  // The ninth session is fatal: it ends the loop without a "canal caiu" line or an offline call,
  // hence nine sessions but eight of each.
  EXPECT_EQ(sessoes_.load(), 9);
  EXPECT_EQ(offline_.load(), 8);
  EXPECT_EQ(linhas().size(), 8u);
}

TEST_F(SupervisorLacoTest, NenhumaSessaoDuranteAtualizacao) {
  iniciar([this](int n) {
    if (n == 1) {
      emAtualizacao_ = true;  // an update starts while this session is up
      return Erro("canal fechado para atualizar");
    }
    return Erro("ler chave do cofre: sem chave", Tipo::NaoEncontrado);
  });
  passarEspera(1);
  // Finding the loop asleep again after each 10s step shows that it keeps checking the flag
  // instead of opening session 2.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(relogio_.esperarDormentes(1));
    relogio_.avancar(10s);
  }
  EXPECT_EQ(sessoes_.load(), 1);
  EXPECT_FALSE(terminou_.load());
  emAtualizacao_ = false;
  ASSERT_TRUE(relogio_.esperarDormentes(1));
  relogio_.avancar(1s);
  laco_.join();
  EXPECT_EQ(sessoes_.load(), 2);
  ASSERT_TRUE(resultado_);
  EXPECT_TRUE(resultado_->mensagem().starts_with(
      "vidudo parou: a chave deste dispositivo nao abre mais no cofre do sistema (ler chave do "
      "cofre: sem chave).\n"));
}

TEST_F(SupervisorLacoTest, ParadaEncerraDuranteAEspera) {
  iniciar([](int) { return Erro("queda"); });
  ASSERT_TRUE(teste::esperarAte([&] { return !linhas().empty(); }));
  ASSERT_TRUE(relogio_.esperarDormentes(1));
  // The clock is not advanced here, so the stop request alone has to wake the sleeping loop.
  laco_.request_stop();
  laco_.join();
  ASSERT_TRUE(resultado_);
  EXPECT_TRUE(resultado_->tem(Tipo::Cancelado));
  EXPECT_EQ(sessoes_.load(), 1);
}

}  // namespace
}  // namespace zelto::agente
