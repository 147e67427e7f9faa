#pragma once
// The reference backend: the HTTP routes of pairing, device challenges, renewal, revocation, the
// mirror and the release channel, with canned failures for tests. Its own threads serve the
// requests; the other methods may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "base/erro.h"
#include "referencia/referencia.h"

namespace zelto::referencia {

struct Contexto;

class Backend {
 public:
  explicit Backend(Contexto& ctx);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Binds and starts serving; returns the port.
  [[nodiscard]] Resultado<std::uint16_t> iniciar(const std::string& host, std::uint16_t porta);
  void parar();
  void falharRota(FalhaRota f);
  void limparFalhas();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::referencia
