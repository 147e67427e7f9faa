/*
 * Builds error values and maps errno numbers to kinds. Each wrap joins the texts at once, so the
 * full message is ready without a walk, while the cause stays linked for tem to search by kind.
 */
#include "base/erro.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zelto {

Erro::Erro(std::string texto, Tipo tipo) : texto_(std::move(texto)), tipo_(tipo) {}

Erro Erro::envolver(std::string palavras, Erro causa) {
  Erro e(std::move(palavras), causa.tipo_);
  // The cause's text and kind must be copied before the move below empties it.
  e.texto_ += ": ";
  e.texto_ += causa.texto_;
  e.causa_ = std::make_shared<const Erro>(std::move(causa));
  return e;
}

Erro Erro::envolver(std::string palavras, Erro causa, Tipo tipo) {
  Erro e = envolver(std::move(palavras), std::move(causa));
  e.tipo_ = tipo;
  return e;
}

bool Erro::tem(Tipo t) const {
  for (const Erro* e = this; e != nullptr; e = e->causa()) {
    if (e->tipo_ == t) return true;
  }
  return false;
}

std::string textoDoErrno(int numero) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  std::string t = strerror_r(numero, buf, sizeof buf);
  // Only a capital followed by a small letter is lowered, so a leading acronym keeps its case.
  if (!t.empty() && t.size() > 1 && std::isupper(static_cast<unsigned char>(t[0])) &&
      std::islower(static_cast<unsigned char>(t[1]))) {
    t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  }
  return t;
}

Erro erroDoSistema(std::string palavras, int numero) {
  Tipo tipo = Tipo::Outro;
  if (numero == ENOENT) tipo = Tipo::NaoEncontrado;
  if (numero == EAGAIN || numero == EINTR || numero == ETIMEDOUT) tipo = Tipo::Temporario;
  if (numero == EACCES || numero == EPERM) tipo = Tipo::Recusado;
  return Erro::envolver(std::move(palavras), Erro(textoDoErrno(numero), tipo));
}

}  // namespace zelto
