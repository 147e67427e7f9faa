// The client process and its protocol, against the scripted double: the kept state, answers
// out of order, time limits, what its error stream and stray lines leave in the log, restarts
// and stopping.

#include <thread>

#include <signal.h>

#include "whatsapp/duplo.h"

namespace zelto::whatsapp::teste {
namespace {

using std::chrono::milliseconds;
using zelto::teste::esperarAte;

TEST(AtrasoReinicioTest, DobraAteOTeto) {
  const milliseconds s(1000), teto(60000);
  const std::pair<int, long> casos[] = {{0, 1000},  {1, 2000},  {2, 4000},  {5, 32000},
                                        {6, 60000}, {7, 60000}, {60, 60000}};
  for (auto [falhas, esperado] : casos) {
    EXPECT_EQ(atrasoReinicio(falhas, s, teto).count(), esperado) << falhas;
  }
}

class ClienteProcessoTest : public DuploTest {};

TEST_F(ClienteProcessoTest, EstadoGuardadoEEventosDeEstado) {
  iniciar({{"estado", estadoPareado()}, {"stderr", "aviso \"do\" cliente"}});
  EXPECT_TRUE(cli_->estaLogado());
  EXPECT_TRUE(cli_->estaConectado());
  EXPECT_EQ(cli_->jidProprio(), "5511900000000:7@s.whatsapp.net");
  EXPECT_EQ(cli_->nomePush(), "Escritorio");
  // A state change arrives as an event, with no request of ours.
  ASSERT_TRUE(cli_->logout());
  ASSERT_TRUE(esperarAte([&] { return !cli_->jidProprio(); }));
  EXPECT_FALSE(cli_->estaLogado());
  // Its error stream is logged quoted.
  EXPECT_TRUE(esperarAte([&] { return noLog(R"([WA] cliente: "aviso \"do\" cliente")"); }));
}

TEST_F(ClienteProcessoTest, RespostasForaDeOrdemELimiteDeTempo) {
  iniciar({{"respostas",
            {{"presenca", {{"atrasoMs", 300}, {"ok", json::object()}}},
             {"fotoPerfil", {{"ok", {{"url", "u"}}}}},
             {"desconectar", {{"ignorar", true}}}}}});
  Resultado<> lenta;
  std::thread t([&] { lenta = cli_->presenca("j", "composing", ""); });
  ASSERT_TRUE(esperarAte([&] { return registro("presenca").size() == 1; }));
  auto rapida = cli_->fotoPerfil("j");
  ASSERT_TRUE(rapida);
  EXPECT_EQ(**rapida, "u");
  EXPECT_EQ(registro().size(), 2u);  // the quick one came back while the slow one waited
  t.join();
  EXPECT_TRUE(lenta);

  auto r = cli_->pedir("desconectar", json::object(), milliseconds(150));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "cliente whatsapp nao respondeu a desconectar em 150ms");
  EXPECT_TRUE(r.error().tem(Tipo::Temporario));
  // A late answer to a request given up is ignored, and the next one works.
  EXPECT_TRUE(cli_->fotoPerfil("j"));
}

TEST_F(ClienteProcessoTest, LinhasIlegiveisSaoLogadasEIgnoradas) {
  iniciar({{"lixoNaSaida", true}});
  EXPECT_TRUE(noLog(R"([WA] linha ilegivel do cliente: "\"isto nao e um objeto\"")"));
  EXPECT_TRUE(noLog(R"([WA] linha ilegivel do cliente: "{quebrado")"));
  EXPECT_TRUE(cli_->conectar());
}

TEST_F(ClienteProcessoTest, ReiniciaComEsperaCrescenteEPararEncerraOProcesso) {
  OpcoesClienteProcesso o = opcoesCliente();
  o.atrasoInicial = milliseconds(50);
  o.atrasoMaximo = std::chrono::seconds(30);  // no run here lasts long enough to reset the series
  iniciar({{"respostas", {{"conectar", {{"morrer", true}}}}}}, opcoesRapidas(), o);
  for (int vez = 1; vez <= 2; ++vez) {
    auto r = cli_->conectar();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), "cliente whatsapp encerrou");
    ASSERT_TRUE(
        esperarAte([&] { return cli_->iniciosParaTeste() == vez + 1 && cli_->disponivel(); }));
  }
  EXPECT_TRUE(noLog("[WA] cliente whatsapp reinicia em 50ms"));
  EXPECT_TRUE(noLog("[WA] cliente whatsapp reinicia em 100ms")) << log();

  const pid_t pid = cli_->pidParaTeste();
  ASSERT_GT(pid, 0);
  cli_->parar();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: gone for good
  auto r = cli_->conectar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "cliente whatsapp indisponivel");
}

// While another process uses the store, this one runs no client at all, not even on its restart
// back-off; retomar starts one at once.
TEST_F(ClienteProcessoTest, SuspenderEncerraOProcessoERetomarSobeOutro) {
  iniciar(json::object());
  const pid_t pid = cli_->pidParaTeste();
  cli_->suspender();
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped before suspender returned
  EXPECT_EQ(cli_->pidParaTeste(), -1);
  auto r = cli_->conectar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "cliente whatsapp indisponivel");
  EXPECT_FALSE(noLog("[WA] cliente whatsapp terminou"));
  EXPECT_FALSE(noLog("reinicia em"));
  cli_->retomar();
  ASSERT_TRUE(esperarAte([&] { return cli_->iniciosParaTeste() == 2 && cli_->disponivel(); }));
  EXPECT_TRUE(cli_->conectar());

  // Suspended while it waits to restart a client that died: nothing starts until retomar.
  OpcoesClienteProcesso o = opcoesCliente();
  o.atrasoInicial = std::chrono::seconds(30);
  o.atrasoMaximo = std::chrono::seconds(30);
  roteiro({{"respostas", {{"conectar", {{"morrer", true}}}}}});
  ClienteProcesso c(o, lancador_);
  ASSERT_TRUE(esperarAte([&] { return c.disponivel(); }));
  ASSERT_FALSE(c.conectar());
  ASSERT_TRUE(esperarAte([&] { return noLog("[WA] cliente whatsapp reinicia em 30s"); }));
  c.suspender();  // returns without waiting out the back-off
  EXPECT_EQ(c.iniciosParaTeste(), 1);
  roteiro(json::object());
  c.retomar();
  ASSERT_TRUE(esperarAte([&] { return c.iniciosParaTeste() == 2 && c.disponivel(); }));
  EXPECT_TRUE(c.conectar());
}

// An office that never linked WhatsApp runs no client process: the state routes answer from
// the empty instance, and the first route that calls on the client starts it and waits for it.
// A suspension before that start has nothing to stop.
TEST_F(ClienteProcessoTest, ClienteSobDemandaSobeNoPrimeiroPedidoQueOUsa) {
  roteiro(json::object());
  OpcoesClienteProcesso o = opcoesCliente();
  o.sobDemanda = true;
  cli_ = std::make_shared<ClienteProcesso>(std::move(o), lancador_);
  wa_ = std::make_unique<EstadoWhatsapp>(dir_ / "config", http_, opcoesRapidas());
  wa_->definirCliente(cli_);
  cli_->suspender();
  cli_->retomar();
  EXPECT_EQ(pedir("instance/connectionState/esc").corpo["instance"]["state"], "close");
  EXPECT_EQ(pedir("instance/fetchInstances/esc").status, 200);
  EXPECT_FALSE(cli_->iniciado());
  EXPECT_EQ(cli_->iniciosParaTeste(), 0);

  auto r = pedir("instance/logout/esc");
  EXPECT_EQ(r.status, 200) << r.corpo.dump();
  EXPECT_EQ(cli_->iniciosParaTeste(), 1);
  EXPECT_EQ(registro("desconectar").size(), 1u);
  EXPECT_TRUE(noLog("[WA] primeiro pedido: o cliente whatsapp sobe"));

  // iniciarClienteWhatsapp picks the mode from the store: empty means never linked.
  const Lancador comCliente{Variaveis({"ZELTO_WHATSAPP_CLIENTE=/bin/true"})};
  auto vazio = iniciarClienteWhatsapp(dir_ / "runtime", dir_ / "c1", comCliente);
  ASSERT_NE(vazio, nullptr);
  EXPECT_FALSE(vazio->iniciado());
  std::filesystem::create_directories(dir_ / "c2/whatsapp-store");
  std::ofstream(dir_ / "c2/whatsapp-store/device.db") << "x";
  auto ligado = iniciarClienteWhatsapp(dir_ / "runtime", dir_ / "c2", comCliente);
  ASSERT_NE(ligado, nullptr);
  EXPECT_TRUE(ligado->iniciado());
}

TEST_F(ClienteProcessoTest, ClienteAusenteDeixaAInstanciaSemCliente) {
  const Lancador semVariavel{Variaveis()};
  EXPECT_EQ(iniciarClienteWhatsapp(dir_ / "runtime", dir_ / "config", semVariavel), nullptr);
  EXPECT_TRUE(noLog("[WA] sem cliente whatsapp (\"" + (dir_ / "runtime/whatsapp/cliente").string() +
                    "\" ausente)"));
}

TEST_F(ClienteProcessoTest, ProgramaQueNaoExecutaEhTentadoDeNovo) {
  OpcoesClienteProcesso o = opcoesCliente();
  o.programa = dir_ / "nao-existe";
  ClienteProcesso c(o, lancador_);
  ASSERT_TRUE(esperarAte([&] { return noLog("[WA] cliente whatsapp reinicia em 40ms"); }));
  EXPECT_TRUE(noLog("[WA] cliente whatsapp nao iniciou: fork/exec "));
  EXPECT_FALSE(c.disponivel());
}

}  // namespace
}  // namespace zelto::whatsapp::teste
