// The browser tunnel driven the way the cloud drives it: every peer is a Node ws process with its
// native helper (bufferutil). bench/nuvem/eco.js stands in for the browser server and echoes;
// bench/nuvem/cano.js plays the gateway's tunnel route and, as the ceiling, connects the same ws
// client straight to the same echo. This program only opens the tunnel between them with
// Canos::abrirCano on its own network loop; cano.js measures both paths in alternating rounds.
//
// Usage: bench_cano_nuvem [mensagens de 64 KiB] [idas e voltas] [rodadas]
//        (bench/nuvem/montar DESTINO assembles the Node side; ZELTO_BENCH_NUVEM names DESTINO,
//        build/nuvem by default)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "base/log.h"
#include "base/processo.h"
#include "browser/cano.h"
#include "rede/websocket.h"

namespace {

std::filesystem::path pastaNuvem() {
  if (const char* v = std::getenv("ZELTO_BENCH_NUVEM"); v != nullptr && *v != '\0') return v;
  return std::filesystem::path(ZELTO_FONTE) / "build" / "nuvem";
}

// Starts a Node script of the cloud's side and waits for its "porta N" line.
std::optional<std::pair<zelto::Processo, std::string>> iniciarNode(
    const std::filesystem::path& pasta, const std::string& script,
    std::vector<std::string> argumentos) {
  argumentos.insert(argumentos.begin(), (pasta / script).string());
  auto p = zelto::Processo::iniciar(
      {.programa = "node", .argumentos = std::move(argumentos), .diretorio = pasta, .erroPara = 2});
  if (!p) {
    std::fprintf(stderr, "bench_cano_nuvem: %s\n", p.error().mensagem().c_str());
    return std::nullopt;
  }
  std::string linha;
  char ch;
  while (::read(p->saida(), &ch, 1) == 1 && ch != '\n') linha.push_back(ch);
  if (!linha.starts_with("porta ")) {
    std::fprintf(stderr, "bench_cano_nuvem: %s disse \"%s\"\n", script.c_str(), linha.c_str());
    return std::nullopt;
  }
  std::string porta = linha.substr(6);
  return std::make_pair(std::move(*p), std::move(porta));
}

// CPU time a process has used so far (user + system), in microseconds, from /proc.
double cpuUs(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char linha[1024] = {};
  const std::size_t n = std::fread(linha, 1, sizeof(linha) - 1, f);
  std::fclose(f);
  std::string_view s(linha, n);
  s.remove_prefix(std::min(s.size(), s.rfind(')') + 2));  // past the command name
  unsigned long utime = 0, stime = 0;
  // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
  std::sscanf(std::string(s).c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
              &stime);
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mensagens = argc > 1 ? argv[1] : "4000";
  const std::string idas = argc > 2 ? argv[2] : "5000";
  const std::string rodadas = argc > 3 ? argv[3] : "6";
  const auto pasta = pastaNuvem();
  if (!std::filesystem::exists(pasta / "node_modules" / "ws" / "package.json")) {
    std::fprintf(stderr, "bench_cano_nuvem: sem %s (rode bench/nuvem/montar %s)\n",
                 (pasta / "node_modules" / "ws").c_str(), pasta.c_str());
    return 1;
  }
  zelto::capturarLogParaTeste([](std::string_view) {});
  auto eco = iniciarNode(pasta, "eco.js", {});
  if (!eco) return 1;
  const std::string urlEco = fmt::format("ws://127.0.0.1:{}/eco", eco->second);
  auto nuvem = iniciarNode(pasta, "cano.js", {urlEco, mensagens, idas, rodadas});
  if (!nuvem) return 1;

  std::string resto;
  {
    zelto::rede::LacoRede laco;
    zelto::browser::Canos canos(laco);
    zelto::browser::Chromium chromium;
    chromium.WS = urlEco;
    std::string falha;
    canos.abrirCano(fmt::format("ws://127.0.0.1:{}", nuvem->second), "bench-nuvem", chromium,
                    [&](std::string, std::string motivo) { falha = std::move(motivo); });
    if (!falha.empty()) {
      std::fprintf(stderr, "bench_cano_nuvem: o tunel nao abriu: %s\n", falha.c_str());
      return 1;
    }
    resto = nuvem->first.lerTudo();
    (void)nuvem->first.esperar();
    canos.fecharTodos();  // while the log is still held
  }
  const double cpuEco = cpuUs(eco->first.pid());
  eco->first.matar();
  (void)eco->first.esperar();
  zelto::capturarLogParaTeste({});

  const auto j = nlohmann::json::parse(resto, nullptr, false);
  if (j.is_discarded() || !j.contains("direto")) {
    std::fprintf(stderr, "bench_cano_nuvem: saida ilegivel: %s\n", resto.c_str());
    return 1;
  }
  rusage uso{};
  ::getrusage(RUSAGE_SELF, &uso);
  const double cpuAgente = (uso.ru_utime.tv_sec + uso.ru_stime.tv_sec) * 1e6 +
                           uso.ru_utime.tv_usec + uso.ru_stime.tv_usec;
  const double mib = 1024.0 * 1024.0;
  const auto& d = j["direto"];
  const auto& t = j["tunel"];
  const auto vd = d["vazoes"].get<std::vector<double>>();
  const auto vt = t["vazoes"].get<std::vector<double>>();
  std::printf(
      "bench_cano_nuvem: node ws + bufferutil, 64 KiB x %s com 32 em voo; %s idas e voltas; "
      "%zu rodadas alternadas\n",
      mensagens.c_str(), idas.c_str(), vd.size());
  std::vector<double> razoes;
  for (std::size_t i = 0; i < vd.size() && i < vt.size(); ++i) {
    razoes.push_back(vt[i] / vd[i]);
    std::printf("rodada %zu: direto %7.1f MiB/s  tunel %7.1f MiB/s  razao %.2f\n", i + 1,
                vd[i] / mib, vt[i] / mib, razoes.back());
  }
  std::printf("                         direto       tunel     razao   acrescimo\n");
  std::printf("vazao 64 KiB, mediana   %8.1f    %8.1f    %6.2f (mediana das razoes %.2f)\n",
              mediana(vd) / mib, mediana(vt) / mib, mediana(vt) / mediana(vd), mediana(razoes));
  // CPU per round trip, the steadier figure on a loaded machine. The Node processes carry both
  // paths alike; the agent relays the tunnel's only. When CPU is what limits, the tunnel can reach
  // node / (node + agente) of the direct throughput.
  const double idasPorCaminho =
      700.0 + static_cast<double>(vd.size()) * (std::stod(mensagens) + std::stod(idas));
  const double agente = cpuAgente / idasPorCaminho;
  const double node = (j["cpuUs"].get<double>() + cpuEco) / (2 * idasPorCaminho);
  std::printf(
      "CPU por ida e volta: os dois Node %.1f us, agente %.1f us; "
      "node / (node + agente) = %.2f\n",
      node, agente, node / (node + agente));
  for (const char* k : {"mediana", "p99"}) {
    std::printf("ida e volta %-7s(us) %8.1f    %8.1f    %6.2f    %8.1f\n", k, d[k].get<double>(),
                t[k].get<double>(), t[k].get<double>() / d[k].get<double>(),
                t[k].get<double>() - d[k].get<double>());
  }
  return 0;
}
