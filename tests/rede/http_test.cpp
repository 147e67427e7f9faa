#include "rede/http.h"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "fakes/esperar.h"
#include "fakes/proxy_falso.h"
#include "fakes/servidor_falso.h"

namespace zelto::rede {
namespace {

using teste::ProxyConnectFalso;
using teste::RespostaRoteirizada;
using teste::ServidorFalso;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  PedidoHttp pedido(std::string metodo, std::string_view caminho) {
    PedidoHttp p;
    p.metodo = std::move(metodo);
    p.url = servidor_.url(caminho);
    p.proxy = "";  // the machine's proxy variables play no part unless a test says so
    return p;
  }
  ServidorFalso servidor_;
  ClienteHttp http_{Variaveis{}};
};

TEST_F(HttpTest, GetEPostLevamCabecalhosECorpoComoDados) {
  servidor_.responder("/eco",
                      {.status = 200, .corpo = "ok", .cabecalhos = {{"X-Resposta", "sim"}}});
  const Cabecalhos cabecalhos = {{"content-type", "application/json"},
                                 {"x-agent-device", "dev-1"},
                                 {"user-agent", "zelto-vidudo/0.8.0 (linux-amd64)"}};

  PedidoHttp get = pedido("GET", "/eco?x=1");
  get.cabecalhos = cabecalhos;
  auto r = http_.pedir(get);
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo, "ok");
  EXPECT_EQ(r->cabecalho("x-resposta"), "sim");
  EXPECT_EQ(r->urlFinal, servidor_.url("/eco?x=1"));

  PedidoHttp post = pedido("POST", "/eco");
  post.cabecalhos = cabecalhos;
  post.corpo = std::string(2 * 1024 * 1024, 'j');  // big enough for curl to want "Expect"
  r = http_.pedir(post);
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();

  const auto pedidos = servidor_.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].metodo, "GET");
  EXPECT_EQ(pedidos[0].alvo, "/eco?x=1");
  EXPECT_EQ(pedidos[0].corpo, "");
  EXPECT_EQ(pedidos[1].metodo, "POST");
  EXPECT_EQ(pedidos[1].corpo, *post.corpo);
  for (const auto& p : pedidos) {
    SCOPED_TRACE(p.metodo);
    EXPECT_EQ(p.cabecalho("Content-Type"), "application/json");
    EXPECT_EQ(p.cabecalho("X-Agent-Device"), "dev-1");
    EXPECT_EQ(p.cabecalho("User-Agent"), "zelto-vidudo/0.8.0 (linux-amd64)");
    EXPECT_EQ(p.cabecalho("Expect"), "");
    EXPECT_EQ(p.cabecalho("Accept"), "");
  }
}

TEST_F(HttpTest, TodoStatusERetornoNormalComCorpo) {
  for (int status : {201, 204, 400, 403, 404, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string corpo = status == 204 ? "" : "<html>erro " + std::to_string(status);
    servidor_.responder("/s", {.status = status, .corpo = corpo});
    auto r = http_.pedir(pedido("GET", "/s"));
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->corpo, corpo);
  }
}

TEST_F(HttpTest, SegueRedirecionamentosComoOGo) {
  servidor_.responder("/a", {.status = 302, .cabecalhos = {{"Location", "/b?de=a"}}});
  servidor_.responder("/b", {.status = 307, .cabecalhos = {{"Location", servidor_.url("/c")}}});
  servidor_.responder("/c", {.status = 200, .corpo = "fim"});
  servidor_.responder("/p", {.status = 308, .cabecalhos = {{"Location", "c"}}});

  auto r = http_.pedir(pedido("GET", "/a"));
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo, "fim");
  EXPECT_EQ(r->urlFinal, servidor_.url("/c"));

  // 302 turns a POST into a bodiless GET; 307 and 308 repeat method and body.
  PedidoHttp post = pedido("POST", "/a");
  post.corpo = "dados";
  ASSERT_TRUE(http_.pedir(post).has_value());
  PedidoHttp post308 = pedido("POST", "/p");
  post308.corpo = "dados";
  ASSERT_TRUE(http_.pedir(post308).has_value());

  const auto p = servidor_.pedidos();
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(p[1].alvo, "/b?de=a");
  EXPECT_EQ(p[3].metodo, "POST");
  EXPECT_EQ(p[4].metodo, "GET");
  EXPECT_EQ(p[4].corpo, "");
  EXPECT_EQ(p[5].metodo, "GET");
  EXPECT_EQ(p[7].metodo, "POST");
  EXPECT_EQ(p[7].alvo, "/c");
  EXPECT_EQ(p[7].corpo, "dados");

  // A redirect without Location is an answer like any other.
  servidor_.responder("/sem", {.status = 302, .corpo = "sem destino"});
  r = http_.pedir(pedido("GET", "/sem"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
}

TEST_F(HttpTest, DezRedirecionamentosPassamOOnzeEErro) {
  for (int i = 0; i < 10; ++i) {
    servidor_.responder(
        "/c" + std::to_string(i),
        {.status = 301, .cabecalhos = {{"Location", "/c" + std::to_string(i + 1)}}});
  }
  servidor_.responder("/c10", {.status = 200, .corpo = "chegou"});
  auto r = http_.pedir(pedido("GET", "/c0"));
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(r->corpo, "chegou");

  servidor_.responder("/laco", {.status = 302, .cabecalhos = {{"Location", "/laco"}}});
  const auto antes = servidor_.pedidos().size();
  r = http_.pedir(pedido("GET", "/laco"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(),
            "Get \"" + servidor_.url("/laco") + "\": parou apos 10 redirecionamentos");
  EXPECT_EQ(servidor_.pedidos().size() - antes, 11u);

  PedidoHttp semSeguir = pedido("GET", "/laco");
  semSeguir.maxRedirecionamentos = -1;
  r = http_.pedir(semSeguir);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
}

TEST_F(HttpTest, LimiteDoTodoEncerraServidorQueNaoResponde) {
  servidor_.responder("/mudo", {.pendurar = true});
  PedidoHttp p = pedido("GET", "/mudo");
  p.limite = 300ms;
  const auto inicio = std::chrono::steady_clock::now();
  auto r = http_.pedir(p);
  const auto decorrido = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Temporario));
  EXPECT_EQ(r.error().mensagem(),
            "Get \"" + servidor_.url("/mudo") + "\": tempo limite de 300ms esgotado");
  EXPECT_GE(decorrido, 290ms);
  EXPECT_LT(decorrido, 5s);

  // The limit covers the body too, and the redirect hops together.
  servidor_.responder("/lento", {.status = 200, .corpo = "x", .atraso = 200ms});
  servidor_.responder("/r",
                      {.status = 302, .cabecalhos = {{"Location", "/lento"}}, .atraso = 200ms});
  p = pedido("GET", "/r");
  p.limite = 300ms;
  r = http_.pedir(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Temporario));
}

TEST_F(HttpTest, ParadaInterrompeNaHora) {
  servidor_.responder("/mudo", {.pendurar = true});
  std::stop_source fonte;
  PedidoHttp p = pedido("GET", "/mudo");
  p.parada = fonte.get_token();
  std::jthread parador([&] {
    teste::esperarAte([&] { return servidor_.pedidos().size() == 1; });
    fonte.request_stop();
  });
  const auto inicio = std::chrono::steady_clock::now();
  auto r = http_.pedir(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Cancelado));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 900ms);  // not curl's 1 s poll
}

TEST_F(HttpTest, CertificadoNaoConfiavelERecusado) {
  ServidorFalso seguro({.tls = true});
  seguro.responder("/x", {.status = 200, .corpo = "segredo"});
  PedidoHttp p;
  p.url = seguro.url("/x");
  p.proxy = "";
  auto r = http_.pedir(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Recusado)) << r.error().mensagem();
  EXPECT_THAT(r.error().mensagem(), HasSubstr("Get \"" + seguro.url("/x") + "\": "));
  EXPECT_TRUE(seguro.pedidos().empty());

  // The same server, once its certificate is trusted, answers: the refusal was verification.
  p.raizesPemParaTeste = seguro.certificadoPem();
  r = http_.pedir(p);
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(r->corpo, "segredo");
}

TEST_F(HttpTest, GuardaDeEnderecosRecusaInclusiveNoRedirecionamento) {
  servidor_.responder("/x", {.status = 200});
  PedidoHttp p = pedido("GET", "/x");
  p.guardaEndereco = [](std::string_view discado) -> Resultado<> {
    if (!discado.starts_with("127.0.0.1:")) return {};
    return falha(fmt::format("conexao com {} recusada pela guarda de enderecos", discado),
                 Tipo::Recusado);
  };
  auto r = http_.pedir(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Recusado));
  EXPECT_EQ(r.error().mensagem(), "Get \"" + servidor_.url("/x") + "\": conexao com 127.0.0.1:" +
                                      std::to_string(servidor_.porta()) +
                                      " recusada pela guarda de enderecos");
  EXPECT_EQ(servidor_.conexoesAceitas(), 0);

  // A redirect to another port of the host is a new connection, and the guard sees it.
  ServidorFalso outro;
  outro.responder("/y", {.status = 200});
  servidor_.responder("/vai", {.status = 302, .cabecalhos = {{"Location", outro.url("/y")}}});
  std::vector<std::uint16_t> vistos;
  p = pedido("GET", "/vai");
  p.guardaEndereco = [&](std::string_view discado) -> Resultado<> {
    const auto porta = static_cast<std::uint16_t>(std::stoi(std::string(discado.substr(10))));
    vistos.push_back(porta);
    if (porta != outro.porta()) return {};
    return falha("porta recusada", Tipo::Recusado);
  };
  r = http_.pedir(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Recusado));
  EXPECT_THAT(vistos, ::testing::ElementsAre(servidor_.porta(), outro.porta()));
  EXPECT_EQ(outro.conexoesAceitas(), 0);
}

TEST_F(HttpTest, CorpoAlemDoLimiteEErro) {
  servidor_.responder("/grande", {.status = 200, .corpo = std::string(1000, 'g')});
  PedidoHttp p = pedido("GET", "/grande");
  p.limiteCorpo = 999;
  auto r = http_.pedir(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Invalido));
  EXPECT_THAT(r.error().mensagem(), HasSubstr("corpo da resposta passa de 999 bytes"));
  p.limiteCorpo = 1000;
  EXPECT_TRUE(http_.pedir(p).has_value());
}

TEST_F(HttpTest, CorpoTruncadoSoPassaQuandoPedido) {
  servidor_.responder("/corte", {.status = 200,
                                 .corpo = "0123456789",
                                 .cabecalhos = {{"Content-Length", "100"}},
                                 .encerrarConexao = true});
  PedidoHttp p = pedido("GET", "/corte");
  auto r = http_.pedir(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Temporario));

  p.aceitarCorpoParcial = true;
  r = http_.pedir(p);
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo, "0123456789");
  ASSERT_TRUE(r->falhaNoCorpo.has_value());
}

TEST_F(HttpTest, BaixarParaEntregaSoCorpoDe2xx) {
  std::string grande;
  for (int i = 0; i < 300000; ++i) grande += static_cast<char>('a' + i % 26);
  servidor_.responder("/arquivo", {.status = 200, .corpo = grande});
  servidor_.responder("/falta", {.status = 404, .corpo = "nao tem"});

  std::string recebido;
  int pedacos = 0;
  auto receber = [&](std::string_view s) {
    recebido += s;
    ++pedacos;
    return true;
  };
  auto r = http_.baixarPara(pedido("GET", "/arquivo"), receber);
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(recebido, grande);
  EXPECT_GT(pedacos, 1);
  EXPECT_TRUE(r->corpo.empty());

  recebido.clear();
  r = http_.baixarPara(pedido("GET", "/falta"), receber);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->corpo, "nao tem");
  EXPECT_TRUE(recebido.empty());

  r = http_.baixarPara(pedido("GET", "/arquivo"), [](std::string_view) { return false; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Cancelado));
}

TEST_F(HttpTest, EntradaInvalidaNaoSai) {
  struct Caso {
    const char* nome;
    PedidoHttp pedido;
  };
  PedidoHttp ftp = pedido("GET", "/");
  ftp.url = "ftp://127.0.0.1/";
  PedidoHttp injecao = pedido("GET", "/");
  injecao.cabecalhos = {{"X-A", "b\r\nX-Injetado: 1"}};
  PedidoHttp metodo = pedido("GE T", "/");
  PedidoHttp redirFtp = pedido("GET", "/para-ftp");
  servidor_.responder("/para-ftp", {.status = 302, .cabecalhos = {{"Location", "ftp://h/x"}}});
  for (const auto& [nome, p] : {Caso{"esquema", ftp}, Caso{"injecao", injecao},
                                Caso{"metodo", metodo}, Caso{"redirecionamento", redirFtp}}) {
    SCOPED_TRACE(nome);
    auto r = http_.pedir(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().tem(Tipo::Invalido)) << r.error().mensagem();
  }
  EXPECT_EQ(servidor_.pedidos().size(), 1u);  // only the first hop of the redirect
}

TEST_F(HttpTest, ProxyForcadoLevaHttpEHttps) {
  ProxyConnectFalso proxy;
  servidor_.responder("/x", {.status = 200, .corpo = "via proxy"});
  PedidoHttp p;
  p.url = "http://servico.teste:" + std::to_string(servidor_.porta()) + "/x";
  p.proxy = proxy.url();
  auto r = http_.pedir(p);
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(r->corpo, "via proxy");
  ASSERT_EQ(proxy.pedidos().size(), 1u);
  EXPECT_EQ(proxy.pedidos()[0].metodo, "GET");
  EXPECT_EQ(proxy.pedidos()[0].alvo, p.url);

  ServidorFalso seguro({.tls = true});
  seguro.responder("/s", {.status = 200, .corpo = "tunel"});
  p.url = "https://localhost:" + std::to_string(seguro.porta()) + "/s";
  p.raizesPemParaTeste = seguro.certificadoPem();
  r = http_.pedir(p);
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(r->corpo, "tunel");
  ASSERT_EQ(proxy.pedidos().size(), 2u);
  EXPECT_EQ(proxy.pedidos()[1].metodo, "CONNECT");
  EXPECT_EQ(proxy.pedidos()[1].alvo, "localhost:" + std::to_string(seguro.porta()));

  proxy.recusarCom(407);
  ClienteHttp semTunelGuardado{Variaveis{}};  // http_ would reuse the tunnel it keeps open
  r = semTunelGuardado.pedir(p);
  ASSERT_FALSE(r.has_value());
}

TEST_F(HttpTest, ProxyDoAmbienteMasNuncaParaLoopback) {
  ProxyConnectFalso proxy;
  servidor_.responder("/x", {.status = 200, .corpo = "ok"});
  ClienteHttp http(Variaveis({"HTTP_PROXY=" + proxy.url()}));

  PedidoHttp p;  // no forced proxy: the environment decides
  p.url = "http://servico.teste:" + std::to_string(servidor_.porta()) + "/x";
  auto viaProxy = http.pedir(p);
  p.url = servidor_.url("/x");
  auto direto = http.pedir(p);

  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().mensagem();
  ASSERT_TRUE(direto.has_value()) << direto.error().mensagem();
  ASSERT_EQ(proxy.pedidos().size(), 1u);
  EXPECT_THAT(proxy.pedidos()[0].alvo, HasSubstr("servico.teste"));
}

// One client keeps its connections: requests one after another, from one thread or several,
// and redirects within the same server travel on connections already open.
TEST_F(HttpTest, PedidosSeguidosReusamAConexao) {
  servidor_.responder("/a", {.status = 200, .corpo = "a"});
  servidor_.responder("/vai", {.status = 302, .cabecalhos = {{"Location", "/a"}}});
  for (const char* caminho : {"/a", "/a", "/vai"}) {
    auto r = http_.pedir(pedido("GET", caminho));
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(r->corpo, "a");
  }
  EXPECT_EQ(servidor_.conexoesAceitas(), 1);

  // A second client shares nothing with the first.
  ClienteHttp outro{Variaveis{}};
  ASSERT_TRUE(outro.pedir(pedido("GET", "/a")).has_value());
  EXPECT_EQ(servidor_.conexoesAceitas(), 2);

  std::vector<std::jthread> fios;
  std::atomic<int> certos = 0;
  for (int i = 0; i < 4; ++i) {
    fios.emplace_back([&] {
      for (int j = 0; j < 5; ++j) certos += http_.pedir(pedido("GET", "/a")).has_value();
    });
  }
  fios.clear();
  EXPECT_EQ(certos, 20);
  EXPECT_LE(servidor_.conexoesAceitas(), 2 + 4);
}

// A connection kept from an unguarded request must not carry a guarded one past its guard.
TEST_F(HttpTest, GuardaRecusaRedirecionamentoParaLoopbackMesmoComConexaoGuardada) {
  ServidorFalso interno;
  interno.responder("/segredo", {.status = 200, .corpo = "segredo"});
  ASSERT_TRUE(http_.pedir(pedido("GET", "/nada")).has_value());  // opens and keeps one
  PedidoHttp aberto;
  aberto.url = interno.url("/segredo");
  aberto.proxy = "";
  ASSERT_TRUE(http_.pedir(aberto).has_value());
  ASSERT_EQ(interno.conexoesAceitas(), 1);

  servidor_.responder("/vai",
                      {.status = 302, .cabecalhos = {{"Location", interno.url("/segredo")}}});
  const std::string primeiro = fmt::format("127.0.0.1:{}", servidor_.porta());
  PedidoHttp p = pedido("GET", "/vai");
  p.guardaEndereco = [&](std::string_view discado) -> Resultado<> {
    if (discado == primeiro) return {};
    return falha(fmt::format("destino interno recusado: {}", discado), Tipo::Recusado);
  };
  auto r = http_.pedir(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tem(Tipo::Recusado));
  EXPECT_THAT(r.error().mensagem(), HasSubstr("destino interno recusado: 127.0.0.1:"));
  EXPECT_EQ(interno.pedidos().size(), 1u);  // only the unguarded one
}

}  // namespace
}  // namespace zelto::rede
