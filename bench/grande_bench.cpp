// A large document through serve mode: the built zelto-vidudo (no browser, tray or update checks)
// connected to the in-process reference service opens a document, uploads an edit of it, and is
// sent a request past its documents' limit. For each step it reports the agent's peak resident
// memory above what it held at rest just before, as a ratio to the document's size (the peak is
// reset between steps through /proc/<pid>/clear_refs).
// Usage: bench_grande [MiB] (default 64)

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/processo.h"
#include "base/relogio.h"
#include "fakes/dispositivo_referencia.h"
#include "referencia/referencia.h"

extern char** environ;

namespace {

using nlohmann::json;

// A "Vm..." line of /proc/<pid>/status, in kB.
long kb(pid_t pid, const std::string& nome) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string l; std::getline(f, l);) {
    if (l.starts_with(nome + ":")) return std::stol(l.substr(nome.size() + 1));
  }
  return -1;
}

// The resident memory at rest, with the peak brought down to it.
long emRepouso(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
  return kb(pid, "VmRSS");
}

bool esperar(const std::function<bool()>& pronto, int segundos) {
  const auto limite = zelto::relogioReal().agora() + std::chrono::seconds(segundos);
  while (!pronto()) {
    if (zelto::relogioReal().agora() > limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t tamanho = mib << 20;
  zelto::capturarLogParaTeste([](std::string_view) {});
  const auto raiz =
      std::filesystem::temp_directory_path() / fmt::format("bench_grande_{}", ::getpid());
  std::filesystem::remove_all(raiz);
  zelto::referencia::Opcoes o;
  o.dados = raiz / "referencia";
  o.limiteResposta = std::chrono::seconds(120);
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
  const pid_t pid = filho->pid();
  const std::string id = disp->cfg.DeviceID;
  if (!esperar(
          [&] {
            auto ds = (*ref)->dispositivos();
            return ds && !ds->empty() && (*ds)[0].online;
          },
          20)) {
    return std::fprintf(stderr, "nao conectou\n"), 1;
  }

  auto abrir = [&](const std::string& sessao, std::size_t bytes) {
    std::string conteudo(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) conteudo[i] = static_cast<char>((i * 131) ^ (i >> 11));
    json dados = {{"sessionId", sessao},
                  {"nome", "Autos.docx"},
                  {"conteudoBase64", zelto::codificarBase64(conteudo)},
                  {"fileId", 1}};
    conteudo = std::string();
    return (*ref)->enviarWord(id, "abrir", std::move(dados));
  };

  const long repouso = emRepouso(pid);
  const auto aberto = abrir("bench", tamanho);
  if (!aberto || (*aberto)["status"] != 200) return std::fprintf(stderr, "abrir falhou\n"), 1;
  const long picoAbrir = kb(pid, "VmHWM");

  const long repousoSalvar = emRepouso(pid);
  const std::filesystem::path caminho = (*aberto)["body"]["caminho"].get<std::string>();
  {
    std::fstream f(caminho, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(tamanho / 2));
    f << "clausula revista";
  }
  if (!esperar([&] { return !zelto::teste::mensagensDoTipo(**ref, id, "word.salvo").empty(); },
               120)) {
    return std::fprintf(stderr, "upload nao chegou\n"), 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the answer, handled
  const long picoSalvar = kb(pid, "VmHWM");

  // Past the 192 MiB limit of a request: 150 MiB in Base64 is 200 MiB.
  const long repousoExcesso = emRepouso(pid);
  const auto excesso = abrir("excesso", 150u << 20);
  const long picoExcesso = kb(pid, "VmHWM");
  const bool recusado = excesso && (*excesso)["status"] == 413;
  const bool segue = static_cast<bool>((*ref)->ping(id));

  ::kill(pid, SIGTERM);
  (void)filho->esperar();
  auto linha = [&](const char* passo, long antes, long pico, std::size_t base) {
    const double acima = (pico - antes) / 1024.0;
    std::printf("%-34s repouso %7.1f MB  pico %7.1f MB  acima %7.1f MB  = %.2fx %zu MiB\n", passo,
                antes / 1024.0, pico / 1024.0, acima, acima / static_cast<double>(base >> 20),
                base >> 20);
  };
  linha("abrir (word.req)", repouso, picoAbrir, tamanho);
  linha("salvar (word.salvo)", repousoSalvar, picoSalvar, tamanho);
  linha("pedido de 200 MB acima do limite", repousoExcesso, picoExcesso, tamanho);
  std::printf("acima do limite: %s; canal seguiu (ping): %s\n", recusado ? "413" : "NAO recusado",
              segue ? "sim" : "nao");
  std::filesystem::remove_all(raiz);
  return 0;
}
