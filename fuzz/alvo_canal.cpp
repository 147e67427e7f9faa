// Frames from the gateway, fed to a session's dispatcher: the whole input as one frame, then each
// of its lines as one more. Every reply the dispatcher writes must be a JSON object, and a frame
// the direct ping path answers must get the very same reply from the full decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "canal/despacho.h"
#include <nlohmann/json.hpp>

#include "base/cripto.h"
#include "base/log.h"

namespace {

using zelto::canal::Despachante;
using zelto::canal::RespostaPedido;
using zelto::canal::ServicosCanal;
using zelto::canal::SessaoCanal;

// The agent's side of the dispatcher, with answers that exercise every reply path.
struct Servicos final : zelto::canal::MaquinaDoCanal, zelto::canal::PedidosDoCanal {
  std::pair<bool, zelto::InstanteCivil> estaPausado() override {
    return std::pair{pausado, std::chrono::system_clock::from_time_t(1765803600)};
  }
  bool registrarJob(const std::string& r) override {
    if (vistos.size() > 1000) vistos.clear();
    return vistos.insert(r).second;
  }
  RespostaPedido waTratar(std::string_view m, std::string_view c,
                          const nlohmann::json* corpo) override {
    return RespostaPedido{200, nlohmann::json{{"m", m}, {"c", c}, {"corpo", corpo != nullptr}}};
  }
  bool atendeWord() override { return true; }
  RespostaPedido wordTratar(std::string_view op, const nlohmann::json*) override {
    return RespostaPedido{404, nlohmann::json{{"op", op}}};
  }
  void wordResultado(const nlohmann::json& m) override { (void)m.size(); }
  void abrirCano(const std::string&, const std::string& nonce,
                 const zelto::canal::AvisarFalhaCano& avisar) override {
    if (nonce.size() % 2 == 1) avisar(nonce, "tunel recusado pelo gateway (HTTP 0): x");
  }

  std::set<std::string> vistos;
  bool pausado = false;
};

struct Ambiente {
  Ambiente() : chave(*zelto::cripto::ChaveEc::gerar()) {
    zelto::capturarLogParaTeste([](std::string_view) {});
    servicos = ServicosCanal{&agente, &agente, &vida};
  }

  Despachante novo() {
    SessaoCanal s;
    s.gatewayUrl = "ws://127.0.0.1:1";
    s.officeKey = "esc-1";
    s.opOffice = "esc-2";
    s.chave = &chave;
    s.enviar = [this](std::string_view texto) -> zelto::Resultado<> {
      const auto j = nlohmann::json::parse(texto, nullptr, false);
      if (j.is_discarded() || !j.is_object()) std::abort();
      enviadas.emplace_back(texto);
      return {};
    };
    s.iniciarSaude = [] {};
    s.emTarefa = [](std::function<void()> f) {
      f();
      return true;
    };
    return Despachante(servicos, std::move(s));
  }

  zelto::cripto::ChaveEc chave;
  Servicos agente;
  zelto::canal::VidaDoCanal vida;
  ServicosCanal servicos;
  std::vector<std::string> enviadas;  // by the frame being handled
};

void tratar(Ambiente& a, Despachante& d, std::string_view quadro) {
  a.enviadas.clear();
  const bool direto = d.tratarPingDireto(quadro);
  std::vector<std::string> peloDireto;
  peloDireto.swap(a.enviadas);
  (void)d.tratarQuadro(quadro);
  if (direto && a.enviadas != peloDireto) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  static Ambiente a;
  const std::string_view entrada(reinterpret_cast<const char*>(dados), n);
  a.agente.pausado = n % 3 == 0;
  Despachante d = a.novo();
  tratar(a, d, entrada);
  std::size_t inicio = 0;
  while (inicio < entrada.size()) {
    std::size_t fim = entrada.find('\n', inicio);
    if (fim == std::string_view::npos) fim = entrada.size();
    tratar(a, d, entrada.substr(inicio, fim - inicio));
    inicio = fim + 1;
  }
  return 0;
}
