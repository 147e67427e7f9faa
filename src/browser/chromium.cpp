#include "browser/chromium.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/log.h"
#include "browser/anuncio.h"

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
// launcher; it can always deliver and go on, even after the launcher stopped waiting.
struct Entrega {
  std::mutex mu;
  std::optional<Anuncio> anuncio;  // protegido por mu
  std::optional<Erro> erro;        // protegido por mu
  std::stop_source chegou;         // requested once a slot is filled
};

void entregar(Entrega& e, std::optional<Anuncio> anuncio, std::optional<Erro> erro) {
  {
    std::lock_guard lk(e.mu);
    e.anuncio = std::move(anuncio);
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

// One read of the runtime's output that a stop interrupts: the bytes read, 0 at the end of the
// output, -1 on a read error (errno) or when stopped (errno 0).
ssize_t lerOuParar(int fd, int acordar, char* buf, std::size_t n, const std::stop_token& parada) {
  for (;;) {
    if (parada.stop_requested()) {
      errno = 0;
      return -1;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {acordar, POLLIN, 0}};
    if (::poll(fds, acordar >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return -1;
    if (fds[0].revents == 0) continue;
    const ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Reads the child's output up to the first line feed, then drains the rest (see Escoadouro)
// until the output ends or the reader is stopped.
void lerSaidaDoRuntime(int fd, int acordar, Entrega& entrega, const std::stop_token& parada) {
  std::string linha;
  std::string_view sobra;
  std::optional<Erro> falhaDeLeitura;
  char buf[4096];
  for (;;) {
    const ssize_t n = lerOuParar(fd, acordar, buf, sizeof buf, parada);
    if (n < 0) {
      if (errno == 0) return;  // stopped: nobody waits any more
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
    entregar(entrega, std::nullopt,
             Erro::envolver("runtime nao anunciou o endpoint", *falhaDeLeitura));
    return;
  }
  auto anuncio = lerAnuncio(linha);
  if (!anuncio) {
    entregar(entrega, std::nullopt, anuncio.error());
    return;
  }
  entregar(entrega, std::move(*anuncio), std::nullopt);
  // Nobody else reads this pipe: left full, it would freeze the browser server at its next write.
  Escoadouro escoadouro;
  escoadouro.receber(sobra);
  for (;;) {
    const ssize_t n = lerOuParar(fd, acordar, buf, sizeof buf, parada);
    if (n <= 0) break;
    escoadouro.receber(std::string_view(buf, static_cast<size_t>(n)));
  }
  escoadouro.terminar();
}

// The runtime's process and the thread that reads its output. The thread is stopped and joined
// before the process is killed (members go in reverse order), so it never outlives the pipe; a
// browser that inherited the pipe and keeps it open cannot hold it either.
struct Runtime {
  explicit Runtime(Processo p) : proc(std::move(p)) {
    leitor = std::jthread([this](std::stop_token parada) {
      std::stop_callback aviso(parada, [this] {
        const std::uint64_t um = 1;
        ssize_t r = ::write(acordar, &um, sizeof um);
        (void)r;
      });
      lerSaidaDoRuntime(proc.saida(), acordar, *entrega, parada);
    });
  }
  ~Runtime() {
    leitor.request_stop();
    if (leitor.joinable()) leitor.join();
    if (acordar >= 0) ::close(acordar);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Processo proc;
  std::shared_ptr<Entrega> entrega = std::make_shared<Entrega>();
  int acordar = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::jthread leitor;  // last
};

// The agent's own environment with the runtime's browsers folder as PLAYWRIGHT_BROWSERS_PATH,
// last. An inherited value is dropped rather than shadowed: with duplicate entries, getenv in
// the child would see the first one.
std::vector<std::string> ambienteDoFilho(const fs::path& runtimeDir, const Variaveis& variaveis) {
  const std::string prefixo = fmt::format("{}=", kVariavelNavegadores);
  std::vector<std::string> amb;
  for (auto& entrada : variaveis.entradas()) {
    if (entrada.starts_with(prefixo)) continue;
    amb.push_back(std::move(entrada));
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
  removerRestosDoRuntime(dirTemporario, pid);
}

void parar(const std::optional<Chromium>& chromium, Duracao graca) {
  if (chromium) chromium->parar(graca);
}

fs::path dirTemporarioDoRuntime(const Variaveis& variaveis) {
  // Node's os.tmpdir(): TMPDIR, else /tmp; the child gets the launcher's environment.
  return fs::path(variaveis.lerOu("TMPDIR", "/tmp"));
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

fs::path dirRuntime(std::string_view flagDir, const Variaveis& variaveis) {
  return dirRuntime(flagDir, variaveis, executavelProprio());
}

fs::path dirRuntime(std::string_view flagDir, const Variaveis& variaveis,
                    const std::optional<fs::path>& executavel) {
  if (!flagDir.empty()) return fs::path(flagDir);
  if (auto v = variaveis.ler(kVariavelRuntime)) return fs::path(*v);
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

Resultado<Chromium> subirChromium(const fs::path& runtimeDirDado, const Lancador& lancador,
                                  const OpcoesChromium& opcoes) {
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
  op.ambiente = ambienteDoFilho(runtimeDir, lancador.variaveis());
  const int log = arquivoDeLog();
  op.erroPara = log >= 0 ? log : STDERR_FILENO;
  auto iniciado = lancador.iniciar(op);
  if (!iniciado) return falha("subir runtime", iniciado.error());
  auto runtime = std::make_shared<Runtime>(std::move(*iniciado));
  // The record shares the runtime; its process is what the record's users see.
  std::shared_ptr<Processo> proc(runtime, &runtime->proc);
  Entrega& entrega = *runtime->entrega;

  const Instante prazo = relogio.agora() + opcoes.limiteAnuncio;
  for (;;) {
    std::optional<Anuncio> anuncio;
    std::optional<Erro> erro;
    {
      std::lock_guard lk(entrega.mu);
      anuncio = entrega.anuncio;
      erro = entrega.erro;
    }
    if (erro) {
      proc->matar();
      return falha(std::move(*erro));
    }
    if (anuncio) {
      if (!anuncio->ws.starts_with("ws://127.0.0.1:")) {
        proc->matar();
        return falha(fmt::format("launchServer nao esta em 127.0.0.1: {}", anuncio->ws),
                     Tipo::Recusado);
      }
      logf("Chromium local no ar: pid={} playwright={} endpoint={}", anuncio->pid,
           anuncio->PlaywrightVersao, endpointParaLog(anuncio->ws));
      return Chromium{.cmd = std::move(proc),
                      .WS = std::move(anuncio->ws),
                      .PID = anuncio->pid,
                      .PlaywrightVersao = std::move(anuncio->PlaywrightVersao),
                      .dirTemporario = dirTemporarioDoRuntime(lancador.variaveis())};
    }
    if (relogio.agora() >= prazo) {
      proc->matar();
      return falha(fmt::format("runtime nao subiu em {}", textoDoLimite(opcoes.limiteAnuncio)),
                   Tipo::Temporario);
    }
    relogio.dormirAte(entrega.chegou.get_token(), prazo);
  }
}

}  // namespace zelto::browser
