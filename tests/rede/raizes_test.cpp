// One trust store for both clients: the system's roots by default, and the file SSL_CERT_FILE
// names (libcurl on its own would ignore it) when set.

#include "rede/raizes.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/servidor_falso.h"
#include "fakes/temporario.h"
#include "rede/http.h"
#include "rede/websocket.h"

namespace zelto::rede {
namespace {

TEST(RaizesTest, SslCertFileValeParaHttpEWebSocket) {
  teste::ServidorFalso seguro(teste::OpcoesServidorFalso{.tls = true});
  seguro.responder("/x", {.status = 200, .corpo = "ok"});
  seguro.aceitarWebSocket("/ws", [](teste::ConexaoWsFalsa& c) {
    while (auto m = c.ler()) c.escrever(m->dados, m->binaria);
  });
  teste::DiretorioTemporario tmp;
  std::ofstream(tmp / "raizes.pem") << seguro.certificadoPem();
  Variaveis variaveis;

  LacoRede laco;
  // Both clients, with whatever roots the environment gives the HTTP client.
  auto http = [&] {
    ClienteHttp cliente(variaveis);
    PedidoHttp p;
    p.url = seguro.url("/x");
    p.proxy = "";
    return cliente.pedir(p);
  };
  auto ws = [&] {
    ClienteHttp cliente(variaveis);
    OpcoesWs o;
    o.proxy = "";
    o.limiteHandshake = std::chrono::seconds(5);
    o.rede = cliente.ambiente();
    return ConexaoWs::discar(laco, seguro.urlWs("/ws"), o);
  };

  // The system's roots do not know the test's certificate: both refuse it.
  auto h = http();
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().tem(Tipo::Recusado)) << h.error().mensagem();
  auto w = ws();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().erro.tem(Tipo::Recusado)) << w.error().erro.mensagem();

  variaveis.definir("SSL_CERT_FILE", (tmp / "raizes.pem").string());
  EXPECT_EQ(raizesConfiaveis(variaveis).arquivo, (tmp / "raizes.pem").string());
  h = http();
  ASSERT_TRUE(h) << h.error().mensagem();
  EXPECT_EQ(h->corpo, "ok");
  w = ws();
  ASSERT_TRUE(w.has_value()) << w.error().erro.mensagem();
  (*w)->fechar();
}

}  // namespace
}  // namespace zelto::rede
