#include "base/variaveis.h"

#include <unistd.h>

namespace zelto {

Variaveis::Variaveis(const std::vector<std::string>& entradas) {
  for (const auto& e : entradas) {
    const auto igual = e.find('=');
    if (igual == std::string::npos || igual == 0) continue;
    valores_.emplace(e.substr(0, igual), e.substr(igual + 1));
  }
}

Variaveis Variaveis::doProcesso() {
  std::vector<std::string> entradas;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) entradas.emplace_back(*e);
  return Variaveis(entradas);
}

std::optional<std::string> Variaveis::ler(std::string_view nome) const {
  auto it = valores_.find(nome);
  if (it == valores_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string Variaveis::lerOu(std::string_view nome, std::string_view padrao) const {
  auto v = ler(nome);
  return v ? *v : std::string(padrao);
}

void Variaveis::definir(std::string nome, std::string valor) {
  valores_.insert_or_assign(std::move(nome), std::move(valor));
}

std::vector<std::string> Variaveis::entradas() const {
  std::vector<std::string> r;
  r.reserve(valores_.size());
  for (const auto& [k, v] : valores_) r.push_back(k + "=" + v);
  return r;
}

}  // namespace zelto
