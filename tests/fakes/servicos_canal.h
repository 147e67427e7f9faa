/*
 * Lets a test stand in for the services a channel needs by filling in just the std::function slots
 * it cares about. A test assigns lambdas to fn and hands the result of interfaces() to the code
 * under test, whose calls through the three base interfaces then arrive at those lambdas. Each
 * override that uses a slot tests it first, so an empty one never throws std::bad_function_call:
 * the call goes to the base version or, in several void methods, does nothing. The slots are read
 * without a lock, so assign them before another thread can call in.
 */
#pragma once
// The channel's three interfaces in one test double: each method calls the function a test set,
// or falls back to the interface's default.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "canal/canal.h"

namespace zelto::teste {

using canal::AvisarFalhaCano;
using canal::FigurasSaude;
using canal::MaquinaDoCanal;
using canal::PedidosDoCanal;
using canal::RespostaPedido;
using canal::ServicosCanal;
using canal::VidaDoCanal;

class ServicosDeTeste final : public MaquinaDoCanal, public PedidosDoCanal, public VidaDoCanal {
 public:
  struct Funcoes {
    std::function<FigurasSaude()> coletarSaude;
    std::function<std::pair<bool, InstanteCivil>()> estaPausado;
    std::function<bool(const std::string&)> registrarJob;
    std::function<void(const std::string&)> marcarJob;
    std::function<void(bool)> marcarGateway;
    std::function<std::optional<std::string>()> versaoPlaywright;
    std::function<std::string()> waEstadoTexto;
    std::function<RespostaPedido(std::string_view, std::string_view, const nlohmann::json*)>
        waTratar;
    std::function<RespostaPedido(std::string_view, const nlohmann::json*)> wordTratar;
    std::function<void(const nlohmann::json&)> wordResultado;
    std::function<void(const std::string&, const std::string&, AvisarFalhaCano)> abrirCano;
    std::function<Resultado<std::string>(std::string_view)> lerChave;
    std::function<void(std::string_view)> confirmarAtualizacao;
    std::function<void()> pararChromium;
    std::function<void()> vigiarSinais;
  };
  Funcoes fn;

  // The same object is given three times, converted to each base in turn, so this double must
  // outlive whoever holds the result.
  ServicosCanal interfaces() { return {this, this, this}; }

  FigurasSaude coletarSaude() override {
    return fn.coletarSaude ? fn.coletarSaude() : MaquinaDoCanal::coletarSaude();
  }
  std::pair<bool, InstanteCivil> estaPausado() override {
    return fn.estaPausado ? fn.estaPausado() : MaquinaDoCanal::estaPausado();
  }
  bool registrarJob(const std::string& r) override {
    return fn.registrarJob ? fn.registrarJob(r) : MaquinaDoCanal::registrarJob(r);
  }
  // An empty slot makes this a no-op; the base version is not called. The other void overrides
  // behave the same, except abrirCano.
  void marcarJob(const std::string& r) override {
    if (fn.marcarJob) fn.marcarJob(r);
  }
  void marcarGateway(bool b) override {
    if (fn.marcarGateway) fn.marcarGateway(b);
  }
  std::optional<std::string> versaoPlaywright() override {
    return fn.versaoPlaywright ? fn.versaoPlaywright() : MaquinaDoCanal::versaoPlaywright();
  }
  std::string waEstadoTexto() override {
    return fn.waEstadoTexto ? fn.waEstadoTexto() : MaquinaDoCanal::waEstadoTexto();
  }
  RespostaPedido waTratar(std::string_view m, std::string_view c,
                          const nlohmann::json* corpo) override {
    return fn.waTratar ? fn.waTratar(m, c, corpo) : PedidosDoCanal::waTratar(m, c, corpo);
  }
  // True exactly when wordTratar is set, so assigning that one slot both enables the Word path and
  // answers it. Setting wordResultado alone leaves this false.
  bool atendeWord() override { return static_cast<bool>(fn.wordTratar); }
  RespostaPedido wordTratar(std::string_view op, const nlohmann::json* dados) override {
    return fn.wordTratar ? fn.wordTratar(op, dados) : PedidosDoCanal::wordTratar(op, dados);
  }
  void wordResultado(const nlohmann::json& m) override {
    if (fn.wordResultado) fn.wordResultado(m);
  }
  void abrirCano(const std::string& url, const std::string& nonce,
                 const AvisarFalhaCano& avisar) override {
    // Unlike the other void overrides, an empty slot still runs the base version, and the failure
    // callback is passed along to it.
    if (fn.abrirCano) {
      fn.abrirCano(url, nonce, avisar);
    } else {
      PedidosDoCanal::abrirCano(url, nonce, avisar);
    }
  }
  Resultado<std::string> lerChave(std::string_view d) override {
    return fn.lerChave ? fn.lerChave(d) : VidaDoCanal::lerChave(d);
  }
  void confirmarAtualizacao(std::string_view v) override {
    if (fn.confirmarAtualizacao) fn.confirmarAtualizacao(v);
  }
  void pararChromium() override {
    if (fn.pararChromium) fn.pararChromium();
  }
  void vigiarSinais() override {
    if (fn.vigiarSinais) fn.vigiarSinais();
  }
};

}  // namespace zelto::teste
