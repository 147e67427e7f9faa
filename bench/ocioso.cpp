// Serve mode at rest: the built zelto-vidudo, without browser, tray or update checks, connected
// to the in-process reference service and left alone. Reports the CPU seconds it used over the
// window, as a share of one core, and its peak and current resident memory.
// Usage: bench_ocioso [seconds] (default 60)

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
#include "referencia/referencia.h"

extern char** environ;

namespace {

// utime + stime of a process, in seconds.
double segundosDeCpu(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string linha;
  std::getline(f, linha);
  // The command name may hold blanks; fields are counted after its closing parenthesis.
  std::istringstream resto(linha.substr(linha.rfind(')') + 2));
  std::vector<std::string> campos;
  for (std::string c; resto >> c;) campos.push_back(c);
  const double ticks = std::stod(campos.at(11)) + std::stod(campos.at(12));  // fields 14, 15
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time on CPU of every live thread, in seconds, at nanosecond resolution (the stat counters
// above move in 10 ms ticks, too coarse for an idle minute).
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

}  // namespace

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? std::atoi(argv[1]) : 60;
  zelto::capturarLogParaTeste([](std::string_view) {});
  const auto raiz =
      std::filesystem::temp_directory_path() / fmt::format("bench_ocioso_{}", ::getpid());
  std::filesystem::remove_all(raiz);
  zelto::referencia::Opcoes o;
  o.dados = raiz / "referencia";
  auto ref = zelto::referencia::Referencia::iniciar(o);
  if (!ref) return std::fprintf(stderr, "referencia: %s\n", ref.error().mensagem().c_str()), 1;
  auto disp = zelto::teste::parearNaReferencia(**ref);
  if (!disp) return std::fprintf(stderr, "pareamento: %s\n", disp.error().mensagem().c_str()), 1;
  const auto home = raiz / "home";
  if (auto r = zelto::teste::instalarNoHome(home, *disp); !r) return 1;

  std::vector<std::string> ambiente;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (!v.starts_with("HOME=") && !v.starts_with("ZELTO_")) ambiente.push_back(v);
  }
  ambiente.push_back("HOME=" + home.string());
  ambiente.push_back("ZELTO_VIDUDO_COFRE=arquivo");
  zelto::OpcoesProcesso op;
  op.programa = ZELTO_BINARIOS "/zelto-vidudo";
  op.argumentos = {"-sem-browser", "-sem-bandeja", "-sem-update"};
  op.ambiente = ambiente;
  op.morrerComPai = true;
  auto filho = zelto::Processo::iniciar(op);
  if (!filho) return std::fprintf(stderr, "agente: %s\n", filho.error().mensagem().c_str()), 1;

  auto online = [&] {
    auto ds = (*ref)->dispositivos();
    return ds && !ds->empty() && (*ds)[0].online;
  };
  const auto limite = zelto::relogioReal().agora() + std::chrono::seconds(20);
  while (!online()) {
    if (zelto::relogioReal().agora() > limite) return std::fprintf(stderr, "nao conectou\n"), 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the welcome's own work
  const double cpu0 = segundosDeCpu(filho->pid());
  const double fino0 = segundosDeCpuFinos(filho->pid());
  const auto t0 = zelto::relogioReal().agora();
  std::this_thread::sleep_for(std::chrono::seconds(segundos));
  const double cpu = segundosDeCpu(filho->pid()) - cpu0;
  const double fino = segundosDeCpuFinos(filho->pid()) - fino0;
  const double janela = std::chrono::duration<double>(zelto::relogioReal().agora() - t0).count();
  const long pico = kb(filho->pid(), "VmHWM");
  const long atual = kb(filho->pid(), "VmRSS");
  const bool aindaOnline = online();
  ::kill(filho->pid(), SIGTERM);
  const int status = filho->esperar();

  std::printf("janela ociosa                 %8.1f s\n", janela);
  std::printf("CPU usada (utime+stime)       %8.3f s (%.3f%% de um nucleo)\n", cpu,
              100.0 * cpu / janela);
  std::printf("CPU das threads (schedstat)    %8.4f s (%.4f%% de um nucleo)\n", fino,
              100.0 * fino / janela);
  std::printf("RSS de pico (VmHWM)           %8.1f MB\n", pico / 1024.0);
  std::printf("RSS no fim (VmRSS)            %8.1f MB\n", atual / 1024.0);
  std::printf("online durante toda a janela  %8s\n", aindaOnline ? "sim" : "nao");
  std::printf("status apos SIGTERM           %8d\n", status);
  std::filesystem::remove_all(raiz);
  return 0;
}
