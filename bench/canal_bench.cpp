// The control channel's cost against its ceiling: a bare Beast server drives the agent's Canal
// (real session: hello, signed challenge, welcome) with pings, and the same server drives a bare
// Beast echo client with the same text. Figures: round trip (median and 99th percentile) and
// messages per second with a window of pings in flight, and the agent-to-ceiling ratios.
// Usage: bench_canal [round trips] [agente] (default 20000; "agente": the agent alone)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "canal/canal.h"
#include "par_ws.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/cripto.h"
#include "base/log.h"
#include "base/relogio.h"
#include "rede/websocket.h"

namespace {

using namespace std::chrono_literals;
using zelto::Duracao;
using zelto::relogioReal;

constexpr std::string_view kPing = R"({"type":"ping","t":1712345678901})";
constexpr int kJanela = 64;

struct Figuras {
  double medianaUs = 0, p99Us = 0, mensagensPorSegundo = 0;
};

double us(Duracao d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Round trips one at a time, then windows of kJanela pings in flight.
Figuras medir(zelto::bench::LadoServidor& srv, int idasEVoltas) {
  for (int i = 0; i < 2000; ++i) {  // warm-up
    srv.escrever(kPing);
    (void)srv.ler();
  }
  std::vector<Duracao> tempos;
  tempos.reserve(idasEVoltas);
  for (int i = 0; i < idasEVoltas; ++i) {
    const auto t0 = relogioReal().agora();
    srv.escrever(kPing);
    (void)srv.ler();
    tempos.push_back(relogioReal().agora() - t0);
  }
  std::sort(tempos.begin(), tempos.end());
  Figuras f;
  f.medianaUs = us(tempos[tempos.size() / 2]);
  f.p99Us = us(tempos[tempos.size() * 99 / 100]);
  const int janelas = std::max(1, idasEVoltas / kJanela);
  const auto t0 = relogioReal().agora();
  for (int j = 0; j < janelas; ++j) {
    for (int i = 0; i < kJanela; ++i) srv.escrever(kPing);
    for (int i = 0; i < kJanela; ++i) (void)srv.ler();
  }
  const double segundos = us(relogioReal().agora() - t0) / 1e6;
  f.mensagensPorSegundo = janelas * kJanela / segundos;
  return f;
}

Figuras medirAgente(int idasEVoltas) {
  auto chave = zelto::cripto::ChaveEc::gerar();
  auto pem = chave->pemPkcs8();
  struct Vida final : zelto::canal::VidaDoCanal {
    std::string pem;
    zelto::Resultado<std::string> lerChave(std::string_view) override { return pem; }
  } vida;
  vida.pem = *pem;
  zelto::canal::ServicosCanal servicos{nullptr, nullptr, &vida};
  zelto::canal::OpcoesCanal opcoes;
  opcoes.intervaloSaude = std::chrono::hours(1);  // no report in the middle of the figures
  zelto::rede::LacoRede laco;
  zelto::canal::Canal canal(laco, servicos, opcoes);
  zelto::bench::LadoServidor srv;
  zelto::identidade::Config cfg;
  cfg.DeviceID = "dsp-bench";
  cfg.OfficeKey = "esc-1";
  cfg.GatewayURL = fmt::format("ws://127.0.0.1:{}", srv.porta());
  auto sessao = std::async(std::launch::async, [&] { return canal.rodar(cfg, ""); });
  srv.aceitar();
  (void)srv.ler();  // hello
  srv.escrever(
      nlohmann::json{{"type", "desafio"}, {"nonce", zelto::codificarBase64(std::string(32, 'n'))}}
          .dump());
  (void)srv.ler();  // desafio_resposta
  srv.escrever(R"({"type":"bemvindo","deviceId":"dsp-bench","officeKey":"esc-1"})");
  (void)srv.ler();  // health at the welcome
  Figuras f = medir(srv, idasEVoltas);
  srv.fechar();
  (void)sessao.get();
  return f;
}

Figuras medirTeto(int idasEVoltas) {
  zelto::bench::LadoServidor srv;
  Figuras f;
  {
    auto eco = std::async(std::launch::async,
                          [&] { return std::make_unique<zelto::bench::EcoCliente>(srv.porta()); });
    srv.aceitar();
    auto cliente = eco.get();
    f = medir(srv, idasEVoltas);
    srv.fechar();
  }
  return f;
}

// The agent's own WebSocket client echoing, with no dispatch: what the transport alone costs.
Figuras medirEcoRede(int idasEVoltas) {
  zelto::rede::LacoRede laco;
  zelto::bench::LadoServidor srv;
  std::unique_ptr<zelto::rede::ConexaoWs> conexao;
  std::thread discador([&] {
    auto d =
        zelto::rede::ConexaoWs::discar(laco, fmt::format("ws://127.0.0.1:{}/eco", srv.porta()), {});
    if (d) conexao = std::move(*d);
  });
  srv.aceitar();
  discador.join();
  if (!conexao) std::abort();
  std::thread eco([c = conexao.get()] {
    for (;;) {
      auto m = c->ler();
      if (!m || !c->escrever(m->dados, m->binaria)) return;
    }
  });
  Figuras f = medir(srv, idasEVoltas);
  srv.fechar();
  eco.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  zelto::capturarLogParaTeste([](std::string_view) {});
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  // "agente" alone: one peer only, for strace -c and perf to count what the agent's path does.
  if (argc > 2 && std::string_view(argv[2]) == "agente") {
    const Figuras a = medirAgente(n);
    std::printf("agente: mediana %.1f us, p99 %.1f us, %.0f mensagens/s\n", a.medianaUs, a.p99Us,
                a.mensagensPorSegundo);
    return 0;
  }
  const Figuras teto = medirTeto(n);
  const Figuras rede = medirEcoRede(n);
  const Figuras agente = medirAgente(n);
  std::printf("%-34s %12s %12s %16s\n", "", "mediana (us)", "p99 (us)", "mensagens/s");
  std::printf("%-34s %12.1f %12.1f %16.0f\n", "teto: eco Beast puro", teto.medianaUs, teto.p99Us,
              teto.mensagensPorSegundo);
  std::printf("%-34s %12.1f %12.1f %16.0f\n", "eco pelo cliente WebSocket do agente",
              rede.medianaUs, rede.p99Us, rede.mensagensPorSegundo);
  std::printf("%-34s %12.1f %12.1f %16.0f\n", "agente: ping -> pong pelo Canal", agente.medianaUs,
              agente.p99Us, agente.mensagensPorSegundo);
  std::printf("%-34s %12.2f %12.2f %16.2f\n", "razao agente/teto",
              agente.medianaUs / teto.medianaUs, agente.p99Us / teto.p99Us,
              agente.mensagensPorSegundo / teto.mensagensPorSegundo);
  std::printf("%-34s %12.2f %12.2f %16.2f\n", "razao agente/eco do cliente",
              agente.medianaUs / rede.medianaUs, agente.p99Us / rede.p99Us,
              agente.mensagensPorSegundo / rede.mensagensPorSegundo);
  return 0;
}
