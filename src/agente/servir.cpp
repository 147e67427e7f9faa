#include "agente/servir.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "agente/acoes_bandeja.h"
#include "agente/partida.h"
#include "agente/sinais.h"
#include "agente/supervisor.h"
#include "identidade/renovacao.h"

#include "atualizador/atualizador.h"
#include "base/log.h"
#include "base/tarefas.h"
#include "rede/url.h"
#include "whatsapp/cliente_processo.h"

namespace zelto::agente {

namespace {

int fatal(const std::string& linha) {
  logar(linha);
  return 1;
}

// What a new version must not share with this process while it starts: the channel, the browser
// runtime, and the WhatsApp client, whose store takes one client at a time.
void pararParaAtualizar(Agente& a, whatsapp::ClienteProcesso* wa) {
  a.canal().fecharCanalEChromium();
  if (wa != nullptr) wa->suspender();
}

// After an install that failed, what was stopped comes back; the supervisor reconnects the
// channel by itself.
void retomarDepoisDeAtualizar(Agente& a, whatsapp::ClienteProcesso* wa, bool comBrowser,
                              const std::filesystem::path& runtime) {
  if (comBrowser && !a.chromium()) {
    auto c = browser::subirChromium(runtime, a.lancador());
    if (c) {
      a.definirChromium(std::move(*c));
    } else {
      logf("Chromium local nao voltou depois da atualizacao: {}", c.error().mensagem());
    }
  }
  if (wa != nullptr) wa->retomar();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Where the parts built in other folders are plugged in: the update confirmation, the certificate
// renewal loop (lacoRenovacao) and the update loop (lacoAtualizacao). Until a part is wired its
// member stays empty and serve mode runs without it. The browser tunnels belong to the agent.
// ---------------------------------------------------------------------------------------------
Ganchos ganchosDoAgente(const Ambiente& ambiente) {
  Ganchos g;
  const std::filesystem::path& dirConfig = ambiente.raizes.dirConfig;
  g.lacoRenovacao = [&ambiente](std::stop_token parada, identidade::ConfigCompartilhada& cfg,
                                std::chrono::nanoseconds margem) {
    identidade::lacoRenovacao(ambiente.http, cfg, ambiente.raizes.dirConfig, margem,
                              ambiente.relogio, std::move(parada), {.cofre = &ambiente.cofre});
  };
  g.confirmarAtualizacao = [dir = dirConfig](std::string_view versao) {
    atualizador::confirmarAtualizacao(dir, versao);
  };
  // The tray's "check for an update" offers a token to the loop below; one already pending wins.
  auto pedido = std::make_shared<atualizador::PedidoDeChecagem>();
  g.pedirChecagem = [pedido] { (void)pedido->oferecer(); };
  // The program file is named now, before any update renames over it.
  g.lacoAtualizacao = [dir = dirConfig, exe = atualizador::executavelDesteProcesso(), pedido,
                       &relogio = ambiente.relogio, &http = ambiente.http,
                       iniciar = atualizador::iniciadorReal(ambiente.lancador)](
                          std::stop_token parada, identidade::ConfigCompartilhada& cfg,
                          std::chrono::nanoseconds intervalo, std::function<void()> parar,
                          std::function<void()> retomar, std::atomic<bool>& emAtualizacao) {
    atualizador::LacoAtualizacao laco(http, {.relogio = &relogio,
                                             .pedido = pedido.get(),
                                             .instalacao = {.dirConfig = dir,
                                                            .iniciarFilho = iniciar,
                                                            .executavel = [exe] { return exe; },
                                                            .emAtualizacao = &emAtualizacao,
                                                            .parada = parada}});
    laco.rodar(
        parada, [&cfg] { return *cfg.atual(); }, std::chrono::duration_cast<Duracao>(intervalo),
        parar, retomar);
  };
  return g;
}

int servir(const Opcoes& o, const Ambiente& ambiente) {
  return servir(o, ambiente, ganchosDoAgente(ambiente));
}

int servir(const Opcoes& o, const Ambiente& ambiente, Ganchos ganchos) {
  const identidade::Raizes& raizes = ambiente.raizes;
  // The agent is declared before the signal watcher so that the watcher, which acts on it, is
  // gone before it is.
  std::optional<Agente> agente;
  std::shared_ptr<whatsapp::ClienteProcesso> clienteWa;  // the WhatsApp client process, if any
  // Set up first, while this is the only thread, so that every thread started from here on keeps
  // SIGINT and SIGTERM blocked and only the watcher takes them. It acts only once the first
  // session has said hello, and by then the agent exists.
  // The browser is stopped; the session's connection is dropped by the exit itself, so that the
  // session does not report a lost channel and a reconnection on the way out.
  VigiaSinais sinais([&agente, &clienteWa](int) {
    browser::parar(agente->chromium());
    if (clienteWa) clienteWa->parar();
    std::_Exit(0);
  });

  identidade::abrirLogEmArquivo(raizes);
  auto carregada = identidade::carregarConfig(raizes.dirConfig);
  if (!carregada) return fatal(agente::textoSemPareamento(raizes.dirConfig));
  identidade::Config cfg = *carregada;
  const agente::AjustesServir ajustes = agente::aplicarOverridesServir(cfg, o);
  // The hello carries the certificate and the nonce signatures: never in the clear off loopback.
  for (const std::string* url : {&cfg.GatewayURL, &cfg.BackendURL}) {
    if (auto ok = rede::exigirCifraForaDoLoopback(*url); !ok && ok.error().tem(Tipo::Recusado)) {
      return fatal(ok.error().mensagem());
    }
  }
  identidade::ConfigCompartilhada compartilhada(cfg);
  // The runtime's folder, found once for the WhatsApp client and the browser.
  const std::filesystem::path runtime = browser::dirRuntime(ajustes.runtimeDir, ambiente.variaveis);

  OpcoesAgente opcoes;
  opcoes.vigiarSinais = [&sinais] { sinais.armar(); };
  agente.emplace(ambiente, ganchos, opcoes);
  // Started once; restarted by itself when it exits, stopped when serve mode ends.
  clienteWa = whatsapp::iniciarClienteWhatsapp(runtime, raizes.dirConfig, ambiente.lancador);
  if (clienteWa) agente->whatsapp().definirCliente(clienteWa);

  std::unique_ptr<desktop::Bandeja> bandeja;  // kept for the life of serve mode
  if (!o.semBandeja) {
    auto b = subirBandeja(*agente, cfg, raizes,
                          o.semUpdate ? std::function<void()>{} : ganchos.pedirChecagem);
    if (!b) logf("bandeja nao subiu: {}", b.error().mensagem());
    if (b) bandeja = std::move(*b);
  }

  if (!o.semBrowser) {
    auto c = browser::subirChromium(runtime, ambiente.lancador);
    if (!c) return fatal("FALHA AO SUBIR O CHROMIUM LOCAL: " + c.error().mensagem());
    agente->definirChromium(std::move(*c));
  }
  // The browser goes down with the supervisor, however it returns.
  struct PararBrowser {
    Agente& a;
    ~PararBrowser() { browser::parar(a.chromium()); }
  } pararBrowser{*agente};

  agente->iniciarEscritorDeEstado();
  ConjuntoTarefas lacos;
  if (ganchos.lacoRenovacao) {
    lacos.iniciar([&](std::stop_token parada) {
      ganchos.lacoRenovacao(parada, compartilhada, ajustes.margemRenovacao);
    });
  }
  if (!o.semUpdate && ganchos.lacoAtualizacao) {
    lacos.iniciar([&](std::stop_token parada) {
      ganchos.lacoAtualizacao(
          parada, compartilhada, o.updateIntervalo,
          [&agente, &clienteWa] { pararParaAtualizar(*agente, clienteWa.get()); },
          [&agente, &clienteWa, &o, &runtime] {
            retomarDepoisDeAtualizar(*agente, clienteWa.get(), !o.semBrowser, runtime);
          },
          agente->emAtualizacao());
    });
  }

  Agente& a = *agente;
  const Erro fim = agente::supervisionar(
      [&] { return a.canal().rodar(*compartilhada.atual(), o.opOffice); }, ambiente.relogio,
      a.emAtualizacao(), [&a](bool online) { a.maquina().marcarGateway(online); });
  return fatal(fim.mensagem());
}

}  // namespace zelto::agente
