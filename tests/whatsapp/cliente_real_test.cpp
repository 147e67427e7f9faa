// The real client process as runtime/montar assembles it: it starts on an empty store, reports an
// unpaired state, and fails to connect quickly, with the reason, when the server is unreachable.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/runtime_montado.h"
#include "whatsapp/duplo.h"

namespace zelto::whatsapp::teste {
namespace {

// A loopback port that nothing listens on.
int portaFechada() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

class ClienteRealTest : public DuploTest {};

TEST_F(ClienteRealTest, LojaVaziaEstadoNaoPareadoEConectarFalhaRapido) {
  const fs::path programa = zelto::teste::runtimeMontado() / "whatsapp" / "cliente";
  if (!fs::exists(programa)) GTEST_SKIP() << "runtime sem cliente whatsapp: rode scripts/setup";
  OpcoesClienteProcesso o = opcoesCliente();
  o.programa = programa;
  o.argumentos = {"--store", (dir_ / "store").string(), "--servidor",
                  "ws://127.0.0.1:" + std::to_string(portaFechada())};
  o.limitePedido = std::chrono::seconds(30);
  cli_ = std::make_shared<ClienteProcesso>(o, lancador_);
  wa_ = std::make_unique<EstadoWhatsapp>(dir_ / "config", http_, opcoesRapidas());
  wa_->definirCliente(cli_);
  ASSERT_TRUE(
      zelto::teste::esperarAte([&] { return cli_->disponivel(); }, std::chrono::seconds(30)))
      << log();
  EXPECT_FALSE(cli_->estaLogado());
  EXPECT_FALSE(cli_->estaConectado());
  EXPECT_EQ(cli_->jidProprio(), std::nullopt);
  EXPECT_EQ(wa_->estadoTexto(), "close");
  EXPECT_EQ(fs::status(dir_ / "store").permissions(), fs::perms::owner_all);

  const auto inicio = std::chrono::steady_clock::now();
  auto r = pedir("instance/connect/esc");
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 500);
  const std::string texto = r.corpo.value("message", "");
  EXPECT_TRUE(texto.starts_with("conectar: ")) << texto;
  EXPECT_NE(texto.find("ECONNREFUSED"), std::string::npos) << texto;
  EXPECT_EQ(cli_->iniciosParaTeste(), 1);  // an error, not a crash
}

}  // namespace
}  // namespace zelto::whatsapp::teste
