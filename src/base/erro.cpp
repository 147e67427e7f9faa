#include "base/erro.h"

namespace zelto {

Erro::Erro(std::string texto, Tipo tipo) : texto_(std::move(texto)), tipo_(tipo) {}

Erro Erro::envolver(std::string palavras, Erro causa) {
  Erro e(std::move(palavras), causa.tipo_);
  e.texto_ += ": ";
  e.texto_ += causa.texto_;
  e.causa_ = std::make_shared<const Erro>(std::move(causa));
  return e;
}

bool Erro::tem(Tipo t) const {
  for (const Erro* e = this; e != nullptr; e = e->causa()) {
    if (e->tipo_ == t) return true;
  }
  return false;
}

}  // namespace zelto
