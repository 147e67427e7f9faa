#include "browser/chromium.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/log.h"
#include "browser/anuncio.h"

extern char** environ;

namespace zelto::browser {

namespace fs = std::filesystem;

namespace {

// A first line longer than this is no announcement; stop reading before it exhausts memory.
constexpr std::size_t kMaximoLinhaAnuncio = 1 << 20;

// "Exists" only asks whether the file system can describe the entry; its kind does not matter.
bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The two single-slot queues of one launch. The reader fills one slot once and wakes the
// launcher; it can always deliver and end, even after the launcher stopped waiting.
struct Entrega {
  std::mutex mu;
  std::optional<Chromium> registro;  // protegido por mu
  std::optional<Erro> erro;          // protegido por mu
  std::stop_source chegou;           // requested once a slot is filled
};

void entregar(Entrega& e, std::optional<Chromium> registro, std::optional<Erro> erro) {
  {
    std::lock_guard lk(e.mu);
    e.registro = std::move(registro);
    e.erro = std::move(erro);
  }
  e.chegou.request_stop();
}

// What the runtime writes after its announcement: a few lines to the log, the rest dropped.
class Escoadouro {
 public:
  void receber(std::string_view dados) {
    for (char c : dados) {
      if (c == '\n') {
        terminarLinha();
      } else if (linha_.size() < kCorteLinhaDeSaida) {
        linha_ += c;
      }
    }
  }
  void terminar() {
    if (!linha_.empty()) terminarLinha();
  }

 private:
  void terminarLinha() {
    if (logadas_ < kLinhasDeSaidaNoLog) {
      logf("runtime na saida padrao: {}", aspas(linha_));
    } else if (logadas_ == kLinhasDeSaidaNoLog) {
      logf("runtime na saida padrao: mais linhas descartadas ate o fim desta execucao");
    }
    if (logadas_ <= kLinhasDeSaidaNoLog) ++logadas_;
    linha_.clear();
  }
  std::string linha_;
  int logadas_ = 0;
};

// Reads the child's output up to the first line feed, then drains the rest (see Escoadouro).
void lerAnuncioDoFilho(std::shared_ptr<Processo> proc, std::shared_ptr<Entrega> entrega) {
  std::string linha;
  std::string_view sobra;
  std::optional<Erro> falhaDeLeitura;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(proc->saida(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      falhaDeLeitura = Erro(std::strerror(errno));
      break;
    }
    if (n == 0) {
      falhaDeLeitura = Erro("EOF");
      break;
    }
    const auto* fim = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    if (fim != nullptr) {
      linha.append(buf, static_cast<size_t>(fim - buf + 1));
      sobra = std::string_view(fim + 1, static_cast<size_t>(buf + n - (fim + 1)));
      break;
    }
    linha.append(buf, static_cast<size_t>(n));
    if (linha.size() > kMaximoLinhaAnuncio) {
      falhaDeLeitura = Erro(fmt::format("primeira linha passa de {} bytes", kMaximoLinhaAnuncio));
      break;
    }
  }
  if (falhaDeLeitura) {
    entregar(*entrega, std::nullopt,
             Erro::envolver("runtime nao anunciou o endpoint", *falhaDeLeitura));
    return;
  }
  auto anuncio = lerAnuncio(linha);
  if (!anuncio) {
    entregar(*entrega, std::nullopt, anuncio.error());
    return;
  }
  // The drain reads its own copy of the pipe and holds no reference to the process: dropping the
  // record still ends the runtime, whose death then ends this read.
  const int fd = ::fcntl(proc->saida(), F_DUPFD_CLOEXEC, 0);
  entregar(*entrega,
           Chromium{.cmd = std::move(proc),
                    .WS = std::move(anuncio->ws),
                    .PID = anuncio->pid,
                    .PlaywrightVersao = std::move(anuncio->PlaywrightVersao)},
           std::nullopt);
  // Nobody else reads this pipe: left full, it would freeze the browser server at its next write.
  if (fd < 0) return;
  Escoadouro escoadouro;
  escoadouro.receber(sobra);
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    escoadouro.receber(std::string_view(buf, static_cast<size_t>(n)));
  }
  escoadouro.terminar();
  ::close(fd);
}

// The agent's own environment with the runtime's browsers folder as PLAYWRIGHT_BROWSERS_PATH,
// last. An inherited value is dropped rather than shadowed: with duplicate entries, getenv in
// the child would see the first one.
std::vector<std::string> ambienteDoFilho(const fs::path& runtimeDir) {
  const std::string prefixo = fmt::format("{}=", kVariavelNavegadores);
  std::vector<std::string> amb;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entrada(*e);
    if (entrada.starts_with(prefixo)) continue;
    amb.emplace_back(entrada);
  }
  amb.push_back(prefixo + (runtimeDir / "browsers").string());
  return amb;
}

// The limit as its message has always read it: whole seconds as "60s", not "1m0s".
std::string textoDoLimite(Duracao d) {
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (segundos == d) return fmt::format("{}s", segundos.count());
  return duracaoCurta(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

void Chromium::parar(Duracao graca) const {
  if (!cmd) return;
  // The signal watcher and the supervisor's way out may both stop it; one waits for the other.
  static std::mutex parando;
  std::lock_guard lk(parando);
  const pid_t pid = cmd->pid();
  cmd->sinalizar(SIGTERM);
  if (!cmd->esperarAte(std::chrono::steady_clock::now() + graca)) {
    cmd->matar();
    cmd->esperar();
    logf("runtime nao terminou em {} apos SIGTERM; encerrado com SIGKILL",
         duracaoCurta(std::chrono::duration_cast<std::chrono::nanoseconds>(graca)));
  }
  // A clean exit has removed its folder already; one killed, or one that died on its own
  // earlier, has not. Its pid names the folder, so only its own is touched.
  removerRestosDoRuntime(dirTemporarioDoRuntime(), pid);
}

void parar(const std::optional<Chromium>& chromium, Duracao graca) {
  if (chromium) chromium->parar(graca);
}

fs::path dirTemporarioDoRuntime() {
  // Node's os.tmpdir(): TMPDIR, else /tmp; the child inherits the agent's environment.
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return fs::path(t);
  return fs::path("/tmp");
}

void removerRestosDoRuntime(const fs::path& base, pid_t pidNode) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), fim; !ec && it != fim; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!dir.filename().string().starts_with("zelto-runtime-")) continue;
    std::error_code e2;
    // A real folder only: never follow a link somewhere else.
    if (!fs::is_directory(fs::symlink_status(dir, e2))) continue;
    auto dono = lerArquivo(dir / "pid");
    if (!dono || *dono != std::to_string(pidNode)) continue;
    fs::remove_all(dir, e2);
    if (e2) logf("runtime: nao consegui remover {}: {}", dir.string(), e2.message());
  }
}

std::optional<fs::path> executavelProprio() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

fs::path dirRuntime(std::string_view flagDir) { return dirRuntime(flagDir, executavelProprio()); }

fs::path dirRuntime(std::string_view flagDir, const std::optional<fs::path>& executavel) {
  if (!flagDir.empty()) return fs::path(flagDir);
  if (const char* v = std::getenv(kVariavelRuntime); v != nullptr && *v != '\0') return fs::path(v);
  if (executavel && !executavel->empty()) {
    const fs::path dir = executavel->parent_path();
    const fs::path aoLado = (dir / "runtime").lexically_normal();
    if (existe(aoLado)) return aoLado;
    const fs::path acima = (dir / ".." / "runtime").lexically_normal();
    if (existe(acima)) return acima;
  }
  return fs::path("runtime");
}

std::string nodeDoRuntime(const fs::path& runtimeDir) {
  for (const char* rel : {"node/bin/node", "node/node"}) {
    const fs::path p = runtimeDir / rel;
    if (existe(p)) return p.string();
  }
  logf(
      "ATENCAO: runtime sem Node proprio em {} — caindo no `node` do PATH (instalacao incompleta?)",
      runtimeDir.string());
  return "node";
}

std::string endpointParaLog(std::string_view ws) {
  const auto esquema = ws.find("://");
  const auto inicio = esquema == std::string_view::npos ? 0 : esquema + 3;
  const auto barra = ws.find('/', inicio);
  if (barra == std::string_view::npos || barra + 1 >= ws.size()) return std::string(ws);
  return fmt::format("{}/***", ws.substr(0, barra));
}

Resultado<Chromium> subirChromium(const fs::path& runtimeDirDado, const OpcoesChromium& opcoes) {
  Relogio& relogio = relogioOuReal(opcoes.relogio);

  // The child runs inside the runtime directory, so a relative path would no longer name it there.
  std::error_code ec;
  fs::path runtimeDir = fs::absolute(runtimeDirDado, ec);
  if (ec) runtimeDir = runtimeDirDado;
  runtimeDir = runtimeDir.lexically_normal();

  const fs::path script = runtimeDir / "launch-server.mjs";
  if (!existe(script)) {
    return falha(fmt::format("runtime Playwright nao encontrado em {} (use -runtime <dir> ou "
                             "ZELTO_VIDUDO_RUNTIME)",
                             script.string()),
                 Tipo::NaoEncontrado);
  }

  OpcoesProcesso op;
  op.programa = nodeDoRuntime(runtimeDir);
  op.argumentos = {script.string()};
  op.diretorio = runtimeDir;
  op.ambiente = ambienteDoFilho(runtimeDir);
  const int log = arquivoDeLog();
  op.erroPara = log >= 0 ? log : STDERR_FILENO;
  auto iniciado = Processo::iniciar(op);
  if (!iniciado) return falha("subir runtime", iniciado.error());
  auto proc = std::make_shared<Processo>(std::move(*iniciado));

  auto entrega = std::make_shared<Entrega>();
  std::thread(lerAnuncioDoFilho, proc, entrega).detach();

  const Instante prazo = relogio.agora() + opcoes.limiteAnuncio;
  for (;;) {
    std::optional<Chromium> registro;
    std::optional<Erro> erro;
    {
      std::lock_guard lk(entrega->mu);
      registro = entrega->registro;
      erro = entrega->erro;
    }
    if (erro) {
      proc->matar();
      return falha(std::move(*erro));
    }
    if (registro) {
      if (!registro->WS.starts_with("ws://127.0.0.1:")) {
        proc->matar();
        return falha(fmt::format("launchServer nao esta em 127.0.0.1: {}", registro->WS),
                     Tipo::Recusado);
      }
      logf("Chromium local no ar: pid={} playwright={} endpoint={}", registro->PID,
           registro->PlaywrightVersao, endpointParaLog(registro->WS));
      return std::move(*registro);
    }
    if (relogio.agora() >= prazo) {
      proc->matar();
      return falha(fmt::format("runtime nao subiu em {}", textoDoLimite(opcoes.limiteAnuncio)),
                   Tipo::Temporario);
    }
    relogio.dormirAte(entrega->chegou.get_token(), prazo);
  }
}

}  // namespace zelto::browser
