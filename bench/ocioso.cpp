// Serve mode at rest: the built zelto-vidudo, without tray or update checks, connected to the
// in-process reference service and left alone, in each scenario asked for. Reports, for the
// agent and for its whole process tree (the browser server, the WhatsApp client), the CPU used
// over the window as a share of one core, and the resident memory.
// Usage: bench_ocioso [seconds] [scenario ...] (default 60 s, scenario "nu")
//   nu         -sem-browser, no WhatsApp client
//   browser    the Playwright runtime's browser server (ZELTO_TESTE_RUNTIME or build/runtime)
//   wa-vazio   the runtime's WhatsApp client, store empty (never linked), -sem-browser
//   wa-ligado  the same client, a store that holds a device (a linked office), -sem-browser

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/log.h"
#include "base/processo.h"
#include "base/relogio.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/runtime_montado.h"
#include "referencia/referencia.h"

extern char** environ;

namespace {

// Time on CPU of every live thread, in seconds, at nanosecond resolution (/proc/<pid>/stat's
// counters move in 10 ms ticks, too coarse for an idle minute).
double segundosDeCpuFinos(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total += ns / 1e9;
  }
  return total;
}

// A "Vm..." line of /proc/<pid>/status, in kB.
long kb(pid_t pid, const std::string& nome) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string l; std::getline(f, l);) {
    if (l.starts_with(nome + ":")) return std::stol(l.substr(nome.size() + 1));
  }
  return -1;
}

// The process and every descendant alive now.
std::vector<pid_t> arvore(pid_t raiz) {
  std::vector<std::pair<pid_t, pid_t>> pais;  // (pid, ppid)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string nome = e.path().filename();
    if (nome.empty() || nome.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string linha;
    if (!std::getline(f, linha) || linha.rfind(')') == std::string::npos) continue;
    std::istringstream resto(linha.substr(linha.rfind(')') + 2));
    std::string estado;
    pid_t ppid = 0;
    if (resto >> estado >> ppid) pais.emplace_back(std::stoi(nome), ppid);
  }
  std::vector<pid_t> v{raiz};
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (auto [pid, ppid] : pais) {
      if (ppid == v[i]) v.push_back(pid);
    }
  }
  return v;
}

struct Amostra {
  double cpu = 0;  // seconds, schedstat of every thread
  long rss = 0;    // kB, VmRSS
  long threads = 0;
};

Amostra amostrar(const std::vector<pid_t>& pids) {
  Amostra a;
  for (pid_t p : pids) {
    a.cpu += segundosDeCpuFinos(p);
    a.rss += std::max(0L, kb(p, "VmRSS"));
    a.threads += std::max(0L, kb(p, "Threads"));
  }
  return a;
}

std::string comando(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/comm", pid));
  std::string c;
  std::getline(f, c);
  return c;
}

}  // namespace

// One scenario: its own reference service, device, HOME and agent. Prints one table row per
// scope (agent, tree); false when the agent did not come up.
bool medir(const std::string& cenario, int segundos, const std::filesystem::path& raiz) {
  const std::filesystem::path rt = zelto::teste::runtimeMontado();
  const bool comBrowser = cenario == "browser";
  const bool comWa = cenario.starts_with("wa-");
  if ((comBrowser && !zelto::teste::runtimeCompleto(rt)) ||
      (comWa && !std::filesystem::exists(rt / "whatsapp" / "cliente"))) {
    std::printf("%-10s sem runtime montado em %s (scripts/setup)\n", cenario.c_str(), rt.c_str());
    return true;
  }
  zelto::referencia::Opcoes o;
  o.dados = raiz / cenario / "referencia";
  auto ref = zelto::referencia::Referencia::iniciar(o);
  if (!ref) return std::fprintf(stderr, "referencia: %s\n", ref.error().mensagem().c_str()), false;
  auto disp = zelto::teste::parearNaReferencia(**ref);
  if (!disp)
    return std::fprintf(stderr, "pareamento: %s\n", disp.error().mensagem().c_str()), false;
  const auto home = raiz / cenario / "home";
  if (auto r = zelto::teste::instalarNoHome(home, *disp); !r) return false;
  if (cenario == "wa-ligado") {
    // What a linked client leaves in its store; the agent only looks at whether it is empty.
    std::filesystem::create_directories(home / ".zelto-agente" / "whatsapp-store");
    std::ofstream(home / ".zelto-agente" / "whatsapp-store" / "dispositivo") << "{}";
  }

  std::vector<std::string> ambiente;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (!v.starts_with("HOME=") && !v.starts_with("ZELTO_")) ambiente.push_back(v);
  }
  ambiente.push_back("HOME=" + home.string());
  ambiente.push_back("ZELTO_VIDUDO_COFRE=arquivo");
  if (comWa) ambiente.push_back("ZELTO_WHATSAPP_CLIENTE=" + (rt / "whatsapp" / "cliente").string());
  zelto::OpcoesProcesso op;
  op.programa = ZELTO_BINARIOS "/zelto-vidudo";
  op.argumentos = {"-sem-bandeja", "-sem-update"};
  if (comBrowser) {
    op.argumentos.insert(op.argumentos.end(), {"-runtime", rt.string()});
  } else {
    op.argumentos.push_back("-sem-browser");
  }
  op.ambiente = ambiente;
  op.morrerComPai = true;
  auto filho = zelto::Processo::iniciar(op);
  if (!filho) return std::fprintf(stderr, "agente: %s\n", filho.error().mensagem().c_str()), false;

  auto online = [&] {
    auto ds = (*ref)->dispositivos();
    return ds && !ds->empty() && (*ds)[0].online;
  };
  const auto limite = zelto::relogioReal().agora() + std::chrono::seconds(60);
  while (!online()) {
    if (zelto::relogioReal().agora() > limite) return std::fprintf(stderr, "nao conectou\n"), false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Past the welcome's own work and the children's start-up.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const pid_t agente = filho->pid();
  const std::vector<pid_t> pids = arvore(agente);
  const Amostra a0 = amostrar({agente}), t0 = amostrar(pids);
  const auto inicio = zelto::relogioReal().agora();
  std::this_thread::sleep_for(std::chrono::seconds(segundos));
  const double janela =
      std::chrono::duration<double>(zelto::relogioReal().agora() - inicio).count();
  const Amostra a1 = amostrar({agente}), t1 = amostrar(pids);
  const long pico = kb(agente, "VmHWM");
  const bool aindaOnline = online();
  std::string nomes;
  for (pid_t p : pids) nomes += (nomes.empty() ? "" : ",") + comando(p);
  ::kill(agente, SIGTERM);
  const int status = filho->esperar();

  std::printf("%-10s %-7s %9.4f%% %8.1f %8.1f %7ld %6zu  %s\n", cenario.c_str(), "agente",
              100.0 * (a1.cpu - a0.cpu) / janela, a1.rss / 1024.0, pico / 1024.0, a1.threads,
              std::size_t{1}, aindaOnline ? "online" : "OFFLINE");
  std::printf("%-10s %-7s %9.4f%% %8.1f %8s %7ld %6zu  %s; SIGTERM -> %d\n", cenario.c_str(),
              "arvore", 100.0 * (t1.cpu - t0.cpu) / janela, t1.rss / 1024.0, "", t1.threads,
              pids.size(), nomes.c_str(), status);
  return true;
}

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? std::atoi(argv[1]) : 60;
  std::vector<std::string> cenarios(argv + std::min(argc, 2), argv + argc);
  if (cenarios.empty()) cenarios = {"nu"};
  zelto::capturarLogParaTeste([](std::string_view) {});
  const auto raiz =
      std::filesystem::temp_directory_path() / fmt::format("bench_ocioso_{}", ::getpid());
  std::filesystem::remove_all(raiz);
  std::printf("janela ociosa de %d s por cenario; CPU: schedstat de todas as threads\n", segundos);
  std::printf("%-10s %-7s %10s %8s %8s %7s %6s\n", "cenario", "escopo", "CPU", "RSS MB", "pico MB",
              "threads", "procs");
  int falhas = 0;
  for (const std::string& c : cenarios) {
    if (c != "nu" && c != "browser" && c != "wa-vazio" && c != "wa-ligado") {
      std::fprintf(stderr, "cenario desconhecido: %s\n", c.c_str());
      return 2;
    }
    if (!medir(c, segundos, raiz)) ++falhas;
  }
  std::filesystem::remove_all(raiz);
  return falhas == 0 ? 0 : 1;
}
