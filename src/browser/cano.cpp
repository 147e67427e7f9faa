// A tunnel is two connections, two pump threads and a once-guarded close. The connections belong
// to the pumps while they run; the last pump to end releases them, so a closed tunnel holds no
// socket or I/O thread while it waits to be joined.

#include "browser/cano.h"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "rede/websocket.h"

namespace zelto::browser {

namespace {

constexpr const char* kRotuloServidor = "servidor";  // pump reading the gateway
constexpr const char* kRotuloChromium = "chromium";  // pump reading the local browser server

}  // namespace

std::string enderecoDoCano(std::string_view gatewayUrl, std::string_view nonce) {
  while (!gatewayUrl.empty() && gatewayUrl.back() == '/') gatewayUrl.remove_suffix(1);
  return fmt::format("{}/vidudo/tunnel?nonce={}", gatewayUrl, nonce);
}

std::string_view inicioDoNonce(std::string_view nonce) { return nonce.substr(0, 8); }

struct Canos::Cano {
  Cano(std::atomic<std::int64_t>& c, std::string n, std::unique_ptr<rede::ConexaoWs> g,
       std::unique_ptr<rede::ConexaoWs> l)
      : contador(c), nonce(std::move(n)), gateway(std::move(g)), local(std::move(l)) {}

  // The close operation: runs once, whichever pump gets there first. No close frame is sent;
  // dropping both connections makes the other pump's read or write fail at once.
  void fechar(std::string_view motivo) {
    if (fechado.exchange(true)) return;
    contador.fetch_sub(1);
    logf("cano fechado nonce={}\u2026 ({})", inicioDoNonce(nonce), motivo);
    gatewayBomba->fechar();
    localBomba->fechar();
  }

  void bombear(rede::ConexaoWs& de, rede::ConexaoWs& para, std::string_view rotulo) {
    for (;;) {
      auto m = de.ler();
      if (!m) {
        fechar(rotulo);
        break;
      }
      if (auto w = para.escrever(m->dados, m->binaria); !w) {
        fechar(fmt::format("{} (escrita)", rotulo));
        break;
      }
    }
    terminarBomba();
  }

  void terminarBomba() {
    std::unique_ptr<rede::ConexaoWs> g, l;
    {
      std::lock_guard lk(mu);
      if (--bombasVivas == 0) {
        g = std::move(gateway);
        l = std::move(local);
      }
    }
    // Destroyed outside the lock: each joins its connection's I/O thread.
  }

  bool encerrado() {
    std::lock_guard lk(mu);
    return bombasVivas == 0;
  }

  // From outside the pumps: drops both connections if they still exist.
  void derrubar() {
    std::lock_guard lk(mu);
    if (gateway) gateway->fechar();
    if (local) local->fechar();
  }

  std::atomic<std::int64_t>& contador;
  const std::string nonce;
  std::atomic<bool> fechado{false};
  std::mutex mu;
  std::unique_ptr<rede::ConexaoWs> gateway;  // protegido por mu (its lifetime)
  std::unique_ptr<rede::ConexaoWs> local;    // protegido por mu (its lifetime)
  int bombasVivas = 2;                       // protegido por mu
  // The pumps use the connections through these, without the lock: they live until the last
  // pump ends.
  rede::ConexaoWs* const gatewayBomba = gateway.get();
  rede::ConexaoWs* const localBomba = local.get();
  std::jthread servidor;  // last members: joined before the rest is destroyed
  std::jthread chromium;
};

Canos::Canos(OpcoesCanos opcoes) : opcoes_(opcoes) {}

Canos::~Canos() { fecharTodos(); }

std::int64_t Canos::abertos() const { return canosAbertos_.load(); }

void Canos::abrirCano(const std::string& gatewayUrl, const std::string& nonce,
                      const std::optional<Chromium>& chromium, AvisarFalha avisarFalha) {
  auto avisar = [&](std::string motivo) {
    if (avisarFalha) avisarFalha(nonce, std::move(motivo));
  };
  recolherEncerrados();
  if (!chromium) {
    avisar("vidudo sem Chromium (rodando com -sem-browser)");
    return;
  }
  const std::string endereco = enderecoDoCano(gatewayUrl, nonce);

  rede::OpcoesWs op;
  op.limiteHandshake = opcoes_.limiteHandshake;
  auto local = rede::ConexaoWs::discar(chromium->WS, op);
  if (!local) {
    avisar(fmt::format("launchServer local nao respondeu: {}", local.error().erro.mensagem()));
    return;
  }
  auto gateway = rede::ConexaoWs::discar(endereco, op);
  if (!gateway) {
    (*local)->fechar();
    local->reset();
    avisar(fmt::format("tunel recusado pelo gateway (HTTP {}): {}", gateway.error().statusHttp,
                       gateway.error().erro.mensagem()));
    return;
  }

  logf("cano aberto nonce={}\u2026 servidor <-> Chromium local", inicioDoNonce(nonce));
  canosAbertos_.fetch_add(1);

  auto cano = std::make_unique<Cano>(canosAbertos_, nonce, std::move(*gateway), std::move(*local));
  Cano* c = cano.get();
  try {
    c->servidor =
        std::jthread([c] { c->bombear(*c->gatewayBomba, *c->localBomba, kRotuloServidor); });
  } catch (const std::system_error& e) {
    // Nothing runs yet: close here, as a pump would have.
    c->fechar(fmt::format("{}: {}", kRotuloServidor, e.what()));
    return;
  }
  try {
    c->chromium =
        std::jthread([c] { c->bombear(*c->localBomba, *c->gatewayBomba, kRotuloChromium); });
  } catch (const std::system_error& e) {
    c->fechar(fmt::format("{}: {}", kRotuloChromium, e.what()));
    c->terminarBomba();  // for the pump that never started; the other ends on the dropped socket
  }
  std::lock_guard lk(mu_);
  canos_.push_back(std::move(cano));
}

void Canos::recolherEncerrados() {
  std::vector<std::unique_ptr<Cano>> fim;
  {
    std::lock_guard lk(mu_);
    for (auto it = canos_.begin(); it != canos_.end();) {
      if ((*it)->encerrado()) {
        fim.push_back(std::move(*it));
        it = canos_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // fim's destructor joins pumps that have already finished their work.
}

void Canos::fecharTodos() {
  std::vector<std::unique_ptr<Cano>> todos;
  {
    std::lock_guard lk(mu_);
    todos.swap(canos_);
  }
  for (auto& c : todos) c->derrubar();
  // todos's destructor joins every pump.
}

}  // namespace zelto::browser
