// Frames from the gateway, fed to a session's dispatcher: the whole input as one frame, then each
// of its lines as one more. Every reply the dispatcher writes must be a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "canal/despacho.h"
#include <nlohmann/json.hpp>

#include "base/cripto.h"
#include "base/log.h"

namespace {

using zelto::canal::Despachante;
using zelto::canal::RespostaPedido;
using zelto::canal::ServicosCanal;
using zelto::canal::SessaoCanal;

struct Ambiente {
  Ambiente() : chave(*zelto::cripto::ChaveEc::gerar()) {
    ::setenv("ZELTO_VIDUDO_COFRE", "arquivo", 1);
    zelto::capturarLogParaTeste([](std::string_view) {});
    servicos.estaPausado = [this] {
      return std::pair{pausado, std::chrono::system_clock::from_time_t(1765803600)};
    };
    servicos.registrarJob = [this](const std::string& r) {
      if (vistos.size() > 1000) vistos.clear();
      return vistos.insert(r).second;
    };
    servicos.waTratar = [](std::string_view m, std::string_view c, const nlohmann::json* corpo) {
      return RespostaPedido{200, nlohmann::json{{"m", m}, {"c", c}, {"corpo", corpo != nullptr}}};
    };
    servicos.wordTratar = [](std::string_view op, const nlohmann::json*) {
      return RespostaPedido{404, nlohmann::json{{"op", op}}};
    };
    servicos.wordResultado = [](const nlohmann::json& m) { (void)m.size(); };
    servicos.abrirCano = [](const std::string&, const std::string& nonce,
                            zelto::canal::AvisarFalhaCano avisar) {
      if (nonce.size() % 2 == 1) avisar(nonce, "tunel recusado pelo gateway (HTTP 0): x");
    };
  }

  Despachante novo() {
    SessaoCanal s;
    s.gatewayUrl = "ws://127.0.0.1:1";
    s.officeKey = "esc-1";
    s.opOffice = "esc-2";
    s.chave = &chave;
    s.enviar = [](std::string_view texto) -> zelto::Resultado<> {
      const auto j = nlohmann::json::parse(texto, nullptr, false);
      if (j.is_discarded() || !j.is_object()) std::abort();
      return {};
    };
    s.iniciarSaude = [] {};
    s.emTarefa = [](std::function<void()> f) { f(); };
    return Despachante(servicos, std::move(s));
  }

  zelto::cripto::ChaveEc chave;
  ServicosCanal servicos;
  std::set<std::string> vistos;
  bool pausado = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  static Ambiente a;
  const std::string_view entrada(reinterpret_cast<const char*>(dados), n);
  a.pausado = n % 3 == 0;
  Despachante d = a.novo();
  (void)d.tratarQuadro(entrada);
  std::size_t inicio = 0;
  while (inicio < entrada.size()) {
    std::size_t fim = entrada.find('\n', inicio);
    if (fim == std::string_view::npos) fim = entrada.size();
    (void)d.tratarQuadro(entrada.substr(inicio, fim - inicio));
    inicio = fim + 1;
  }
  return 0;
}
