#pragma once
// Error values: a text, a kind, and optionally the error it wraps. Nothing is thrown across
// module boundaries; operations return Resultado<T>. Immutable, so copies are cheap and any
// thread may read them.

#include <expected>
#include <memory>
#include <string>

namespace zelto {

enum class Tipo { Outro, NaoEncontrado, Invalido, Recusado, Temporario, Cancelado };

class Erro {
 public:
  explicit Erro(std::string texto, Tipo tipo = Tipo::Outro);

  // "palavras: causa", keeping the cause's kind and the cause itself.
  static Erro envolver(std::string palavras, Erro causa);
  // The same with a kind of its own, for a caller that classifies the failure itself.
  static Erro envolver(std::string palavras, Erro causa, Tipo tipo);

  // The whole chained text, as the system's messages print it.
  const std::string& mensagem() const { return texto_; }
  const Erro* causa() const { return causa_.get(); }
  Tipo tipo() const { return tipo_; }
  // True when this error or any error it wraps is of kind t.
  bool tem(Tipo t) const;

 private:
  std::string texto_;
  Tipo tipo_;
  std::shared_ptr<const Erro> causa_;
};

template <class T = void>
using Resultado = std::expected<T, Erro>;

inline std::unexpected<Erro> falha(std::string texto, Tipo tipo = Tipo::Outro) {
  return std::unexpected<Erro>(Erro(std::move(texto), tipo));
}
inline std::unexpected<Erro> falha(std::string palavras, Erro causa) {
  return std::unexpected<Erro>(Erro::envolver(std::move(palavras), std::move(causa)));
}
inline std::unexpected<Erro> falha(Erro e) { return std::unexpected<Erro>(std::move(e)); }

// An error of the operating system in Go's words: "palavras: no such file or directory".
// ENOENT gives NaoEncontrado; EAGAIN, EINTR and time-outs Temporario.
Erro erroDoSistema(std::string palavras, int numero);
// The system's text for errno `numero`, lower-case first letter as Go prints it.
std::string textoDoErrno(int numero);

}  // namespace zelto
