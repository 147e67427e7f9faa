// Hostile backends on loopback against the three operations that talk to the backend: pairing,
// renewal and revocation. Each must end in bounded time and memory with its refusal text, quote
// no more than its cut of the answer, and never hand the code, the CSR or the device header to a
// downgraded or foreign address.

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "identidade/desinstalar.h"
#include "identidade/pareamento.h"
#include "identidade/renovacao.h"
#include "identidade_apoio.h"
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/cliente_http.h"
#include "fakes/servidor_falso.h"

// A namespace of its own: the test binary is built in unity batches with the other files.
namespace zelto::identidade::hostil {
namespace {

using namespace std::chrono_literals;
using teste::envelope;
using teste::ServidorFalso;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the endless servers send, over and over: text with terminal escapes in it.
std::string padrao() {
  std::string p;
  for (int i = 0; i < 64; ++i) p += "\x1b[2J\x1b[31mLIXO-" + std::to_string(i) + "-";
  return p;
}

// The padrao text as an error message quotes it: in double quotes, each ESC written \x1b.
std::string citado(std::string_view s) {
  std::string r = "\"";
  for (char c : s) r += c == '\x1b' ? std::string("\\x1b") : std::string(1, c);
  return r + "\"";
}

// Answers every connection with this status and a body that never ends (no length, no close),
// until the client goes away.
class ServidorSemFim {
 public:
  explicit ServidorSemFim(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    fio_ = std::thread([this] { servir(); });
  }
  ~ServidorSemFim() {
    parar_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    fio_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  long long enviados() const { return enviados_; }

 private:
  void servir() {
    while (!parar_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string pedido;
      while (pedido.find("\r\n\r\n") == std::string::npos) {
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        pedido.append(buf, static_cast<std::size_t>(r));
      }
      const std::string cabecalho = "HTTP/1.1 " + std::to_string(status_) +
                                    " X\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
      ::send(c, cabecalho.data(), cabecalho.size(), MSG_NOSIGNAL);
      const std::string corpo = padrao();
      while (!parar_) {
        const ssize_t w = ::send(c, corpo.data(), corpo.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        enviados_ += w;
      }
      ::close(c);
    }
  }

  int status_;
  int fd_ = -1;
  std::uint16_t porta_ = 0;
  std::atomic<bool> parar_{false};
  std::atomic<long long> enviados_{0};
  std::thread fio_;
};

enum class Operacao { Parear, Renovar, Revogar };

const std::string kParear = "/api/agentes/parear";
const std::string kDesafio = "/api/agentes/dispositivo/dsp-teste/desafio";
const std::string kRenovar = "/api/agentes/dispositivo/dsp-teste/renovar";
const std::string kBaixa = "/api/agentes/dispositivo/dsp-teste/baixa";
const std::string kNonce = "aG9zdGls";

class HostilTest : public teste::IdentidadeTest {
 protected:
  // Runs one operation against `backend`; the error it ends with, or nullopt on success.
  std::optional<Erro> rodar(Operacao op, const std::string& backend) {
    const auto agora = std::chrono::system_clock::now();
    switch (op) {
      case Operacao::Parear: {
        OpcoesPareamento o;
        o.cofre = &cofre_;
        o.imprimir = coletor();
        o.limite = 2s;
        o.raizesPemParaTeste = tls_.certificadoPem();
        auto r = parear(teste::clienteHttp(), dirConfig(), "AB12CD34", backend, "wss://gw.exemplo/",
                        "estacao", o);
        if (r) return std::nullopt;
        return r.error();
      }
      case Operacao::Renovar: {
        ConfigCompartilhada cfg(dispositivo(backend, agora, agora + 24h));
        OpcoesRenovacao o;
        o.cofre = &cofre_;
        o.backend.limite = 2s;
        o.backend.raizesPemParaTeste = tls_.certificadoPem();
        auto r = renovarCertificado(teste::clienteHttp(), cfg, dirConfig(), o);
        if (r) return std::nullopt;
        return r.error();
      }
      case Operacao::Revogar: {
        const Config cfg = dispositivo(backend, agora, agora + 24h);
        OpcoesBackend o;
        o.limite = 2s;
        o.raizesPemParaTeste = tls_.certificadoPem();
        auto r = revogarNoCadastro(teste::clienteHttp(), cfg, cofre_, o);
        if (r) return std::nullopt;
        return r.error();
      }
    }
    return std::nullopt;
  }

  ServidorFalso tls_{teste::OpcoesServidorFalso{.tls = true}};
};

TEST_F(HostilTest, BackendsHostisTerminamComATextoDeRecusaCortadoECitado) {
  ServidorSemFim semFim(200);
  ServidorSemFim recusaEnorme(500);
  ServidorFalso mudo;
  for (const auto& rota : {kParear, kDesafio}) mudo.responder(rota, {.pendurar = true});
  // Plain http addresses the redirects point to; they must never be reached.
  ServidorFalso emClaro;
  // https that redirects to plain http.
  for (const auto& rota : {kParear, kDesafio}) {
    tls_.responder(rota, {.status = 307, .cabecalhos = {{"Location", emClaro.url(rota)}}});
  }
  // Another origin (another port) answering a real challenge.
  ServidorFalso outro;
  outro.responder(kDesafio, {.corpo = envelope({{"nonce", kNonce}})});
  // Refusals that would move the cursor, ring the bell and overwrite the line on a terminal.
  const std::string controle = "\x1b]0;pwn\x07\rnegado";
  const std::string controleCitado = R"("\x1b]0;pwn\a\rnegado")";
  ServidorFalso hostil;
  hostil.responder(kParear, {.status = 403, .corpo = controle});
  hostil.responder(kDesafio, {.corpo = envelope({{"nonce", kNonce}})});
  hostil.responder(kRenovar, {.status = 409, .corpo = controle});
  ServidorFalso origem;
  origem.responder(kParear, {.status = 307, .cabecalhos = {{"Location", outro.url(kParear)}}});
  origem.responder(kDesafio, {.status = 302, .cabecalhos = {{"Location", outro.url(kDesafio)}}});
  for (const auto& rota : {kRenovar, kBaixa}) {
    origem.responder(rota, {.status = 308, .cabecalhos = {{"Location", outro.url(rota)}}});
  }

  const std::string p = padrao();
  struct Caso {
    const char* nome;
    Operacao op;
    std::string backend;
    std::string esperado;  // the whole text, or a part of it when !exato
    bool exato;
    Tipo tipo;
  };
  const Caso casos[] = {
      {"corpo sem fim no pareamento", Operacao::Parear, semFim.url(),
       "pareamento recusado (HTTP 200): " + citado(p.substr(0, 300)), true, Tipo::Recusado},
      {"corpo sem fim no desafio da renovacao", Operacao::Renovar, semFim.url(),
       "desafio ilegivel: " + citado(p.substr(0, 200)), true, Tipo::Invalido},
      {"corpo sem fim no desafio da revogacao", Operacao::Revogar, semFim.url(),
       "desafio ilegivel: " + citado(p.substr(0, 200)), true, Tipo::Invalido},
      {"recusa enorme no pareamento", Operacao::Parear, recusaEnorme.url(),
       "pareamento recusado (HTTP 500): " + citado(p.substr(0, 300)), true, Tipo::Recusado},
      {"recusa enorme na renovacao", Operacao::Renovar, recusaEnorme.url(),
       "desafio de renovacao recusado (HTTP 500): " + citado(p.substr(0, 200)), true,
       Tipo::Recusado},
      {"recusa enorme na revogacao", Operacao::Revogar, recusaEnorme.url(),
       "desafio recusado (HTTP 500): " + citado(p.substr(0, 200)), true, Tipo::Recusado},
      {"recusa com controles no pareamento", Operacao::Parear, hostil.url(),
       "pareamento recusado (HTTP 403): " + controleCitado, true, Tipo::Recusado},
      {"recusa com controles na renovacao", Operacao::Renovar, hostil.url(),
       "renovacao recusada (HTTP 409): " + controleCitado, true, Tipo::Recusado},
      {"calado no pareamento", Operacao::Parear, mudo.url(), "POST /api/agentes/parear: ", false,
       Tipo::Temporario},
      {"calado na renovacao", Operacao::Renovar, mudo.url(), "pedir desafio de renovacao: ", false,
       Tipo::Temporario},
      {"https para http no pareamento", Operacao::Parear, tls_.url(),
       "redirecionamento para \"" + emClaro.url(kParear) + "\" recusado: de https para http", false,
       Tipo::Recusado},
      {"https para http no desafio", Operacao::Revogar, tls_.url(),
       "redirecionamento para \"" + emClaro.url(kDesafio) + "\" recusado: de https para http",
       false, Tipo::Recusado},
      {"outra origem no pareamento", Operacao::Parear, origem.url(),
       "redirecionamento para \"" + outro.url(kParear) +
           "\" recusado: levaria o corpo para outra origem",
       false, Tipo::Recusado},
      {"outra origem na renovacao", Operacao::Renovar, origem.url(),
       "pedir renovacao: Post \"" + origem.url(kRenovar) + "\": redirecionamento para \"" +
           outro.url(kRenovar) + "\" recusado: levaria o corpo para outra origem",
       true, Tipo::Recusado},
      {"outra origem na revogacao", Operacao::Revogar, origem.url(),
       "pedir baixa: Post \"" + origem.url(kBaixa) + "\": redirecionamento para \"" +
           outro.url(kBaixa) + "\" recusado: levaria o corpo para outra origem",
       true, Tipo::Recusado},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    const auto inicio = std::chrono::steady_clock::now();
    auto erro = rodar(caso.op, caso.backend);
    ASSERT_TRUE(erro.has_value());
    if (caso.exato) {
      EXPECT_EQ(erro->mensagem(), caso.esperado);
    } else {
      EXPECT_THAT(erro->mensagem(), HasSubstr(caso.esperado));
    }
    EXPECT_TRUE(erro->tem(caso.tipo)) << erro->mensagem();
    // Bounded by the 2 s limit of the silent cases, never by what the peer sends.
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);
  }
  // Nothing ever reached a downgraded address; the foreign origin saw only bodiless challenge
  // requests, and without the device header.
  EXPECT_TRUE(emClaro.pedidos().empty());
  ASSERT_FALSE(outro.pedidos().empty());
  for (const auto& pedido : outro.pedidos()) {
    EXPECT_EQ(pedido.metodo, "GET");
    EXPECT_EQ(pedido.alvo, kDesafio);
    EXPECT_EQ(pedido.cabecalho("X-Agent-Device"), "");
    EXPECT_EQ(pedido.corpo, "");
  }
  // Caps, not the peers, ended the endless bodies: a pairing keeps at most 1 MiB.
  EXPECT_LT(semFim.enviados(), 64ll << 20);
}

TEST_F(HostilTest, TextoClaroForaDoLoopbackERecusadoAntesDeQualquerPedido) {
  ServidorFalso local;
  local.responder(kParear, {.status = 403, .corpo = "{}"});
  struct Caso {
    const char* nome;
    std::string backend;
    std::string gateway;
    std::string esperado;
  };
  const Caso casos[] = {
      {"backend http na rede", "http://10.255.255.1:9", "wss://gw.exemplo/",
       "endereco sem TLS fora do loopback recusado: \"http://10.255.255.1:9\" (http:// so vale "
       "para 127.0.0.0/8, [::1] e localhost; use https://)"},
      {"gateway ws por nome", local.url(), "ws://gw.exemplo/",
       "endereco sem TLS fora do loopback recusado: \"ws://gw.exemplo/\" (ws:// so vale para "
       "127.0.0.0/8, [::1] e localhost; use wss://)"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    OpcoesPareamento o;
    o.cofre = &cofre_;
    o.imprimir = coletor();
    auto r = parear(teste::clienteHttp(), dirConfig(), "AB12CD34", caso.backend, caso.gateway,
                    "estacao", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), caso.esperado);
    EXPECT_TRUE(r.error().tem(Tipo::Recusado));
  }
  EXPECT_TRUE(local.pedidos().empty());
  // Loopback stays open to plain text, for the reference service and the tests.
  OpcoesPareamento o;
  o.cofre = &cofre_;
  auto r = parear(teste::clienteHttp(), dirConfig(), "AB12CD34", local.url(), "ws://localhost:1/",
                  "estacao", o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), StartsWith("pareamento recusado (HTTP 403)"));
}

}  // namespace
}  // namespace zelto::identidade::hostil
