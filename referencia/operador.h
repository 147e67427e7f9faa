#pragma once
// The operator interface of the reference service, on loopback only: JSON routes over the public
// calls of Referencia (devices, codes, requests to a device, fault knobs) and a small page that
// lists the devices with their state and health. Its own threads serve the requests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/erro.h"
#include "base/relogio.h"
#include "referencia/referencia.h"

namespace zelto::referencia {

class Operador {
 public:
  explicit Operador(Referencia& r);
  ~Operador();
  Operador(const Operador&) = delete;
  Operador& operator=(const Operador&) = delete;

  [[nodiscard]] Resultado<std::uint16_t> iniciar(std::uint16_t porta);
  void parar();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The operator page for these devices, every inserted text escaped for HTML: figures in human
// units, ages relative to `agora`, and buttons for ping and job note.
std::string paginaOperador(const std::vector<Dispositivo>& ds,
                           InstanteCivil agora = std::chrono::system_clock::now());
// "42 s ago", "2 min ago", "3 h ago", "5 d ago"; "never" for an empty text.
std::string idade(std::string_view rfc3339, InstanteCivil agora);

}  // namespace zelto::referencia
