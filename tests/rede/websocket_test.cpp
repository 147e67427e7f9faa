/*
 * Drives ConexaoWs from the client side against fake peers and checks what a caller sees: data,
 * error kind, message text, HTTP status and timing. The usual path is to register a handler for a
 * path on servidor_, dial that path on laco_, then write and read from the test body while the
 * handler plays the other end. Handlers and test bodies meet through captured locals, so flags and
 * counters shared between them are atomic or are read only after a wait. Tests that expect a dial
 * to fail call ConexaoWs::discar directly. The last test needs a peer in another process and gets
 * it by running this binary again.
 */
#include "rede/websocket.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/processo.h"
#include "fakes/esperar.h"
#include "fakes/proxy_falso.h"
#include "fakes/servidor_falso.h"

namespace zelto::rede {
namespace {

using teste::ConexaoWsFalsa;
using teste::ProxyConnectFalso;
using teste::ServidorFalso;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Returns when a read or a write fails, so the end of the connection is what ends the handler. The
// type flag goes back unchanged, which lets the tests tell text from binary after the round trip.
void eco(ConexaoWsFalsa& c) {
  while (auto m = c.ler()) {
    if (!c.escrever(m->dados, m->binaria)) return;
  }
}

// Members are destroyed in reverse order, so servidor_ goes before laco_. Connections are locals
// of the test bodies and are gone before either, so no connection outlives the loop it was dialled
// on.
class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() { servidor_.aceitarWebSocket("/eco", eco); }

  static OpcoesWs opcoes() {
    OpcoesWs op;
    op.proxy = "";  // the machine's proxy variables play no part unless a test says so
    return op;
  }
  // Returns null on failure after recording it with ADD_FAILURE, because ASSERT_* can only be used
  // in functions that return void. A caller must therefore stop with ASSERT_TRUE(c) before it uses
  // the pointer.
  std::unique_ptr<ConexaoWs> discar(std::string_view caminho, OpcoesWs op = opcoes()) {
    auto c = ConexaoWs::discar(laco_, servidor_.urlWs(caminho), op);
    if (!c) {
      ADD_FAILURE() << c.error().erro.mensagem();
      return nullptr;
    }
    return std::move(*c);
  }

  LacoRede laco_;
  ServidorFalso servidor_;
};

// Sends one message at a time and reads its echo before the next. The empty ones must arrive as
// messages of their own, and the last holds JSON text but is flagged binary, so the type has to
// come from the frame and not from the content.
TEST_F(WebSocketTest, EcoGuardaTipoEBytes) {
  auto c = discar("/eco");
  ASSERT_TRUE(c);
  std::string todos;
  // Bytes 0 to 255 include NUL and sequences that are not UTF-8, which a WebSocket text message
  // may not carry; hence the binary flag on this one.
  for (int i = 0; i < 256; ++i) todos.push_back(static_cast<char>(i));
  const Mensagem enviadas[] = {{false, "ol\xc3\xa1 \xe2\x9c\x93 {\"type\":\"ping\"}"},
                               {true, todos},
                               {true, ""},
                               {false, ""},
                               {true, "{\"type\":\"hello\"}"}};
  for (const auto& m : enviadas) {
    ASSERT_TRUE(c->escrever(m.dados, m.binaria).has_value());
    auto r = c->ler();
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(r->binaria, m.binaria);
    EXPECT_EQ(r->dados, m.dados);
  }
}

// A message is read into the buffer the previous small one left behind, or into a new one past
// the read part's size: sizes around both edges, all queued before any is read, so a stale byte
// or a short read of a reused buffer shows in the next message.
TEST_F(WebSocketTest, TamanhosEmVoltaDoBufferDeLeituraChegamInteiros) {
  auto c = discar("/eco");
  ASSERT_TRUE(c);
  const std::size_t tamanhos[] = {0, 1,          4095, 4096, 4097, 65535, 65536, 65537,
                                  3, 300 * 1024, 4096, 5,    0,    65536, 2};
  // A fixed seed, so a failure repeats with the same bytes.
  std::mt19937 rng(11);
  std::vector<Mensagem> enviadas;
  for (std::size_t n : tamanhos) {
    // Even positions are binary, odd ones text. The size 4096 stands at positions 3 and 10 and
    // 65536 at 6 and 13, so both go out once in each type.
    Mensagem m{enviadas.size() % 2 == 0, std::string(n, '\0')};
    // Text is kept to the letters a to z so that it is valid UTF-8 at whatever length; binary
    // takes raw random bytes.
    for (char& b : m.dados) b = static_cast<char>(m.binaria ? rng() : 'a' + rng() % 26);
    enviadas.push_back(std::move(m));
  }
  // enviar() queues without waiting for the write, so replies can pile up before the first ler().
  // The echo keeps the order, which is why the second loop can compare position by position.
  for (const auto& m : enviadas) ASSERT_TRUE(c->enviar(m.dados, m.binaria).has_value());
  for (const auto& m : enviadas) {
    SCOPED_TRACE(m.dados.size());
    auto r = c->ler();
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(r->binaria, m.binaria);
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300 KiB; the trace above
    // gives the size instead.
    EXPECT_TRUE(r->dados == m.dados);
  }
}

// opcoes() leaves limiteMensagem at its default, so this also requires that default to admit 10 *
// 1024 * 1024 = 10485760 bytes. The write can finish before anything is read here, since eco()
// takes in the whole message before it answers.
TEST_F(WebSocketTest, MensagemDeDezMiBInteira) {
  auto c = discar("/eco");
  ASSERT_TRUE(c);
  std::string grande(10 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& b : grande) b = static_cast<char>(rng());
  ASSERT_TRUE(c->escrever(grande, true).has_value());
  auto r = c->ler();
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_TRUE(r->binaria);
  EXPECT_TRUE(r->dados == grande);
}

TEST_F(WebSocketTest, LeituraEEscritaAoMesmoTempo) {
  auto c = discar("/eco");
  ASSERT_TRUE(c);
  constexpr int kMensagens = 500;
  // Declared after c, so it is joined before the connection is destroyed, also when an ASSERT in
  // the reading loop returns early. An ASSERT inside the lambda ends only the lambda.
  std::jthread escritor([&] {
    for (int i = 0; i < kMensagens; ++i) {
      ASSERT_TRUE(c->escrever(std::to_string(i), i % 2 == 1).has_value());
    }
  });
  for (int i = 0; i < kMensagens; ++i) {
    auto r = c->ler();
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    // The payload is the message's own index: number 7 must come back as "7" and binary. A lost,
    // repeated or reordered message shows at once.
    EXPECT_EQ(r->dados, std::to_string(i));
    EXPECT_EQ(r->binaria, i % 2 == 1);
  }
}

// A reader blocked in ler() returns at once when another thread calls fechar().
void fecharAcordaLeitor(ConexaoWs& c) {
  std::atomic<bool> lendo = false;
  // Starts as a failure with another text, so the message check below cannot pass unless ler()
  // really stored its result.
  Resultado<Mensagem> lido = falha("nada lido");
  std::jthread leitor([&] {
    // Set before the call, so the flag means that the thread is about to read, not that it is
    // already blocked.
    lendo = true;
    lido = c.ler();
  });
  ASSERT_TRUE(teste::esperarAte([&] { return lendo.load(); }));
  std::this_thread::sleep_for(20ms);  // let the read block; the outcome is the same if it has not
  const auto inicio = std::chrono::steady_clock::now();
  c.fechar();
  // The join orders the reader's write to lido before the checks below, which is why lido needs no
  // lock.
  leitor.join();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
  ASSERT_FALSE(lido.has_value());
  // Cancelado stands for a close asked for on this side. A drop by the peer must not carry it, as
  // QuedaSemFechamentoEncerraLer checks.
  EXPECT_TRUE(lido.error().tem(Tipo::Cancelado));
  EXPECT_EQ(lido.error().mensagem(), "conexao fechada");
  EXPECT_FALSE(c.escrever("depois", false).has_value());
  c.fechar();  // again: harmless
}

// Covers a plain ws connection; WssVerificaOCertificado runs the same helper over TLS.
TEST_F(WebSocketTest, FecharDeOutraThreadAcordaLeitorBloqueado) {
  auto c = discar("/eco");
  ASSERT_TRUE(c);
  fecharAcordaLeitor(*c);
}

TEST_F(WebSocketTest, UpgradeRecusadoDaStatusECorpo) {
  servidor_.recusarProximoUpgrade(403, R"({"erro":"certificado revogado"})");
  // Dials directly because the fixture's discar() would turn the expected refusal into a test
  // failure.
  auto c = ConexaoWs::discar(laco_, servidor_.urlWs("/eco"), opcoes());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().statusHttp, 403);
  EXPECT_EQ(c.error().corpo, R"({"erro":"certificado revogado"})");
  // The HTTP details sit beside the general error: statusHttp and corpo hold the server's answer,
  // erro holds the kind and a text that does not mention the status.
  EXPECT_TRUE(c.error().erro.tem(Tipo::Recusado));
  EXPECT_EQ(c.error().erro.mensagem(), "upgrade websocket recusado pelo servidor");

  // An unknown path is refused by the server too: 404 with its status.
  c = ConexaoWs::discar(laco_, servidor_.urlWs("/nada"), opcoes());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().statusHttp, 404);

  EXPECT_TRUE(discar("/eco"));  // the refusal was for one upgrade only
}

TEST_F(WebSocketTest, LimiteDoHandshakeComServidorMudo) {
  // The path takes the request and leaves it hanging, so the TCP connection succeeds and only the
  // handshake limit can end the dial.
  servidor_.responder("/mudo", {.pendurar = true});
  OpcoesWs op = opcoes();
  op.limiteHandshake = 300ms;
  const auto inicio = std::chrono::steady_clock::now();
  auto c = ConexaoWs::discar(laco_, servidor_.urlWs("/mudo"), op);
  const auto decorrido = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().erro.tem(Tipo::Temporario));
  // No response line arrived, so there is no status to report and it stays 0.
  EXPECT_EQ(c.error().statusHttp, 0);
  EXPECT_EQ(c.error().erro.mensagem(), "tempo limite de 300ms do handshake esgotado");
  // The lower bound gives 10ms of slack for timer and clock rounding; the upper one is wide, for
  // loaded machines.
  EXPECT_GE(decorrido, 290ms);
  EXPECT_LT(decorrido, 5s);
}

TEST_F(WebSocketTest, ParadaInterrompeADiscagem) {
  servidor_.responder("/mudo", {.pendurar = true});
  std::stop_source fonte;
  OpcoesWs op = opcoes();
  op.parada = fonte.get_token();
  std::jthread parador([&] {
    // Waits until the server has recorded the request, so the stop lands in the middle of the
    // handshake and not before the dial. If that wait runs out, the stop is still requested and
    // the dial does not hang on this thread.
    teste::esperarAte([&] { return servidor_.pedidos().size() == 1; });
    fonte.request_stop();
  });
  auto c = ConexaoWs::discar(laco_, servidor_.urlWs("/mudo"), op);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().erro.tem(Tipo::Cancelado));
}

TEST_F(WebSocketTest, SemServidorNaoHaStatus) {
  // A bound socket that does not listen refuses connections on its port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind() lets the kernel choose a free port; getsockname() then
  // tells which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t tam = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &tam), 0);
  // The socket stays open until the dial has returned, so no other process can take the port and
  // start accepting on it in between.
  auto c = ConexaoWs::discar(laco_, "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x",
                             opcoes());
  ::close(fd);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().statusHttp, 0);
  EXPECT_TRUE(c.error().erro.tem(Tipo::Temporario));
  EXPECT_THAT(c.error().erro.mensagem(), HasSubstr("conectar 127.0.0.1:"));

  // An http URL gives Invalido where the refused connection above gave Temporario: the fault is in
  // the address, not in the network.
  c = ConexaoWs::discar(laco_, "http://127.0.0.1:1/x", opcoes());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().erro.tem(Tipo::Invalido));
}

// The message and the close are sent back to back. The first ler() must still deliver the message,
// and only the second reports the close, with the server's code and reason in its text.
TEST_F(WebSocketTest, FechamentoPeloServidorEncerraLer) {
  servidor_.aceitarWebSocket("/tchau", [](ConexaoWsFalsa& s) {
    s.escrever("ultima", false);
    s.fechar(1000, "fim");
  });
  auto c = discar("/tchau");
  ASSERT_TRUE(c);
  std::mutex mu;
  std::vector<std::pair<Controle, std::string>> controles;
  // Installed after the dial, when the server may already have sent both frames; the count of 1
  // below requires the close to reach an observer set before the first ler().
  c->observarControle([&](Controle t, std::string_view carga) {
    std::lock_guard lk(mu);
    controles.emplace_back(t, std::string(carga));
  });
  auto r = c->ler();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dados, "ultima");
  r = c->ler();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(), "websocket: fechada pelo servidor (close 1000: fim)");
  std::lock_guard lk(mu);
  ASSERT_EQ(controles.size(), 1u);
  EXPECT_EQ(controles[0].first, Controle::Fechamento);
}

TEST_F(WebSocketTest, QuedaSemFechamentoEncerraLer) {
  // Drops the connection with no close frame, so ler() has to fail without a code or a reason to
  // report.
  servidor_.aceitarWebSocket("/queda", [](ConexaoWsFalsa& s) { s.derrubar(); });
  auto c = discar("/queda");
  ASSERT_TRUE(c);
  auto r = c->ler();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().tem(Tipo::Cancelado));
}

// The ping comes ahead of a data message, so the client meets it inside the ler() that returns
// that message. The reply written afterwards follows the pong to the server.
TEST_F(WebSocketTest, PingDoServidorRespondidoEnquantoLe) {
  std::vector<std::string> pongs;
  std::optional<teste::QuadroFalso> resposta;
  std::atomic<bool> feito = false;
  servidor_.aceitarWebSocket("/ping", [&](ConexaoWsFalsa& s) {
    s.pingar("oi");
    s.escrever("depois do ping", false);
    resposta = s.ler();
    // Copied only after s.ler() has returned: the pong precedes the client's reply on the wire, so
    // it has been taken in by then.
    pongs = s.pongs();
    // Set last. resposta and pongs are plain variables, and the test reads them only once it has
    // seen this flag.
    feito = true;
  });
  auto c = discar("/ping");
  ASSERT_TRUE(c);
  std::vector<std::string> pings;
  c->observarControle([&](Controle t, std::string_view carga) {
    if (t == Controle::Ping) pings.emplace_back(carga);
  });
  auto r = c->ler();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dados, "depois do ping");
  ASSERT_TRUE(c->escrever("resposta", false).has_value());
  ASSERT_TRUE(teste::esperarAte([&] { return feito.load(); }));
  ASSERT_TRUE(resposta.has_value());
  EXPECT_EQ(resposta->dados, "resposta");
  EXPECT_THAT(pongs, ::testing::ElementsAre("oi"));
  EXPECT_THAT(pings, ::testing::ElementsAre("oi"));  // read after ler() returned: same thread
}

TEST_F(WebSocketTest, PontaCaladaQueRespondeAosPingsSegueViva) {
  // The peer sends no data at all; its pongs alone keep the connection alive.
  servidor_.aceitarWebSocket("/calada", [](ConexaoWsFalsa& s) { (void)s.ler(); });
  OpcoesWs op = opcoes();
  // The read below waits 500ms, five times this limit, so a connection that counted only data as a
  // sign of life would be declared dead before the read ran out.
  op.limiteSilencio = 100ms;
  auto c = discar("/calada", op);
  ASSERT_TRUE(c);
  std::atomic<int> pongs = 0;
  c->observarControle([&](Controle t, std::string_view) {
    if (t == Controle::Pong) ++pongs;
  });
  auto r = c->ler(500ms);
  ASSERT_FALSE(r);
  // This is the text of the read's own deadline, not the one for a dead connection.
  EXPECT_EQ(r.error().mensagem(), "nada lido em 500ms");
  // About five silence periods fit in the wait; asking for two leaves room for late timers.
  EXPECT_GE(pongs.load(), 2);
}

TEST_F(WebSocketTest, PedidoDeUpgradeSemExtrasPorPadrao) {
  // The returned connection is a temporary and is closed at the end of this statement. The server
  // keeps the request, so both can be inspected together below.
  ASSERT_TRUE(discar("/eco"));
  OpcoesWs op = opcoes();
  op.cabecalhos = {{"Authorization", "Bearer t"}};
  ASSERT_TRUE(discar("/eco?nonce=ab12", op));
  const auto p = servidor_.pedidos();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].alvo, "/eco");
  // The port belongs in Host because it is not the default port of the ws scheme.
  EXPECT_EQ(p[0].cabecalho("Host"), "127.0.0.1:" + std::to_string(servidor_.porta()));
  EXPECT_EQ(p[0].cabecalho("User-Agent"), "");
  EXPECT_EQ(p[0].cabecalho("Sec-WebSocket-Protocol"), "");
  EXPECT_EQ(p[0].cabecalho("Sec-WebSocket-Extensions"), "");
  EXPECT_EQ(p[0].cabecalho("Authorization"), "");
  EXPECT_EQ(p[1].alvo, "/eco?nonce=ab12");
  EXPECT_EQ(p[1].cabecalho("Authorization"), "Bearer t");
}

TEST_F(WebSocketTest, WssVerificaOCertificado) {
  ServidorFalso seguro({.tls = true});
  seguro.aceitarWebSocket("/eco", eco);
  // Dialled with no extra root, so the fake server's certificate has no chain the client accepts.
  // The failure comes during TLS, before any HTTP is exchanged, hence status 0.
  auto c = ConexaoWs::discar(laco_, seguro.urlWs("/eco"), opcoes());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().erro.tem(Tipo::Recusado));
  EXPECT_THAT(c.error().erro.mensagem(), HasSubstr("certificado"));
  EXPECT_EQ(c.error().statusHttp, 0);

  OpcoesWs op = opcoes();
  // Makes the fake server's own certificate a root for this dial only.
  op.raizesPemParaTeste = seguro.certificadoPem();
  // One certificate must verify both as an IP address and as a host name, which are matched
  // against different kinds of entries in it.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    c = ConexaoWs::discar(laco_, "wss://" + host + ":" + std::to_string(seguro.porta()) + "/eco",
                          op);
    ASSERT_TRUE(c.has_value()) << c.error().erro.mensagem();
    ASSERT_TRUE((*c)->escrever("seguro", false).has_value());
    auto r = (*c)->ler();
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(r->dados, "seguro");
    fecharAcordaLeitor(**c);
  }
}

TEST_F(WebSocketTest, DiscaPeloProxyConnect) {
  ProxyConnectFalso proxy;
  OpcoesWs op = opcoes();
  op.proxy = proxy.url();
  // The client passes this name on in CONNECT and never has to resolve it; the Host header the
  // server receives still names it, not the proxy.
  const std::string url = "ws://gateway.teste:" + std::to_string(servidor_.porta()) + "/eco";
  auto c = ConexaoWs::discar(laco_, url, op);
  ASSERT_TRUE(c.has_value()) << c.error().erro.mensagem();
  ASSERT_TRUE((*c)->escrever("pelo proxy", true).has_value());
  auto r = (*c)->ler();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dados, "pelo proxy");
  ASSERT_EQ(proxy.pedidos().size(), 1u);
  EXPECT_EQ(proxy.pedidos()[0].metodo, "CONNECT");
  EXPECT_EQ(proxy.pedidos()[0].alvo, "gateway.teste:" + std::to_string(servidor_.porta()));
  EXPECT_EQ(servidor_.pedidos().back().cabecalho("Host"),
            "gateway.teste:" + std::to_string(servidor_.porta()));

  // TLS runs inside the tunnel, verified against the target's name.
  ServidorFalso seguro({.tls = true});
  seguro.aceitarWebSocket("/eco", eco);
  op.raizesPemParaTeste = seguro.certificadoPem();
  // The proxy is what the client connects to, yet the certificate is checked for localhost, the
  // host in the URL.
  c = ConexaoWs::discar(laco_, "wss://localhost:" + std::to_string(seguro.porta()) + "/eco", op);
  ASSERT_TRUE(c.has_value()) << c.error().erro.mensagem();
  EXPECT_EQ(proxy.pedidos().back().alvo, "localhost:" + std::to_string(seguro.porta()));

  proxy.recusarCom(407);
  c = ConexaoWs::discar(laco_, url, op);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().erro.tem(Tipo::Recusado));
  // The 407 came from the proxy, so statusHttp, which is for the server's own answer, stays 0 and
  // the refusal is told in the message.
  EXPECT_EQ(c.error().statusHttp, 0);
  EXPECT_THAT(c.error().erro.mensagem(), HasSubstr("proxy recusou CONNECT"));
}

// A message judged by its first bytes: one allowed a larger limit is read whole however it is
// framed; one past its limit is dropped as it arrives and handed over as its start and size, and
// the connection goes on; one past a limit that does not drop fails the connection as before.
TEST_F(WebSocketTest, LimitePeloInicioDescartaOExcessoESegue) {
  constexpr std::size_t kLimite = 64 * 1024;    // for every message
  constexpr std::size_t kGrande = 1024 * 1024;  // for those that start with "grande"
  // "grande" has 6 letters, so the total is 6 + 1048570 = 1048576 bytes, exactly kGrande: a
  // message equal to its limit is still within it.
  const std::string dentro = "grande" + std::string(kGrande - 6, 'd');
  // 6 + 3145728 = 3145734 bytes, about three times the larger limit.
  const std::string fora = "grande" + std::string(3 * kGrande, 'f');
  struct Caso {
    const char* nome;
    std::string dados;
    std::size_t parte;  // 0: one frame
    bool excedida;
  };
  const Caso casos[] = {
      {"pequena", "{}", 0, false},
      {"grande dentro do limite, um quadro", dentro, 0, false},
      {"grande dentro do limite, quadros de 4 KiB", dentro, 4096, false},
      {"grande fora do limite, um quadro", fora, 0, true},
      {"grande fora do limite, quadros de 100 KiB", fora, 100 * 1024, true},
      {"outra depois das descartadas", "depois", 0, false},
  };
  servidor_.aceitarWebSocket("/partes", [&](ConexaoWsFalsa& s) {
    for (const auto& c : casos) {
      if (c.parte == 0) {
        s.escrever(c.dados, true);
      } else {
        // With 4096-byte parts the common limit of 65536 is passed only at the 17th frame, so the
        // start must have been kept from the first. With parts of 100 KiB the first frame alone
        // passes it.
        s.escreverEmPartes(c.dados, true, c.parte);
      }
    }
    // 5 + 131072 = 131077 bytes, past the common limit, and its start earns no larger one.
    s.escrever("outra" + std::string(2 * kLimite, 'o'), false);
    // Keeps the handler from returning, so the client's failure comes from the limit and not from
    // a connection that ended.
    s.ler();
  });
  // Declared before the connection, so it outlives the judge that holds a reference to it.
  std::vector<std::string> inicios;  // what the judge was shown
  OpcoesWs op = opcoes();
  op.limiteMensagem = kLimite;
  // Gives the limit for this message and whether to drop what exceeds it. Four of the six cases
  // pass 64 KiB and reach it; "{}" and "depois" do not.
  op.limitePeloInicio = [&](std::string_view inicio) {
    inicios.emplace_back(inicio.substr(0, 6));
    if (inicio.starts_with("grande")) return LimiteMensagem{kGrande, true};
    return LimiteMensagem{kLimite, false};
  };
  auto c = discar("/partes", op);
  ASSERT_TRUE(c);
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    auto m = c->ler();
    ASSERT_TRUE(m) << m.error().mensagem();
    EXPECT_TRUE(m->binaria);
    EXPECT_EQ(m->excedida, caso.excedida);
    // tamanho is the full size even for a dropped message, whose dados holds only the first
    // kInicioMensagem bytes.
    EXPECT_EQ(m->tamanho, caso.dados.size());
    if (caso.excedida) {
      EXPECT_EQ(m->dados, caso.dados.substr(0, kInicioMensagem));
    } else {
      EXPECT_TRUE(m->dados == caso.dados);
    }
  }
  // Only messages past the common limit were judged, each once, from its start.
  EXPECT_EQ(inicios, std::vector<std::string>(4, "grande"));
  auto r = c->ler();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::Invalido));
  EXPECT_EQ(r.error().mensagem(), "mensagem maior que o limite de 65536 bytes");
  // The judge's sixth character is the first filler: "outra" plus "o".
  EXPECT_EQ(inicios.back(), "outrao");
}

// Limits on what a peer can do to a connection: a message larger than the cap, a peer that stops
// reading while messages are queued for it. Each fails the connection with its own error.
TEST_F(WebSocketTest, LimitesDeMensagemEDeEscrita) {
  // Holds the /surdo handler in place until the checks are done; the 30s bound releases it if the
  // flag is never set.
  std::atomic<bool> fim = false;
  servidor_.aceitarWebSocket("/grande", [](ConexaoWsFalsa& s) {
    s.escrever(std::string(2048, 'g'), true);
    s.ler();
  });
  servidor_.aceitarWebSocket("/surdo", [&](ConexaoWsFalsa&) {
    teste::esperarAte([&] { return fim.load(); }, 30s);  // never reads
  });

  OpcoesWs op = opcoes();
  op.limiteMensagem = 1024;
  auto c = discar("/grande", op);
  ASSERT_TRUE(c);
  auto r = c->ler();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::Invalido));
  EXPECT_EQ(r.error().mensagem(), "mensagem maior que o limite de 1024 bytes");

  op = opcoes();
  op.limiteEscrita = 300ms;
  c = discar("/surdo", op);
  ASSERT_TRUE(c);
  std::atomic<int> falhas = 0;
  const std::string bloco(1 << 20, 'x');
  const auto inicio = std::chrono::steady_clock::now();
  // Queued without blocking, far more than the sockets can hold.
  for (int i = 0; i < 64; ++i) {
    // Up to 64 blocks of 1 MiB. enviar() fails at once when the connection has already failed, and
    // the loop then stops. The callback counts the queued writes that ended in error.
    if (!c->enviar(bloco, true, [&](const Resultado<>& w) { falhas += w ? 0 : 1; })) break;
  }
  // The peer sends nothing, so this read ends only because the stalled write fails the whole
  // connection, and it reports that cause.
  r = c->ler();
  const auto decorrido = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::Temporario));
  EXPECT_EQ(r.error().mensagem(), "escrita parada ha 300ms: o outro lado nao le");
  EXPECT_LT(decorrido, 10s);
  // The callbacks may still be running when ler() returns, so the count is waited for.
  EXPECT_TRUE(teste::esperarAte([&] { return falhas.load() > 0; }));
  auto depois = c->enviar("mais", false);
  ASSERT_FALSE(depois);
  // A later send repeats the first cause instead of a general text about a closed connection.
  EXPECT_EQ(depois.error().mensagem(), "escrita parada ha 300ms: o outro lado nao le");
  fim = true;
}

// The peer of the next test: this same binary, re-run with ZELTO_PONTA_ECO set, serves an echo
// in a process of its own and prints its port.
TEST(PontaEmOutroProcesso, Eco) {
  // In an ordinary run of the suite the variable is absent and this is skipped; otherwise it would
  // block for ever in pause().
  if (std::getenv("ZELTO_PONTA_ECO") == nullptr) GTEST_SKIP() << "so como processo auxiliar";
  ServidorFalso s;
  s.aceitarWebSocket("/eco", eco);
  std::printf("porta %u\n", static_cast<unsigned>(s.porta()));
  // Standard output is a pipe here and so fully buffered; without the flush the port would stay in
  // the buffer while the process sleeps.
  std::fflush(stdout);
  ::pause();  // until killed
}

// A peer that vanishes without a FIN (a stopped process: its kernel still acknowledges, nothing
// answers the pings) is found dead once the silence limit has passed.
TEST_F(WebSocketTest, PontaQueSomeSemFinEDadaComoMorta) {
  std::vector<std::string> ambiente;
  for (char** e = environ; *e != nullptr; ++e) ambiente.emplace_back(*e);
  ambiente.emplace_back("ZELTO_PONTA_ECO=1");
  // /proc/self/exe names the running binary wherever it was built, and the filter limits the child
  // to the echo test.
  auto p = Processo::iniciar({.programa = "/proc/self/exe",
                              .argumentos = {"--gtest_filter=PontaEmOutroProcesso.Eco"},
                              .ambiente = ambiente});
  ASSERT_TRUE(p) << p.error().mensagem();
  std::string linha;
  char ch;
  // Passes over the test framework's own output line by line until the port appears. End of file
  // or a read error also ends the loop, and the assertion after it catches that.
  while (::read(p->saida(), &ch, 1) == 1) {
    if (ch == '\n') {
      if (linha.starts_with("porta ")) break;
      linha.clear();
    } else {
      linha.push_back(ch);
    }
  }
  ASSERT_TRUE(linha.starts_with("porta ")) << linha;
  OpcoesWs op = opcoes();
  op.limiteSilencio = 400ms;
  // "porta " has 6 characters, so "porta 40123" gives "40123".
  auto c = ConexaoWs::discar(laco_, "ws://127.0.0.1:" + linha.substr(6) + "/eco", op);
  ASSERT_TRUE(c) << c.error().erro.mensagem();
  // Proves the connection worked before the peer was stopped.
  ASSERT_TRUE((*c)->escrever("vivo", false));
  auto r = (*c)->ler();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dados, "vivo");

  // Stopped and not killed: on a kill the kernel would close the socket and the read would end at
  // once. The SIGKILL further down works on a stopped process and comes before the checks, so a
  // failed one leaves no child behind.
  ASSERT_EQ(::kill(p->pid(), SIGSTOP), 0);
  const auto inicio = std::chrono::steady_clock::now();
  r = (*c)->ler();
  const auto decorrido = std::chrono::steady_clock::now() - inicio;
  ::kill(p->pid(), SIGKILL);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::Temporario));
  EXPECT_EQ(r.error().mensagem(), "nada recebido em 400ms nem resposta ao ping: conexao morta");
  // Less than the 400ms limit because the silence counts from the last data received, which was
  // shortly before inicio.
  EXPECT_GE(decorrido, 300ms);
  EXPECT_LT(decorrido, 10s);
}

}  // namespace
}  // namespace zelto::rede
