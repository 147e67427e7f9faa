// The tray's actions as serve mode makes them from the agent and its configuration.

#include "agente/acoes_bandeja.h"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/log.h"
#include "fakes/cliente_http.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/relogio_falso.h"
#include "fakes/temporario.h"

namespace zelto::agente {
namespace {

// Builds the tray's action set with acoesBandeja from a real Agente, calls each action and checks
// the trace it leaves: a log line, a target handed to the opener, or a change in the agent's
// state. Opening goes through lancador, whose search path holds just the xdg-open script written
// here, so the targets end up in a file the test can read. The script runs as its own process,
// which is why abriu polls that file instead of reading it once. Pause and gateway state are read
// through agente.maquina(), the same record the actions use.
TEST(AcoesBandejaTest, CadaAcaoFazOQueOMenuPromete) {
  teste::DiretorioTemporario dir;
  teste::Ambiente ambiente;
  std::filesystem::create_directories(dir / "bin");
  // A stand-in opener that appends each target it gets to a file.
  const auto abertos = dir / "abertos";
  {
    std::ofstream(dir / "bin/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << abertos.string() << "\n";
  }
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  // A path this narrow is enough for the script: /bin/sh is named in full and printf is built into
  // the shell.
  ambiente.definir("PATH", (dir / "bin").string());

  teste::LogCapturado log;
  auto logou = [&](const std::string& t) { return log.logou(t); };
  auto abriu = [&](const std::string& alvo) {
    return teste::esperarAte([&] {
      auto a = lerArquivo(abertos);
      return a && a->find(alvo + "\n") != std::string::npos;
    });
  };

  teste::RelogioFalso relogio;
  // The log outside the configuration directory, as ZELTO_VIDUDO_LOG may put it.
  const identidade::Raizes raizes{.dirConfig = dir / "config", .log = dir / "vidudo.log"};
  identidade::CofreAusente cofre;
  rede::LacoRede laco;
  const Lancador lancador(Variaveis({"PATH=" + (dir / "bin").string()}));
  const Ambiente agenteAmb{raizes, Variaveis(),          relogio, cofre,
                           laco,   teste::clienteHttp(), lancador};
  Agente agente(agenteAmb, Ganchos{}, OpcoesAgente{});
  identidade::Config cfg;
  cfg.OfficeKey = "esc-1";
  cfg.DeviceID = "dsp-abc";
  cfg.BackendURL = "http://backend.example//";
  int pedidos = 0;
  desktop::AcoesBandeja a = acoesBandeja(agente, cfg, raizes, [&] { ++pedidos; });

  EXPECT_EQ(a.officeKey, "esc-1");
  EXPECT_EQ(a.deviceID, "dsp-abc");
  EXPECT_EQ(a.painelURL, "");
  EXPECT_EQ(a.arquivoDeLog, "");

  a.abrirPainel();
  EXPECT_TRUE(logou("bandeja: abrindo painel http://backend.example"));
  EXPECT_TRUE(abriu("http://backend.example"));

  a.verLog();
  EXPECT_TRUE(logou("bandeja: abrindo o log em " + (dir / "vidudo.log").string()));
  EXPECT_TRUE(abriu((dir / "vidudo.log").string()));

  a.abrirJanela();
  EXPECT_TRUE(logou("bandeja: abrindo a tela desta maquina"));
  EXPECT_TRUE(abriu((dir / "config/status.html").string()));
  auto pagina = lerArquivo(dir / "config/status.html");
  ASSERT_TRUE(pagina);
  EXPECT_NE(pagina->find("Escritório esc-1 · computador dsp-abc"), std::string::npos);

  a.checarUpdate();
  a.checarUpdate();
  // Two requests in a row count as two; they are not merged.
  EXPECT_EQ(pedidos, 2);
  EXPECT_TRUE(logou("bandeja: checagem de atualizacao pedida pelo usuario"));

  EXPECT_FALSE(agente.maquina().estaPausado().first);
  a.pausar1h();
  EXPECT_TRUE(agente.maquina().estaPausado().first);

  EXPECT_FALSE(a.gatewayOnline());
  agente.maquina().marcarGateway(true);
  EXPECT_TRUE(a.gatewayOnline());

  // Without an update loop the request is only logged.
  desktop::AcoesBandeja semLaco = acoesBandeja(agente, cfg, raizes, {});
  // The empty callback must not be called, so getting past this line is the check.
  semLaco.checarUpdate();
}

}  // namespace
}  // namespace zelto::agente
