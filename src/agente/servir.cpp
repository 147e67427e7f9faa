#include "agente/servir.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "agente/sinais.h"

#include "base/log.h"
#include "nucleo/partida.h"
#include "nucleo/supervisor.h"
#include "nucleo/tarefas.h"

namespace zelto::agente {

namespace {

int fatal(const std::string& linha) {
  logar(linha);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Where the parts built in other folders are plugged in: the browser tunnel (abrirCano and its
// open-tunnel count), the update confirmation, the certificate renewal loop (lacoRenovacao) and
// the update loop (lacoAtualizacao). Until a part is wired its member stays empty and serve mode
// runs without it.
// ---------------------------------------------------------------------------------------------
Ganchos ganchosDoAgente() { return Ganchos{}; }

Resultado<> iniciarBandeja(Agente&) { return falha("bandeja ainda nao disponivel neste agente"); }

int servir(const nucleo::Opcoes& o, Ganchos ganchos) {
  // The agent is declared before the signal watcher so that the watcher, which acts on it, is
  // gone before it is.
  std::optional<Agente> agente;
  // Set up first, while this is the only thread, so that every thread started from here on keeps
  // SIGINT and SIGTERM blocked and only the watcher takes them. It acts only once the first
  // session has said hello, and by then the agent exists.
  // The browser is stopped; the session's connection is dropped by the exit itself, so that the
  // session does not report a lost channel and a reconnection on the way out.
  VigiaSinais sinais([&agente](int) {
    browser::parar(agente->chromium());
    std::_Exit(0);
  });

  nucleo::abrirLogEmArquivo();
  auto carregada = nucleo::carregarConfig();
  if (!carregada) return fatal(nucleo::textoSemPareamento());
  nucleo::Config cfg = *carregada;
  const nucleo::AjustesServir ajustes = nucleo::aplicarOverridesServir(cfg, o);
  nucleo::ConfigCompartilhada compartilhada(cfg);

  OpcoesAgente opcoes;
  opcoes.vigiarSinais = [&sinais] { sinais.armar(); };
  agente.emplace(ganchos, opcoes);

  if (!o.semBandeja) {
    if (auto b = iniciarBandeja(*agente); !b) logf("bandeja nao subiu: {}", b.error().mensagem());
  }

  if (!o.semBrowser) {
    auto c = browser::subirChromium(browser::dirRuntime(ajustes.runtimeDir));
    if (!c) return fatal("FALHA AO SUBIR O CHROMIUM LOCAL: " + c.error().mensagem());
    agente->definirChromium(std::move(*c));
  }
  // The browser goes down with the supervisor, however it returns.
  struct PararBrowser {
    Agente& a;
    ~PararBrowser() { browser::parar(a.chromium()); }
  } pararBrowser{*agente};

  agente->iniciarEscritorDeEstado();
  nucleo::ConjuntoTarefas lacos;
  if (ganchos.lacoRenovacao) {
    lacos.iniciar([&](std::stop_token parada) {
      ganchos.lacoRenovacao(parada, compartilhada, ajustes.margemRenovacao);
    });
  }
  if (!o.semUpdate && ganchos.lacoAtualizacao) {
    lacos.iniciar([&](std::stop_token parada) {
      ganchos.lacoAtualizacao(
          parada, compartilhada, o.updateIntervalo,
          [&agente] { agente->canal().fecharCanalEChromium(); }, agente->emAtualizacao());
    });
  }

  Agente& a = *agente;
  const Erro fim = nucleo::supervisionar(
      [&] { return a.canal().rodar(*compartilhada.atual(), o.opOffice); }, relogioReal(),
      a.emAtualizacao(), [&a](bool online) { a.maquina().marcarGateway(online); });
  return fatal(fim.mensagem());
}

}  // namespace zelto::agente
