// The update loop: the attacks a release channel can mount, each refused with nothing run, and
// the loop's timing with the tray's "check now" token, on a fake clock.

#include "atualizador/laco.h"

#include <filesystem>
#include <string>
#include <thread>

#include "apoio.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "fakes/cliente_http.h"
#include "fakes/esperar.h"
#include "fakes/relogio_falso.h"
#include "fakes/temporario.h"

namespace zelto::atualizador {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::Ato;
using ::testing::HasSubstr;

// Runs LacoAtualizacao against a fake release channel, a real temporary folder holding a small
// text file as the installed program, and scripted children in place of real processes. A test
// publishes a version on canal_, builds the loop with opcoes(), and either calls verificarUmaVez
// for a single check or runs rodar on a thread. What the loop would do to the process ends up in
// saidas_ and entregues_, so the tests judge it by those lists, the log, the requests the channel
// received and the files left in bin. The running version is 0.8.0, the base that published
// versions are compared with.
class LacoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails in SetUp skips the test body, so no test runs without the old program
    // in place. The folder must exist before the file is written.
    fs::create_directories(tmp_ / "bin");
    ASSERT_TRUE(gravarAtomico(exe(), "versao antiga", fs::perms(0755)));
  }
  fs::path dirConfig() const { return tmp_ / "config"; }
  fs::path exe() const { return tmp_ / "bin" / "zelto-vidudo"; }

  // Two clocks are used on purpose. The loop waits on relogio_, which moves when a test advances
  // it, while the installation gets the real clock, so a child that hangs costs up to 2 s of real
  // time and confirmation is polled every 5 ms. The result holds pointers to fixture members and
  // lambdas over this, so a loop built from it must not outlive the fixture. sair only records the
  // code, which means verificarUmaVez returns to the test even after a successful update.
  OpcoesLaco opcoes(teste::FilhosFalsos& filhos, const std::string& alvo) {
    return OpcoesLaco{
        .chaveTexto = canal_.chaveTexto(),
        .relogio = &relogio_,
        .pedido = &pedido_,
        .sair = [this](int s) { saidas_.push_back(s); },
        .entregarUnidade = [this](pid_t pid) { entregues_.push_back(pid); },
        .instalacao = {.dirConfig = dirConfig(),
                       .relogio = &relogioReal(),
                       .iniciarFilho = filhos.iniciador(alvo),
                       .executavel = [this]() -> Resultado<fs::path> { return exe(); },
                       .argumentos = std::vector<std::string>{},
                       .limiteTentativa = 2s,
                       .intervaloConfirmacao = 5ms,
                       .limiteArtefato = 1024,
                       .release = {.limite = 2s}},
    };
  }
  // Files beside the program, and which of them are executable.
  std::vector<std::string> vizinhos() {
    // A name gets "*" when any of the three execute bits is set, so an untouched folder reads as
    // exactly {"zelto-vidudo*"}. A leftover download or backup adds an entry, and a program that
    // lost its mode loses the star.
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(tmp_ / "bin")) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      v.push_back(e.path().filename().string() + ((st.st_mode & 0111) ? "*" : ""));
    }
    // directory_iterator gives entries in no defined order, and callers compare the whole vector.
    std::sort(v.begin(), v.end());
    return v;
  }

  zelto::teste::DiretorioTemporario tmp_;
  teste::CanalFalso canal_;
  teste::LogCapturado log_;
  zelto::teste::RelogioFalso relogio_;
  PedidoDeChecagem pedido_;
  // Exit codes and child pids in the order the loop reported them. They last for the whole test,
  // so a test with several cases that can fill them has to clear them itself.
  std::vector<int> saidas_;
  std::vector<pid_t> entregues_;
};

// Each attack is refused with its own text, nothing is downloaded into place, nothing runs, the
// channel stays open and the program file is the old one.
TEST_F(LacoTest, AtaquesDoCanalDeReleaseSaoRecusadosSemNadaRodar) {
  const std::string artefato = "binario malicioso";
  const auto outra = cripto::ChaveEd25519::gerar().value();
  // One text serves both signature cases because it quotes the manifest size, and changing '9' to
  // '8' keeps that size. The manifest is built again here with the same version, digest and length
  // that publicar gets.
  const std::string recusado = fmt::format(
      "checagem de atualizacao: MANIFESTO RECUSADO: assinatura Ed25519 invalida "
      "(chaveId=release-teste, {} bytes de manifesto) — nada sera baixado",
      teste::manifestoJson("9.0.0", "zelto-vidudo-linux-amd64", cripto::shaHex(artefato),
                           static_cast<std::int64_t>(artefato.size()))
          .size());
  struct Caso {
    const char* nome;
    std::function<void()> preparar;
    std::string linha;  // expected log text; empty: no line at all
    bool fechaCanal;
  } casos[] = {
      {"manifesto mudado em um byte",
       [&] {
         // The envelope is signed over the original manifest, then its manifesto member is
         // replaced. The signature is therefore well formed but belongs to 9.0.0, while the bytes
         // now say 8.0.0, still newer than 0.8.0, so the version check alone would let it through.
         std::string m = canal_.publicar("9.0.0", artefato);
         nlohmann::json e = nlohmann::json::parse(teste::envelopeDe(m, canal_.chave()));
         m[m.find("9.0.0")] = '8';
         e["manifesto"] = codificarBase64(m);
         canal_.responderManifesto(e.dump());
       },
       recusado, false},
      {"assinado por outra chave",
       [&] {
         // The envelope carries the usual key id over a signature by another key. Naming the right
         // id must not help.
         const std::string m = canal_.publicar("9.0.0", artefato);
         canal_.responderManifesto(teste::envelopeDe(m, outra, "release-teste"));
       },
       recusado, false},
      {"versao mais antiga", [&] { canal_.publicar("0.7.9", artefato); }, "", false},
      {"mesma versao", [&] { canal_.publicar("0.8.0", artefato); }, "", false},
      {"mesma versao com sufixo", [&] { canal_.publicar("0.8.0-hotfix", artefato); }, "", false},
      {"digest diferente",
       [&] { canal_.publicar("9.0.0", artefato, cripto::shaHex("o binario assinado")); },
       "atualizacao para 9.0.0 nao vingou: ARTEFATO RECUSADO: sha256 " + cripto::shaHex(artefato) +
           " difere do manifesto assinado " + cripto::shaHex("o binario assinado"),
       true},
      {"versao recusada repetida",
       [&] {
         // The refusal is written by a separate Instalador, so the loop can learn of it only
         // through the shared dirConfig.
         canal_.publicar("9.0.0", artefato);
         Instalador(OpcoesInstalacao{.dirConfig = dirConfig()}).recusarVersao("9.0.0");
       },
       "versao 9.0.0 ja falhou em subir nesta maquina e esta na lista de recusadas — nao sera "
       "tentada de novo (publique uma versao maior)",
       false},
      {"artefato sem fim (limite de tamanho)",
       [&] { canal_.publicar("9.0.0", std::string(1 << 20, 'x')); },
       "atualizacao para 9.0.0 nao vingou: gravar artefato: artefato passa do limite de 1024 bytes",
       true},
      {"artefato que nunca chega ao fim (limite de tempo)",
       [&] {
         // The manifest is answered normally and the artifact request hangs, so the 2 s limit in
         // release is what ends it. The expected text stops after "baixar artefato: " because the
         // rest is the HTTP client's own wording.
         canal_.publicar("9.0.0", artefato);
         canal_.servidor().responder("/api/agentes/release/artefato/9.0.0/zelto-vidudo-linux-amd64",
                                     {.pendurar = true});
       },
       "atualizacao para 9.0.0 nao vingou: baixar artefato: ", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Without this, the refusal stored by one case would make the later cases with 9.0.0 end
    // before their download.
    fs::remove_all(dirConfig());
    log_.limpar();
    c.preparar();
    // The empty script gives children nothing to do, as none should start; inicios() below proves
    // it.
    teste::FilhosFalsos filhos(dirConfig(), {});
    LacoAtualizacao laco(zelto::teste::clienteHttp(), opcoes(filhos, "9.0.0"));
    int fechados = 0;
    // The callback marks the moment the channel is closed for an install. That comes after the
    // signature, version and refused-list checks but before the download, which is why the digest,
    // size and time cases expect 1 and the others 0.
    laco.verificarUmaVez(canal_.cfg(), [&] { ++fechados; });
    const std::string l = log_.texto();
    // HasSubstr("") matches any log, so silence needs its own exact comparison.
    if (c.linha.empty()) {
      EXPECT_EQ(l, "");
    } else {
      EXPECT_THAT(l, HasSubstr(c.linha));
    }
    EXPECT_EQ(fechados, c.fechaCanal ? 1 : 0);
    EXPECT_EQ(filhos.inicios(), 0u);
    EXPECT_TRUE(saidas_.empty());
    EXPECT_EQ(lerArquivo(exe()).value_or(""), "versao antiga");
    EXPECT_EQ(vizinhos(), std::vector<std::string>{"zelto-vidudo*"});
    EXPECT_THAT(l, ::testing::Not(HasSubstr("BINARIO TROCADO")));
  }
}

// Uses one loop object for three checks, since the memory of having warned about 9.0.0 has to
// carry from the first to the second. The refusal covers that version alone, so 9.0.1 goes through
// the full path to exit code 0.
TEST_F(LacoTest, RecusadaAvisadaUmaVezEVersaoMaiorInstaladaNormalmente) {
  Instalador(OpcoesInstalacao{.dirConfig = dirConfig()}).recusarVersao("9.0.0");
  canal_.publicar("9.0.0", "x");
  teste::FilhosFalsos filhos(dirConfig(), {Ato::Confirma});
  LacoAtualizacao laco(zelto::teste::clienteHttp(), opcoes(filhos, "9.0.1"));
  laco.verificarUmaVez(canal_.cfg(), {});
  laco.verificarUmaVez(canal_.cfg(), {});
  const std::string aviso = "versao 9.0.0 ja falhou em subir";
  const std::string l = log_.texto();
  // Equal first and last positions mean one occurrence, but also hold when the text is absent, as
  // both are then npos. The next check rules that out.
  EXPECT_EQ(l.find(aviso), l.rfind(aviso));
  EXPECT_NE(l.find(aviso), std::string::npos);

  canal_.publicar("9.0.1", "versao 9.0.1");
  int fechados = 0;
  laco.verificarUmaVez(canal_.cfg(), [&] { ++fechados; });
  EXPECT_EQ(fechados, 1);
  EXPECT_EQ(saidas_, std::vector<int>{0});
  EXPECT_THAT(log_.texto(), HasSubstr("ATUALIZACAO DISPONIVEL: 0.8.0 -> 9.0.1 (canal=estavel "
                                      "publicado=2026-12-15T10:00:00Z chaveId=release-teste) — "
                                      "assinatura Ed25519 CONFERIDA"));
  EXPECT_EQ(lerArquivo(exe()).value_or(""), "versao 9.0.1");
}

// The manifest promises the digest of "y" while "x" is served, so each attempt fails before the
// program is swapped. Such a version stays off the refused list and is downloaded again at the
// next check, hence two artifact requests. A version that was started and never confirmed is
// treated differently: it is refused.
TEST_F(LacoTest, FalhaAntesDaTrocaNaoRecusaAVersao) {
  canal_.publicar("9.0.0", "x", cripto::shaHex("y"));
  teste::FilhosFalsos filhos(dirConfig(), {});
  LacoAtualizacao laco(zelto::teste::clienteHttp(), opcoes(filhos, "9.0.0"));
  // This attempt gets as far as closing the channel, so an empty callback has to be accepted
  // there.
  laco.verificarUmaVez(canal_.cfg(), {});
  laco.verificarUmaVez(canal_.cfg(), {});
  EXPECT_EQ(canal_.pedidosDe("/api/agentes/release/artefato/"), 2);
  EXPECT_TRUE(laco.instalador().lerRecusadas().empty());
}

// rodar runs on the test's own thread with a stop token that can never be stopped, so the test
// ends only if rodar returns by itself. The request left pending must not cause a check either.
TEST_F(LacoTest, SemChaveOLacoDesligaEOPedidoSoGuardaUm) {
  teste::FilhosFalsos filhos(dirConfig(), {});
  OpcoesLaco o = opcoes(filhos, "9.0.0");
  o.chaveTexto = "";
  LacoAtualizacao laco(zelto::teste::clienteHttp(), o);
  // The slot holds one request: the first offer fills it and returns true, the second finds it
  // full and returns false.
  EXPECT_TRUE(pedido_.oferecer());
  EXPECT_FALSE(pedido_.oferecer());
  laco.rodar({}, [&] { return canal_.cfg(); }, 30min, {});
  EXPECT_EQ(log_.mensagens(), std::vector<std::string>{"auto-update DESLIGADO: binario sem chave "
                                                       "publica de release cravada"});
  EXPECT_TRUE(canal_.servidor().pedidos().empty());
}

// The published version equals the running one, so a check ends after the manifest request and
// counting those requests counts checks. The pattern is to wait until the loop sleeps on the fake
// clock, then move time; advancing earlier could let the loop compute its deadline from the later
// time and miss the step.
TEST_F(LacoTest, IntervaloEPedidoDaBandeja) {
  canal_.publicar("0.8.0", "x");
  teste::FilhosFalsos filhos(dirConfig(), {});
  LacoAtualizacao laco(zelto::teste::clienteHttp(), opcoes(filhos, "0.8.0"));
  auto checagens = [&] { return canal_.pedidosDe("/api/agentes/release/manifesto"); };
  // fio is declared after laco, so if an ASSERT returns early, the jthread destructor requests a
  // stop and joins while the loop object still exists.
  std::jthread fio(
      [&](std::stop_token t) { laco.rodar(t, [&] { return canal_.cfg(); }, 30min, {}); });
  ASSERT_TRUE(relogio_.esperarDormentes(1));
  EXPECT_THAT(log_.texto(), HasSubstr("auto-update ligado: canal estavel em " +
                                      canal_.cfg().BackendURL + ", checagem a cada 30m0s"));
  // No check at start; one when the interval has passed.
  EXPECT_EQ(checagens(), 0);
  relogio_.avancar(30min);
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return checagens() == 1; }));
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return relogio_.dormentes() == 1; }));

  // A tray request checks at once; the next check comes a full interval after it.
  relogio_.avancar(10min);
  ASSERT_TRUE(pedido_.oferecer());
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return checagens() == 2; }));
  EXPECT_THAT(log_.texto(), HasSubstr("checagem de atualizacao adiantada (pedida na bandeja)"));
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return relogio_.dormentes() == 1; }));
  // With times counted from the start, the first check ran at 30 min and the request at 40. The
  // old deadline of 60 no longer applies: at 69 nothing happens, and at 70, a full 30 min after
  // the request, the third check runs.
  relogio_.avancar(29min);
  // The fake clock cannot show that nothing happens, so this waits 50 ms of real time for a check
  // that must not come.
  EXPECT_FALSE(zelto::teste::esperarAte([&] { return checagens() == 3; }, 50ms));
  relogio_.avancar(1min);
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return checagens() == 3; }));

  // Two requests while a check is busy lead to one more check, not two.
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return relogio_.dormentes() == 1; }));
  // The 200 ms delay keeps check 4 busy long enough for both offers below to arrive during it.
  canal_.servidor().responder("/api/agentes/release/manifesto",
                              {.status = 503, .corpo = "ocupado", .atraso = 200ms});
  ASSERT_TRUE(pedido_.oferecer());
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return checagens() == 4; }));
  // The loop emptied the slot when it took the request for check 4, so this offer is accepted and
  // becomes check 5, while the next one finds the slot full. Fake time stands still here, so no
  // deadline can add a check.
  EXPECT_TRUE(pedido_.oferecer());
  EXPECT_FALSE(pedido_.oferecer());
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return checagens() == 5; }));
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return relogio_.dormentes() == 1; }));
  // The real wait of 300 ms is longer than the server's delay, so a sixth check would have had
  // time to show up.
  EXPECT_FALSE(zelto::teste::esperarAte([&] { return checagens() == 6; }, 300ms));
  EXPECT_THAT(log_.texto(), HasSubstr("checagem de atualizacao: canal de release respondeu HTTP "
                                      "503: ocupado"));
  fio.request_stop();
}

// What an attempt stops and what it brings back, by its outcome: a folder that cannot take the
// install stops nothing (and says so once per cause), a failure after the stop brings everything
// back, and a confirmed version is handed the login unit before this process ends.
TEST_F(LacoTest, OQueCadaDesfechoParaETrazDeVolta) {
  const std::string novo = (tmp_ / "bin" / "zelto-vidudo.novo").string();
  struct Caso {
    const char* nome;
    std::function<void(teste::DiscoVigiado&)> preparar;
    // What each started child does, in start order. In "nunca confirma" one hangs and one dies,
    // and after those two the version is refused.
    std::vector<Ato> roteiro;
    // Expected calls to the stop and resume callbacks. They differ only for a confirmed version,
    // where the process is about to end and nothing is resumed.
    int paradas, retomadas;
    std::vector<pid_t> entregues;
    std::string linha;
  };
  // The lines ending in "\n" also check that the message stops there. In "disco cheio" the 25
  // bytes needed are the 12 of the new program plus 13 for the backup, against 20 free.
  const std::vector<Caso> casos = {
      {"pasta sem escrita",
       [&](teste::DiscoVigiado& d) {
         d.antes = [novo](int, const teste::DiscoVigiado::Chamada& c) -> std::optional<Erro> {
           // Fails just the creation of the new program file beside the old one; other disk
           // operations go ahead.
           if (c.op == "criar" && c.caminho == novo)
             return Erro("open " + novo + ": permission denied");
           return std::nullopt;
         };
       },
       {},
       0,
       0,
       {},
       "atualizacao para 9.0.0 adiada, nada foi parado: a pasta do programa nao aceita a troca "
       "(open " +
           novo + ": permission denied)\n"},
      {"disco cheio",
       [](teste::DiscoVigiado& d) { d.livre = 20; },
       {},
       0,
       0,
       {},
       "a pasta do programa nao aceita a troca (" + (tmp_ / "bin").string() +
           ": espaco livre insuficiente (20 bytes livres, 25 necessarios))\n"},
      {"artefato recusado",
       [&](teste::DiscoVigiado&) {
         canal_.servidor().responder("/api/agentes/release/artefato/9.0.0/zelto-vidudo-linux-amd64",
                                     {.status = 404, .corpo = "sumiu"});
       },
       {},
       1,
       1,
       {},
       "atualizacao para 9.0.0 nao vingou: artefato respondeu HTTP 404: sumiu\n"},
      {"nunca confirma",
       [](teste::DiscoVigiado&) {},
       {Ato::Pendura, Ato::Morre},
       1,
       1,
       {},
       "atualizacao para 9.0.0 nao vingou: versao 9.0.0 recusada por nao subir\n"},
      {"confirmada",
       [](teste::DiscoVigiado&) {},
       {Ato::Confirma},
       1,
       0,
       {40001},
       "ATUALIZACAO OK: 0.8.0 -> 9.0.0 confirmada na tentativa 1"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // "nunca confirma" leaves 9.0.0 refused in this folder, which would keep "confirmada" from
    // starting.
    fs::remove_all(dirConfig());
    ASSERT_TRUE(gravarAtomico(exe(), "versao antiga", fs::perms(0755)));
    canal_.publicar("9.0.0", "versao 9.0.0");  // 12 bytes beside a backup of 13
    log_.limpar();
    saidas_.clear();
    entregues_.clear();
    teste::DiscoVigiado disco;
    // Runs after publicar, so that the 404 set by one case overrides the normal artifact answer,
    // and the next case's publicar puts it back.
    c.preparar(disco);
    teste::FilhosFalsos filhos(dirConfig(), c.roteiro);
    OpcoesLaco o = opcoes(filhos, "9.0.0");
    o.instalacao.disco = &disco;
    LacoAtualizacao laco(zelto::teste::clienteHttp(), o);
    int paradas = 0, retomadas = 0;
    // The first attempt's outcome; a second check finds the same folder.
    laco.verificarUmaVez(
        canal_.cfg(), [&] { ++paradas; }, [&] { ++retomadas; });
    if (c.paradas == 0) {
      laco.verificarUmaVez(
          canal_.cfg(), [&] { ++paradas; }, [&] { ++retomadas; });
      // canal_ is shared by the cases, so the count of 0 holds because the two cases that stop
      // nothing come before the ones that download. Keep that order when adding cases.
      EXPECT_EQ(canal_.pedidosDe("/api/agentes/release/artefato/"), 0);
      EXPECT_EQ(vizinhos(), std::vector<std::string>{"zelto-vidudo*"});
    }
    filhos.soltarTodos();
    const std::string l = log_.texto();
    EXPECT_THAT(l, HasSubstr(c.linha));
    // For the postponed cases this covers two checks by the same loop, so it proves the second one
    // did not repeat the message.
    EXPECT_EQ(l.find(c.linha), l.rfind(c.linha));
    EXPECT_EQ(paradas, c.paradas);
    EXPECT_EQ(retomadas, c.retomadas);
    EXPECT_EQ(entregues_, c.entregues);
    EXPECT_EQ(saidas_, c.entregues.empty() ? std::vector<int>{} : std::vector<int>{0});
  }

  // Once the folder takes the install, it goes ahead.
  ASSERT_TRUE(gravarAtomico(exe(), "versao antiga", fs::perms(0755)));
  // The last case installed 9.0.0 and stored state for it, so both the program and the
  // configuration start over. canal_ still offers 9.0.0.
  fs::remove_all(dirConfig());
  teste::DiscoVigiado disco;
  disco.livre = 20;
  teste::FilhosFalsos filhos(dirConfig(), {Ato::Confirma});
  OpcoesLaco o = opcoes(filhos, "9.0.0");
  o.instalacao.disco = &disco;
  LacoAtualizacao laco(zelto::teste::clienteHttp(), o);
  int paradas = 0;
  laco.verificarUmaVez(canal_.cfg(), [&] { ++paradas; });
  // Drops the 20-byte override between two checks of the same loop, so having postponed once must
  // not block a later try. paradas ends at 1, all of it from the second check.
  disco.livre.reset();
  laco.verificarUmaVez(canal_.cfg(), [&] { ++paradas; });
  EXPECT_EQ(paradas, 1);
  EXPECT_EQ(lerArquivo(exe()).value_or(""), "versao 9.0.0");
}

// Nobody advances the clock, so a call that really paused would hang the test. A deadline equal to
// now returns Prazo, a pending request returns Pedido an hour early, and a stop already requested
// returns Parada.
TEST(PedidoDeChecagemTest, IntervaloZeroNaoPausa) {
  PedidoDeChecagem p;
  zelto::teste::RelogioFalso r;
  EXPECT_EQ(p.esperar(r, {}, r.agora()), PedidoDeChecagem::Despertar::Prazo);
  EXPECT_TRUE(p.oferecer());
  EXPECT_EQ(p.esperar(r, {}, r.agora() + 1h), PedidoDeChecagem::Despertar::Pedido);
  std::stop_source s;
  s.request_stop();
  EXPECT_EQ(p.esperar(r, s.get_token(), r.agora() + 1h), PedidoDeChecagem::Despertar::Parada);
}

}  // namespace
}  // namespace zelto::atualizador
