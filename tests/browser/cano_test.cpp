// Browser tunnels between two in-process WebSocket servers: one stands in for the local browser
// server, the other for the gateway's tunnel route. Each accepted connection is either an echo or
// is driven step by step from the test.

#include "browser/cano.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/servidor_falso.h"

namespace zelto::browser {
namespace {

using namespace std::chrono_literals;
using teste::ConexaoWsFalsa;

// Every log line, kept for the test to search.
// One accepted connection, driven from the test thread: each step runs on the connection's own
// thread, where the fake server requires it.
class Lado {
 public:
  explicit Lado(std::string alvo) : alvo_(std::move(alvo)) {}
  const std::string& alvo() const { return alvo_; }

  template <class F>
  auto fazer(F f) -> std::invoke_result_t<F&, ConexaoWsFalsa&> {
    using R = std::invoke_result_t<F&, ConexaoWsFalsa&>;
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    {
      std::lock_guard lk(mu_);
      passos_.push_back([p, f = std::move(f)](ConexaoWsFalsa& c) mutable {
        if constexpr (std::is_void_v<R>) {
          f(c);
          p->set_value();
        } else {
          p->set_value(f(c));
        }
      });
    }
    cv_.notify_all();
    if (fut.wait_for(30s) != std::future_status::ready) throw std::runtime_error("passo parado");
    return fut.get();
  }

  std::optional<teste::QuadroFalso> ler() {
    return fazer([](ConexaoWsFalsa& c) { return c.ler(); });
  }
  bool escrever(std::string dados, bool binaria = false) {
    return fazer(
        [d = std::move(dados), binaria](ConexaoWsFalsa& c) { return c.escrever(d, binaria); });
  }

  // After the steps already asked for, the handler returns and the server closes the socket.
  void encerrar() {
    std::lock_guard lk(mu_);
    fim_ = true;
    cv_.notify_all();
  }

  void servir(ConexaoWsFalsa& c) {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return fim_ || !passos_.empty(); });
      if (passos_.empty()) return;
      auto passo = std::move(passos_.front());
      passos_.pop_front();
      lk.unlock();
      passo(c);
      lk.lock();
    }
  }

 private:
  const std::string alvo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(ConexaoWsFalsa&)>> passos_;  // protegido por mu_
  bool fim_ = false;                                         // protegido por mu_
};

// A fake WebSocket server on one path: every connection echoes, or waits for the test's steps.
class Ponta {
 public:
  Ponta(std::string caminho, bool eco) : estado_(std::make_shared<Estado>()) {
    servidor_.aceitarWebSocket(std::move(caminho), [e = estado_, eco](ConexaoWsFalsa& c) {
      if (eco) {
        while (auto q = c.ler()) {
          if (!c.escrever(q->dados, q->binaria)) break;
        }
        std::lock_guard lk(e->mu);
        ++e->ecosEncerrados;
        return;
      }
      auto lado = std::make_shared<Lado>(c.pedido().alvo);
      {
        std::lock_guard lk(e->mu);
        if (e->fim) return;
        e->novos.push_back(lado);
        e->todos.push_back(lado);
        e->cv.notify_all();
      }
      lado->servir(c);
    });
  }
  ~Ponta() {
    std::lock_guard lk(estado_->mu);
    estado_->fim = true;
    for (auto& l : estado_->todos) l->encerrar();
  }

  // The next connection accepted (scripted mode); nullptr when none comes in time.
  std::shared_ptr<Lado> proxima() {
    std::unique_lock lk(estado_->mu);
    if (!estado_->cv.wait_for(lk, 5s, [&] { return !estado_->novos.empty(); })) return nullptr;
    auto l = estado_->novos.front();
    estado_->novos.pop_front();
    return l;
  }
  // Echo connections that have seen their end.
  int ecosEncerrados() const {
    std::lock_guard lk(estado_->mu);
    return estado_->ecosEncerrados;
  }
  teste::ServidorFalso& servidor() { return servidor_; }

 private:
  struct Estado {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Lado>> novos;   // protegido por mu
    std::vector<std::shared_ptr<Lado>> todos;  // protegido por mu
    int ecosEncerrados = 0;                    // protegido por mu
    bool fim = false;                          // protegido por mu
  };
  std::shared_ptr<Estado> estado_;
  teste::ServidorFalso servidor_;  // after estado_: its threads end before estado_ goes
};

std::string urlSemServidor() {
  teste::ServidorFalso s;
  return s.urlWs("/fora");
}

Chromium chromiumEm(std::string ws) {
  Chromium c;
  c.WS = std::move(ws);
  c.PID = 4242;
  c.PlaywrightVersao = "1.66.0";
  return c;
}

struct Aviso {
  std::string nonce, motivo;
};

class CanoTest : public ::testing::Test {
 protected:
  AvisarFalha avisar() {
    return [this](std::string nonce, std::string motivo) {
      std::lock_guard lk(mu_);
      avisos_.push_back({std::move(nonce), std::move(motivo)});
    };
  }
  std::vector<Aviso> avisos() {
    std::lock_guard lk(mu_);
    return avisos_;
  }
  // Opens a tunnel from the gateway fake to the echoing browser fake.
  void abrirComEco(const std::string& nonce, std::string gatewayUrl = {}) {
    if (gatewayUrl.empty()) gatewayUrl = gateway_.servidor().urlWs("");
    canos_.abrirCano(gatewayUrl, nonce, chromiumEm(eco_.servidor().urlWs("/navegador")), avisar());
  }

  teste::LogCapturado log_;
  std::mutex mu_;
  std::vector<Aviso> avisos_;  // protegido por mu_
  Ponta eco_{"/navegador", true};
  Ponta navegador_{"/navegador", false};
  Ponta gateway_{"/vidudo/tunnel", false};
  rede::LacoRede laco_;
  Canos canos_{laco_, OpcoesCanos{.limiteHandshake = 5s}};  // last: its tunnels close first
};

TEST(EnderecoDoCanoTest, BarrasFinaisSaemENonceVaiComoVeio) {
  struct Caso {
    std::string gateway, nonce, esperado;
  };
  const std::vector<Caso> casos = {
      {"wss://gw.zelto.test", "ab12", "wss://gw.zelto.test/vidudo/tunnel?nonce=ab12"},
      {"wss://gw.zelto.test/", "ab12", "wss://gw.zelto.test/vidudo/tunnel?nonce=ab12"},
      {"ws://127.0.0.1:9//", "ab12", "ws://127.0.0.1:9/vidudo/tunnel?nonce=ab12"},
      {"wss://h/base/", "a+b/c%20", "wss://h/base/vidudo/tunnel?nonce=a+b/c%20"},
  };
  for (const auto& c : casos) EXPECT_EQ(enderecoDoCano(c.gateway, c.nonce), c.esperado);
  EXPECT_EQ(inicioDoNonce("ab123"), "ab123");
  EXPECT_EQ(inicioDoNonce("0123456789"), "01234567");
}

TEST_F(CanoTest, SemChromiumAvisaENaoDiscaNada) {
  canos_.abrirCano(gateway_.servidor().urlWs(""), "n-sem", std::nullopt, avisar());
  const auto a = avisos();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].nonce, "n-sem");
  EXPECT_EQ(a[0].motivo, "vidudo sem Chromium (rodando com -sem-browser)");
  EXPECT_EQ(gateway_.servidor().conexoesAceitas(), 0);
  EXPECT_EQ(canos_.abertos(), 0);
}

TEST_F(CanoTest, NavegadorLocalForaOuRecusandoNaoChegaAoGateway) {
  const std::string fora = urlSemServidor();
  eco_.servidor().recusarProximoUpgrade(500, "cheio");
  for (const std::string& ws : {fora, eco_.servidor().urlWs("/navegador")}) {
    canos_.abrirCano(gateway_.servidor().urlWs(""), "n-local", chromiumEm(ws), avisar());
  }
  const auto a = avisos();
  ASSERT_EQ(a.size(), 2u);
  for (const auto& aviso : a) {
    EXPECT_EQ(aviso.nonce, "n-local");
    EXPECT_TRUE(aviso.motivo.starts_with("launchServer local nao respondeu: ")) << aviso.motivo;
    EXPECT_GT(aviso.motivo.size(), std::string("launchServer local nao respondeu: ").size());
  }
  EXPECT_EQ(gateway_.servidor().conexoesAceitas(), 0);
  EXPECT_EQ(canos_.abertos(), 0);
  EXPECT_EQ(log_.contar("cano aberto"), 0);
}

TEST_F(CanoTest, GatewayRecusandoOuForaFechaALigacaoLocalSemContar) {
  struct Caso {
    std::string gatewayUrl;
    int status;
  };
  gateway_.servidor().recusarProximoUpgrade(403, R"({"erro":"nonce desconhecido"})");
  const std::vector<Caso> casos = {{gateway_.servidor().urlWs(""), 403}, {urlSemServidor(), 0}};
  int n = 0;
  for (const auto& c : casos) {
    abrirComEco("n-gw", c.gatewayUrl);
    ++n;
    const auto a = avisos();
    ASSERT_EQ(a.size(), static_cast<std::size_t>(n));
    const std::string inicio = fmt::format("tunel recusado pelo gateway (HTTP {}): ", c.status);
    EXPECT_EQ(a.back().nonce, "n-gw");
    EXPECT_TRUE(a.back().motivo.starts_with(inicio)) << a.back().motivo;
    EXPECT_GT(a.back().motivo.size(), inicio.size());
    // The browser server's connection was opened, then closed.
    EXPECT_EQ(eco_.servidor().conexoesAceitas(), n);
    EXPECT_TRUE(teste::esperarAte([&] { return eco_.ecosEncerrados() == n; }));
    EXPECT_EQ(canos_.abertos(), 0);
  }
  EXPECT_EQ(log_.contar("cano aberto"), 0);
  EXPECT_EQ(log_.contar("cano fechado"), 0);
}

TEST_F(CanoTest, DoisCanosEOGatewayFechaUmOOutroContinua) {
  abrirComEco("ab123", gateway_.servidor().urlWs("//"));
  auto curto = gateway_.proxima();
  ASSERT_TRUE(curto);
  EXPECT_EQ(curto->alvo(), "/vidudo/tunnel?nonce=ab123");
  abrirComEco("0123456789abcdef");
  auto longo = gateway_.proxima();
  ASSERT_TRUE(longo);
  EXPECT_EQ(longo->alvo(), "/vidudo/tunnel?nonce=0123456789abcdef");
  EXPECT_EQ(canos_.abertos(), 2);
  EXPECT_TRUE(avisos().empty());
  EXPECT_EQ(log_.contar("cano aberto nonce=ab123\u2026 servidor <-> Chromium local\n"), 1)
      << log_.texto();
  EXPECT_EQ(log_.contar("cano aberto nonce=01234567\u2026 servidor <-> Chromium local\n"), 1);

  curto->fazer([](ConexaoWsFalsa& c) { c.fechar(1000, "fim"); });
  EXPECT_TRUE(teste::esperarAte([&] { return canos_.abertos() == 1; }));
  EXPECT_TRUE(log_.esperar("cano fechado nonce=ab123\u2026 (servidor)\n")) << log_.texto();
  EXPECT_TRUE(teste::esperarAte([&] { return eco_.ecosEncerrados() == 1; }));

  ASSERT_TRUE(longo->escrever("ainda aqui"));
  auto volta = longo->ler();
  ASSERT_TRUE(volta);
  EXPECT_EQ(volta->dados, "ainda aqui");
  EXPECT_EQ(canos_.abertos(), 1);
  EXPECT_EQ(log_.contar("cano fechado"), 1);
}

TEST_F(CanoTest, NavegadorQueFechaOuCaiDaMotivoChromium) {
  for (bool comQuadroDeFechamento : {true, false}) {
    SCOPED_TRACE(comQuadroDeFechamento);
    canos_.abrirCano(gateway_.servidor().urlWs(""), "nav-fecha",
                     chromiumEm(navegador_.servidor().urlWs("/navegador")), avisar());
    auto gw = gateway_.proxima();
    auto nav = navegador_.proxima();
    ASSERT_TRUE(gw && nav);
    ASSERT_EQ(canos_.abertos(), 1);
    nav->fazer([&](ConexaoWsFalsa& c) {
      if (comQuadroDeFechamento) {
        c.fechar(1001, "indo embora");
      } else {
        c.derrubar();
      }
    });
    EXPECT_FALSE(gw->ler());  // dropped without a close frame of ours
    EXPECT_TRUE(teste::esperarAte([&] { return canos_.abertos() == 0; }));
    EXPECT_TRUE(log_.esperar("cano fechado nonce=nav-fech\u2026 (chromium)\n")) << log_.texto();
    nav->encerrar();
    gw->encerrar();
  }
  EXPECT_EQ(log_.contar("cano fechado"), 2);
}

// True when the established loopback connection to `porta` has nothing waiting: nothing unsent
// on the server's side and nothing unread on the client's.
bool filasTcpVazias(std::uint16_t porta) {
  std::ifstream f("/proc/net/tcp");
  std::string linha;
  std::getline(f, linha);
  int vistas = 0;
  while (std::getline(f, linha)) {
    std::istringstream campos(linha);
    std::string sl, local, remoto, estado, filas;
    campos >> sl >> local >> remoto >> estado >> filas;
    if (estado != "01") continue;
    const auto portaDe = [](const std::string& e) {
      return static_cast<std::uint16_t>(std::stoul(e.substr(e.find(':') + 1), nullptr, 16));
    };
    const auto tx = std::stoul(filas.substr(0, filas.find(':')), nullptr, 16);
    const auto rx = std::stoul(filas.substr(filas.find(':') + 1), nullptr, 16);
    if (portaDe(local) == porta) {
      ++vistas;
      if (tx != 0) return false;
    } else if (portaDe(remoto) == porta) {
      ++vistas;
      if (rx != 0) return false;
    }
  }
  return vistas == 2;
}

// The gateway's side can fail on a write while nobody reads it: the server pump is held up writing
// a large message to a browser server that does not read, the gateway goes away, and the browser
// then sends something.
TEST_F(CanoTest, EscritaQueFalhaNoGatewayDaMotivoChromiumEscrita) {
  canos_.abrirCano(gateway_.servidor().urlWs(""), "escrita1",
                   chromiumEm(navegador_.servidor().urlWs("/navegador")), avisar());
  auto gw = gateway_.proxima();
  auto nav = navegador_.proxima();
  ASSERT_TRUE(gw && nav);
  // Larger than what the sockets towards the browser can hold (autotuned buffers included).
  ASSERT_TRUE(gw->escrever(std::string(48u << 20, 'x'), true));
  // Once the whole message has left the gateway's socket and been read by the agent, the server
  // pump sits in its write to the browser; a reset from the gateway now meets no read.
  const auto porta = gateway_.servidor().porta();
  ASSERT_TRUE(teste::esperarAte([&] { return filasTcpVazias(porta); }, 20s));
  gw->fazer([](ConexaoWsFalsa& c) { c.derrubar(); });
  gw->encerrar();
  for (int i = 0; i < 200 && log_.contar("cano fechado") == 0; ++i) {
    if (!nav->escrever("do navegador")) break;
    teste::esperarAte([&] { return log_.contar("cano fechado") > 0; }, 20ms);
  }
  EXPECT_TRUE(log_.esperar("cano fechado nonce=escrita1\u2026 (chromium (escrita))\n"))
      << log_.texto();
  EXPECT_TRUE(teste::esperarAte([&] { return canos_.abertos() == 0; }));
  EXPECT_EQ(log_.contar("cano fechado"), 1);
}

TEST_F(CanoTest, TextoFicaTextoEBinarioFicaBinarioByteAByte) {
  abrirComEco("bytes");
  auto gw = gateway_.proxima();
  ASSERT_TRUE(gw);
  std::string todos(256, '\0');
  for (int i = 0; i < 256; ++i) todos[static_cast<std::size_t>(i)] = static_cast<char>(i);
  std::string grande(5u << 20, '\0');
  std::mt19937 gerador(7);
  for (auto& ch : grande) ch = static_cast<char>(gerador());
  const std::vector<teste::QuadroFalso> mensagens = {
      {false, R"({"id":1,"method":"Browser.getVersion"})"},
      {false, "a\xc3\xa7\xc3\xa3o \xe2\x9c\x93"},
      {false, ""},
      {true, todos},
      {true, ""},
      {true, grande},
      {false, std::string(5u << 20, 'a')},
  };
  for (const auto& m : mensagens) {
    ASSERT_TRUE(gw->escrever(m.dados, m.binaria));
    auto volta = gw->ler();
    ASSERT_TRUE(volta);
    EXPECT_EQ(volta->binaria, m.binaria);
    EXPECT_EQ(volta->dados.size(), m.dados.size());
    EXPECT_TRUE(volta->dados == m.dados);
  }
  EXPECT_EQ(canos_.abertos(), 1);
}

TEST_F(CanoTest, PingDeCadaLadoERespondidoNaqueleLadoENaoPassa) {
  canos_.abrirCano(gateway_.servidor().urlWs(""), "ping",
                   chromiumEm(navegador_.servidor().urlWs("/navegador")), avisar());
  auto gw = gateway_.proxima();
  auto nav = navegador_.proxima();
  ASSERT_TRUE(gw && nav);

  // Each ping is answered before the message that follows it is read, so the pong reaches its
  // sender ahead of any later message on that connection.
  ASSERT_TRUE(gw->fazer([](ConexaoWsFalsa& c) { return c.pingar("do-gateway"); }));
  ASSERT_TRUE(gw->escrever("g1"));
  auto emNav = nav->ler();
  ASSERT_TRUE(emNav);
  EXPECT_EQ(emNav->dados, "g1");
  ASSERT_TRUE(nav->fazer([](ConexaoWsFalsa& c) { return c.pingar("do-navegador"); }));
  ASSERT_TRUE(nav->escrever("n1"));
  auto emGw = gw->ler();
  ASSERT_TRUE(emGw);
  EXPECT_EQ(emGw->dados, "n1");
  EXPECT_EQ(gw->fazer([](ConexaoWsFalsa& c) { return c.pongs(); }),
            std::vector<std::string>{"do-gateway"});
  ASSERT_TRUE(gw->escrever("g2"));
  emNav = nav->ler();
  ASSERT_TRUE(emNav);
  EXPECT_EQ(emNav->dados, "g2");  // no ping came through as data
  EXPECT_EQ(nav->fazer([](ConexaoWsFalsa& c) { return c.pongs(); }),
            std::vector<std::string>{"do-navegador"});
}

TEST_F(CanoTest, FecharTodosDerrubaOsCanosAbertosEEsperaAsBombas) {
  abrirComEco("todos-1");
  abrirComEco("todos-2");
  auto a = gateway_.proxima();
  auto b = gateway_.proxima();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(canos_.abertos(), 2);
  canos_.fecharTodos();
  EXPECT_EQ(canos_.abertos(), 0);
  EXPECT_EQ(log_.contar("cano fechado nonce=todos-1\u2026"), 1);
  EXPECT_EQ(log_.contar("cano fechado nonce=todos-2\u2026"), 1);
  EXPECT_FALSE(a->ler());
  EXPECT_FALSE(b->ler());
  // Still usable afterwards.
  abrirComEco("todos-3");
  EXPECT_EQ(canos_.abertos(), 1);
}

std::size_t contarEntradas(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A closed tunnel gives back its sockets and I/O threads without waiting for shutdown.
TEST_F(CanoTest, CanoFechadoDevolveSocketsEThreads) {
  abrirComEco("aquece");  // the fakes' own threads and sockets, started once
  auto primeiro = gateway_.proxima();
  ASSERT_TRUE(primeiro);
  primeiro->fazer([](ConexaoWsFalsa& c) { c.derrubar(); });
  primeiro->encerrar();
  ASSERT_TRUE(teste::esperarAte([&] { return canos_.abertos() == 0; }));
  ASSERT_TRUE(teste::esperarAte([&] { return eco_.ecosEncerrados() == 1; }));
  const std::size_t fds = contarEntradas("/proc/self/fd");

  for (int i = 0; i < 20; ++i) {
    abrirComEco(fmt::format("ciclo-{}", i));
    auto gw = gateway_.proxima();
    ASSERT_TRUE(gw);
    gw->fazer([](ConexaoWsFalsa& c) { c.derrubar(); });
    gw->encerrar();
    ASSERT_TRUE(teste::esperarAte([&] { return canos_.abertos() == 0; }));
  }
  EXPECT_TRUE(teste::esperarAte([&] { return log_.contar("(servidor)") == 21; }));
  EXPECT_TRUE(teste::esperarAte([&] { return eco_.ecosEncerrados() == 21; }));
  EXPECT_TRUE(teste::esperarAte([&] { return contarEntradas("/proc/self/fd") <= fds; }))
      << contarEntradas("/proc/self/fd") << " descritores, antes " << fds;
}

TEST_F(CanoTest, AlemDoLimiteDeCanosAbertosAvisaSemDiscar) {
  Canos poucos{laco_, OpcoesCanos{.limiteHandshake = 5s, .maximoAbertos = 1}};
  const auto navegador = chromiumEm(eco_.servidor().urlWs("/navegador"));
  poucos.abrirCano(gateway_.servidor().urlWs(""), "primeiro", navegador, avisar());
  auto primeiro = gateway_.proxima();
  ASSERT_TRUE(primeiro);
  poucos.abrirCano(gateway_.servidor().urlWs(""), "segundo", navegador, avisar());
  auto a = avisos();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].nonce, "segundo");
  EXPECT_EQ(a[0].motivo, "limite de 1 tuneis abertos atingido");
  EXPECT_EQ(gateway_.servidor().conexoesAceitas(), 1);
  EXPECT_EQ(eco_.servidor().conexoesAceitas(), 1);

  // Once one closes there is room again.
  primeiro->fazer([](ConexaoWsFalsa& c) { c.derrubar(); });
  ASSERT_TRUE(teste::esperarAte([&] { return poucos.abertos() == 0; }));
  poucos.abrirCano(gateway_.servidor().urlWs(""), "terceiro", navegador, avisar());
  EXPECT_EQ(poucos.abertos(), 1);
  EXPECT_EQ(avisos().size(), 1u);
  primeiro->encerrar();
}

}  // namespace
}  // namespace zelto::browser
