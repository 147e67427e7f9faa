// The browser tunnel driven the way the cloud drives it: from another process (Node with the ws
// library of the Playwright runtime), with many messages in flight. The Node script plays the
// gateway's tunnel route; this program opens the tunnel with Canos::abrirCano to an in-process
// WebSocket echo (the browser server's stand-in); the same script then measures a direct
// connection to that echo as the ceiling.
//
// Usage: bench_cano_nuvem [mensagens de 64 KiB] [idas e voltas]     (ZELTO_TESTE_RUNTIME: runtime)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/log.h"
#include "base/processo.h"
#include "browser/cano.h"
#include "fakes/runtime_montado.h"
#include "fakes/servidor_falso.h"

int main(int argc, char** argv) {
  const std::string mensagens = argc > 1 ? argv[1] : "4000";
  const std::string idas = argc > 2 ? argv[2] : "5000";
  zelto::capturarLogParaTeste([](std::string_view) {});
  const auto rt = zelto::teste::runtimeMontado();
  if (!zelto::teste::runtimeCompleto(rt)) {
    std::fprintf(stderr, "bench_cano_nuvem: sem runtime em %s\n", rt.c_str());
    return 1;
  }
  zelto::teste::ServidorFalso eco;
  eco.aceitarWebSocket("/eco", [](zelto::teste::ConexaoWsFalsa& c) {
    while (auto q = c.ler()) {
      if (!c.escrever(q->dados, q->binaria)) return;
    }
  });
  auto node =
      zelto::Processo::iniciar({.programa = (rt / "node" / "bin" / "node").string(),
                                .argumentos = {std::string(ZELTO_FONTE) + "/bench/nuvem_cano.js",
                                               (rt / "node_modules" / "playwright-core").string(),
                                               eco.urlWs("/eco"), mensagens, idas},
                                .erroPara = 2});
  if (!node) {
    std::fprintf(stderr, "bench_cano_nuvem: %s\n", node.error().mensagem().c_str());
    return 1;
  }
  std::string linha;
  char ch;
  while (::read(node->saida(), &ch, 1) == 1 && ch != '\n') linha.push_back(ch);
  if (!linha.starts_with("porta ")) {
    std::fprintf(stderr, "bench_cano_nuvem: node disse %s\n", linha.c_str());
    return 1;
  }
  zelto::browser::Canos canos;
  zelto::browser::Chromium chromium;
  chromium.WS = eco.urlWs("/eco");
  std::string falha;
  canos.abrirCano(fmt::format("ws://127.0.0.1:{}", linha.substr(6)), "bench-nuvem", chromium,
                  [&](std::string, std::string motivo) { falha = std::move(motivo); });
  if (!falha.empty()) {
    std::fprintf(stderr, "bench_cano_nuvem: o tunel nao abriu: %s\n", falha.c_str());
    return 1;
  }
  const std::string resto = node->lerTudo();
  (void)node->esperar();
  canos.fecharTodos();  // while the log is still held
  const auto j = nlohmann::json::parse(resto, nullptr, false);
  if (j.is_discarded()) {
    std::fprintf(stderr, "bench_cano_nuvem: saida ilegivel: %s\n", resto.c_str());
    return 1;
  }
  const double mib = 1024.0 * 1024.0;
  const auto& d = j["direto"];
  const auto& t = j["tunel"];
  std::printf("bench_cano_nuvem: node ws, 64 KiB x %s com 32 em voo; %s idas e voltas\n",
              mensagens.c_str(), idas.c_str());
  std::printf("                         direto       tunel     razao   acrescimo\n");
  std::printf("vazao 64 KiB (MiB/s)   %8.1f    %8.1f    %6.2f\n", d["vazao"].get<double>() / mib,
              t["vazao"].get<double>() / mib, t["vazao"].get<double>() / d["vazao"].get<double>());
  for (const char* k : {"mediana", "p99"}) {
    std::printf("ida e volta %-7s(us) %8.1f    %8.1f    %6.2f    %8.1f\n", k, d[k].get<double>(),
                t[k].get<double>(), t[k].get<double>() / d[k].get<double>(),
                t[k].get<double>() - d[k].get<double>());
  }
  zelto::capturarLogParaTeste({});
  return 0;
}
