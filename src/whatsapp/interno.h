#pragma once
// Small helpers the instance's handlers share; not part of the folder's interface.

#include <string>

#include <nlohmann/json.hpp>

#include "whatsapp/whatsapp.h"

namespace zelto::whatsapp::interno {

// Every error answer of the instance: {"message": texto}.
inline RespostaWa mensagem(int status, std::string texto) {
  return {status, nlohmann::json{{"message", std::move(texto)}}};
}

// A text member of an object; any other type, or no object at all, reads as empty.
inline std::string membroTexto(const nlohmann::json* obj, const char* chave) {
  if (obj == nullptr || !obj->is_object()) return {};
  auto it = obj->find(chave);
  if (it == obj->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace zelto::whatsapp::interno
