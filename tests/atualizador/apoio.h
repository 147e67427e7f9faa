/*
 * Supplies the doubles that stand around an installer under test. CanalFalso signs a manifest and
 * serves it with its artefact, FilhosFalsos plays the processes that an installation starts,
 * DiscoVigiado consults a hook before passing calls to the real disk, and UnidadeFalsa listens on
 * a datagram socket. Each channel generates its own key, so a client has to be given the public
 * key of the same channel. The last three guard their records with a mutex and hand out copies or
 * counts, so a test can look at them while other threads work.
 */
#pragma once
// What the self-update tests share: a release channel on a scripted server that signs manifests
// with a key of the test, a captured log, scripted children that confirm, die or hang, and a
// disk layer that records or fails chosen calls. One test thread, except where noted.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "atualizador/atualizador.h"
#include "base/base64.h"
#include "base/cripto.h"
#include "base/log.h"
#include "fakes/log_capturado.h"
#include "fakes/servidor_falso.h"

namespace zelto::atualizador::teste {

using zelto::teste::RespostaRoteirizada;
using zelto::teste::ServidorFalso;

// Every log line, from any thread.
using zelto::teste::LogCapturado;

// ordered_json keeps the keys in the order written here. The returned text is what gets signed, so
// it must be passed on byte for byte.
inline std::string manifestoJson(const std::string& versao, const std::string& arquivo,
                                 const std::string& sha, std::int64_t bytes) {
  nlohmann::ordered_json m = {
      {"canal", "estavel"},
      {"versao", versao},
      {"publicadoEm", "2026-12-15T10:00:00Z"},
      {"notas", "correcoes"},
      {"artefatos", {{"linux-amd64", {{"arquivo", arquivo}, {"sha256", sha}, {"bytes", bytes}}}}}};
  return m.dump();
}

// The signature covers the raw manifest text, not its base64 form; both are encoded afterwards.
// chaveId lies outside the signed bytes and is just a label here. A failed signing throws from
// value().
inline std::string envelopeDe(const std::string& manifesto, const cripto::ChaveEd25519& chave,
                              const std::string& chaveId = "release-teste") {
  nlohmann::ordered_json e = {{"chaveId", chaveId},
                              {"assinatura", codificarBase64(chave.assinar(manifesto).value())},
                              {"manifesto", codificarBase64(manifesto)}};
  return e.dump();
}

// The backend's release routes on a scripted server.
class CanalFalso {
 public:
  CanalFalso() : chave_(cripto::ChaveEd25519::gerar().value()) {}
  std::string chaveTexto() const { return codificarBase64(chave_.publicaBruta().value()); }
  const cripto::ChaveEd25519& chave() const { return chave_; }
  ServidorFalso& servidor() { return srv_; }
  identidade::Config cfg() const {
    identidade::Config c;
    c.DeviceID = "dsp-1";
    // The base ends in a slash and the routes below begin with one, so tests with this
    // configuration also cover how the client joins the two.
    c.BackendURL = srv_.url() + "/";
    return c;
  }
  // Publishes `versao` with `artefato` as its linux-amd64 file; returns the manifest's bytes.
  std::string publicar(const std::string& versao, const std::string& artefato,
                       std::string sha = {}) {
    // An empty `sha` stands for the true digest. Any other value yields a correctly signed
    // manifest whose digest need not match the artefact, while the size stays the real one.
    if (sha.empty()) sha = cripto::shaHex(artefato);
    const std::string m = manifestoJson(versao, "zelto-vidudo-linux-amd64", sha,
                                        static_cast<std::int64_t>(artefato.size()));
    responderManifesto(envelopeDe(m, chave_));
    srv_.responder(fmt::format("/api/agentes/release/artefato/{}/zelto-vidudo-linux-amd64", versao),
                   {.status = 200, .corpo = artefato});
    return m;
  }
  void responderManifesto(std::string corpo, int status = 200) {
    srv_.responder("/api/agentes/release/manifesto", {.status = status, .corpo = std::move(corpo)});
  }
  // Matches by prefix, so one call can count the artefact requests of several versions together.
  int pedidosDe(std::string_view prefixo) const {
    int n = 0;
    for (auto& p : srv_.pedidos()) n += p.alvo.starts_with(prefixo) ? 1 : 0;
    return n;
  }

 private:
  ServidorFalso srv_;
  cripto::ChaveEd25519 chave_;
};

// Scripted new versions. Each start takes the next act of the script.
enum class Ato { Confirma, ConfirmaOutra, Morre, Pendura, NaoInicia };

// Every start is recorded, including one that fails, but a Controle exists only for a child that
// did start. It is shared between this object and the Falso given to the caller, so either side
// can be destroyed first.
class FilhosFalsos {
 public:
  FilhosFalsos(std::filesystem::path dirConfig, std::vector<Ato> roteiro)
      : dir_(std::move(dirConfig)), roteiro_(std::move(roteiro)) {}
  // Releases any thread still blocked in esperar on a child that was left running.
  ~FilhosFalsos() { soltarTodos(); }

  // The returned function keeps a pointer to this object, which must therefore outlive every
  // installer that uses it. `alvo` is the version the children confirm; it is independent of the
  // one being installed.
  IniciarFilho iniciador(const std::string& alvo) {
    return [this, alvo](const std::filesystem::path& exe,
                        const std::vector<std::string>& args) -> Resultado<std::unique_ptr<Filho>> {
      std::lock_guard lk(mu_);
      inicios_.push_back({exe, args});
      // The start was recorded just above, so the first one reads act 0. at() throws when the
      // script is too short, which exposes an attempt the test did not expect.
      const Ato a = roteiro_.at(inicios_.size() - 1);
      if (a == Ato::NaoInicia) return falha("fork/exec: permission denied");
      auto c = std::make_shared<Controle>();
      // The number follows the recorded starts: the first child gets 40001, and a NaoInicia start
      // uses up its number.
      c->pid = 40000 + static_cast<pid_t>(inicios_.size());
      controles_.push_back(c);
      // Morre has ended before the caller receives it, so its first esperar returns 0 at once. The
      // other acts that start a child leave it running until matar or soltarTodos.
      if (a == Ato::Morre) c->encerrar(0);
      // The new version confirms after its welcome, as the real one does.
      if (a == Ato::Confirma) confirmarAtualizacao(dir_, alvo);
      if (a == Ato::ConfirmaOutra) confirmarAtualizacao(dir_, alvo + ".1");
      return std::unique_ptr<Filho>(new Falso(c));
    };
  }
  std::size_t inicios() const {
    std::lock_guard lk(mu_);
    return inicios_.size();
  }
  std::vector<std::string> argumentosDoPrimeiro() const {
    std::lock_guard lk(mu_);
    return inicios_.at(0).second;
  }
  // Counts children that were still running when matar reached them; one that had already ended is
  // not included.
  int mortosPorSinal() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& c : controles_) n += c->morto ? 1 : 0;
    return n;
  }
  void soltarTodos() {
    std::lock_guard lk(mu_);
    for (auto& c : controles_) c->encerrar(0);
  }

 private:
  // The first ending wins: once `fim` is set, neither encerrar nor matar changes the status. The
  // _any variant of the condition variable is needed because it can wait on a stop_token.
  struct Controle {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fim = false;
    bool morto = false;
    int status = 0;
    pid_t pid = 0;
    void encerrar(int s) {
      std::lock_guard lk(mu);
      if (fim) return;
      fim = true;
      status = s;
      cv.notify_all();
    }
  };
  struct Falso final : Filho {
    explicit Falso(std::shared_ptr<Controle> c) : c_(std::move(c)) {}
    // An empty result means that the stop came while the child was still running. If it has
    // already ended, its status is returned even when a stop was requested.
    std::optional<int> esperar(std::stop_token parada) override {
      std::unique_lock lk(c_->mu);
      if (!c_->cv.wait(lk, parada, [&] { return c_->fim; })) return std::nullopt;
      return c_->status;
    }
    void matar() override {
      std::lock_guard lk(c_->mu);
      if (c_->fim) return;
      c_->fim = true;
      c_->morto = true;
      // Follows the shell convention for a process ended by a signal: 128 plus 9 for SIGKILL, so
      // 137.
      c_->status = 128 + 9;
      c_->cv.notify_all();
    }
    pid_t pid() const override { return c_->pid; }
    std::shared_ptr<Controle> c_;
  };

  std::filesystem::path dir_;
  std::vector<Ato> roteiro_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> inicios_;
  std::vector<std::shared_ptr<Controle>> controles_;
};

// The real disk, with a record of every call and a hook that may fail one (or end the process).
class DiscoVigiado final : public Disco {
 public:
  struct Chamada {
    std::string op;
    std::string caminho;
    mode_t modo = 0;
  };
  // Called before each operation with its number (from 1); an error fails that call.
  std::function<std::optional<Erro>(int, const Chamada&)> antes;

  std::vector<Chamada> chamadas() const {
    std::lock_guard lk(mu_);
    return chamadas_;
  }

  // As in the other overrides, an error from the hook returns before the real disk is touched;
  // fechar is the exception.
  Resultado<int> criar(const std::filesystem::path& p, mode_t modo) override {
    if (auto e = passo({"criar", p.string(), modo})) return falha(*e);
    return real().criar(p, modo);
  }
  Resultado<int> abrirLeitura(const std::filesystem::path& p) override {
    if (auto e = passo({"abrirLeitura", p.string()})) return falha(*e);
    return real().abrirLeitura(p);
  }
  Resultado<std::size_t> ler(int fd, char* buf, std::size_t n) override {
    if (auto e = passo({"ler", ""})) return falha(*e);
    return real().ler(fd, buf, n);
  }
  Resultado<> escrever(int fd, std::string_view b) override {
    if (auto e = passo({"escrever", ""})) return falha(*e);
    return real().escrever(fd, b);
  }
  Resultado<> sincronizar(int fd) override {
    if (auto e = passo({"sincronizar", ""})) return falha(*e);
    return real().sincronizar(fd);
  }
  Resultado<> fechar(int fd) override {
    // The descriptor is closed even when the hook fails the call, otherwise each simulated failure
    // would leak one. The hook's error is the one reported.
    if (auto e = passo({"fechar", ""})) {
      (void)real().fechar(fd);
      return falha(*e);
    }
    return real().fechar(fd);
  }
  Resultado<> mudarModo(const std::filesystem::path& p, mode_t modo) override {
    if (auto e = passo({"mudarModo", p.string(), modo})) return falha(*e);
    return real().mudarModo(p, modo);
  }
  Resultado<> renomear(const std::filesystem::path& de,
                       const std::filesystem::path& para) override {
    // Both paths go into one string with the destination last, so a hook can select a rename by
    // the suffix of its target.
    if (auto e = passo({"renomear", de.string() + " -> " + para.string()})) return falha(*e);
    return real().renomear(de, para);
  }
  Resultado<> remover(const std::filesystem::path& p) override {
    if (auto e = passo({"remover", p.string()})) return falha(*e);
    return real().remover(p);
  }
  Resultado<> sincronizarDiretorio(const std::filesystem::path& d) override {
    if (auto e = passo({"sincronizarDiretorio", d.string()})) return falha(*e);
    return real().sincronizarDiretorio(d);
  }
  // The free space reported: `livre` when set, else the real one.
  std::optional<std::uint64_t> livre;
  Resultado<std::uint64_t> espacoLivre(const std::filesystem::path& d) override {
    // The hook comes first, so an injected error wins over a value set in `livre`.
    if (auto e = passo({"espacoLivre", d.string()})) return falha(*e);
    if (livre) return *livre;
    return real().espacoLivre(d);
  }

 private:
  static Disco& real() { return discoReal(); }
  // The call is recorded before the hook runs, so failed calls appear in the list too, and the
  // size after the push gives numbers from 1. The hook runs outside the lock because it may call
  // chamadas(), which takes the same non-recursive mutex.
  std::optional<Erro> passo(Chamada c) {
    int n;
    {
      std::lock_guard lk(mu_);
      chamadas_.push_back(c);
      n = static_cast<int>(chamadas_.size());
    }
    return antes ? antes(n, c) : std::nullopt;
  }
  mutable std::mutex mu_;
  std::vector<Chamada> chamadas_;
};

// A stand-in for a service manager's notification socket (what $NOTIFY_SOCKET names): records
// every datagram, and acknowledges a barrier by closing the descriptor it carries, unless told to
// keep it. Its own reading thread.
class UnidadeFalsa {
 public:
  // `caminho` must fit in sun_path with its terminator and must not exist yet, since bind refuses
  // a name already in use and the constructor then aborts. The socket is bound before the thread
  // starts, so datagrams can be sent as soon as the object exists.
  explicit UnidadeFalsa(std::filesystem::path caminho, bool responder = true)
      : caminho_(std::move(caminho)), responder_(responder) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", caminho_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    leitor_ = std::jthread([this](std::stop_token t) { ler(t); });
  }
  // The reader is joined first because it uses fd_ and adds to guardados_; after that both can be
  // closed without the lock.
  ~UnidadeFalsa() {
    leitor_.request_stop();
    leitor_.join();
    for (int f : guardados_) ::close(f);
    ::close(fd_);
  }
  const std::filesystem::path& caminho() const { return caminho_; }
  std::vector<std::string> mensagens() const {
    std::lock_guard lk(mu_);
    return mensagens_;
  }

 private:
  void ler(std::stop_token t) {
    while (!t.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request goes unnoticed when no datagram arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      // Room for four descriptors per datagram. The alignment is needed because the CMSG macros
      // read headers in place.
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
      iovec v{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &v;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      // Received descriptors are marked close-on-exec so that a process started meanwhile does not
      // inherit a copy and hold the barrier open.
      const ssize_t n = ::recvmsg(fd_, &m, MSG_CMSG_CLOEXEC);
      if (n < 0) continue;
      std::vector<int> fds;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length divided by the size of an int. On 64-bit Linux one descriptor gives
        // (20 - 16) / 4 = 1.
        const std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < k; ++i) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
          fds.push_back(f);
        }
      }
      std::lock_guard lk(mu_);
      // Stored before the descriptors are closed and under the same lock, so a sender released by
      // the barrier finds its message in mensagens().
      mensagens_.emplace_back(buf, static_cast<std::size_t>(n));
      for (int f : fds) {
        if (responder_) {
          ::close(f);
        } else {
          // Kept open until the destructor, so the sender's barrier stays unacknowledged for the
          // life of this object.
          guardados_.push_back(f);
        }
      }
    }
  }

  std::filesystem::path caminho_;
  bool responder_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> mensagens_;  // protegido por mu_
  std::vector<int> guardados_;          // protegido por mu_
  std::jthread leitor_;                 // last: joined before the rest goes
};

}  // namespace zelto::atualizador::teste
