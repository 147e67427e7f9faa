#pragma once
// The one way a record maps to and from a JSON object: its members listed once, in a table of
// key and member pointer, in the order they are written. Writing puts every member, in that
// order; reading takes a missing or null member as the record's default and refuses a member of
// another type, naming it so that each caller words its own error. Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace zelto {

template <class R>
struct CampoJson {
  std::string_view chave;
  // Texts and booleans are read as such; std::int64_t and std::uint64_t take only whole numbers
  // that fit; double takes any number.
  std::variant<std::string R::*, std::int64_t R::*, std::uint64_t R::*, double R::*, bool R::*>
      membro;
};

// A member that could not be read: its key and what it should have been ("texto", "inteiro",
// "numero", "booleano").
struct MembroIlegivel {
  std::string_view chave;
  std::string_view esperado;
};

template <class R, std::size_t N>
nlohmann::ordered_json codificarRegistro(const R& r, const std::array<CampoJson<R>, N>& campos) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& c : campos) {
    std::visit([&](auto membro) { j[std::string(c.chave)] = r.*membro; }, c.membro);
  }
  return j;
}

namespace detalhe {

// Reads one value into `destino`; false when its type is not the member's.
inline bool lerValor(const nlohmann::json& v, std::string& destino) {
  if (!v.is_string()) return false;
  destino = v.get_ref<const std::string&>();
  return true;
}
inline bool lerValor(const nlohmann::json& v, bool& destino) {
  if (!v.is_boolean()) return false;
  destino = v.get<bool>();
  return true;
}
inline bool lerValor(const nlohmann::json& v, double& destino) {
  if (!v.is_number()) return false;
  destino = v.get<double>();
  return true;
}
inline bool lerValor(const nlohmann::json& v, std::int64_t& destino) {
  if (v.is_number_unsigned()) {
    // Read as signed, a figure above 2^63 would look negative.
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    destino = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  destino = v.get<std::int64_t>();
  return true;
}
inline bool lerValor(const nlohmann::json& v, std::uint64_t& destino) {
  if (!v.is_number_unsigned()) return false;  // negative whole numbers are stored signed
  destino = v.get<std::uint64_t>();
  return true;
}

template <class T>
constexpr std::string_view nomeDoTipo() {
  if constexpr (std::is_same_v<T, std::string>) return "texto";
  if constexpr (std::is_same_v<T, bool>) return "booleano";
  if constexpr (std::is_same_v<T, double>) return "numero";
  return "inteiro";
}

}  // namespace detalhe

// `j` must be an object (the caller words the error for anything else).
template <class R, std::size_t N>
std::expected<R, MembroIlegivel> decodificarRegistro(const nlohmann::json& j,
                                                     const std::array<CampoJson<R>, N>& campos,
                                                     R r = {}) {
  for (const auto& c : campos) {
    const auto it = j.find(std::string(c.chave));
    if (it == j.end() || it->is_null()) continue;
    std::optional<MembroIlegivel> ruim;
    std::visit(
        [&]<class T>(T R::*membro) {
          if (!detalhe::lerValor(*it, r.*membro)) {
            ruim = MembroIlegivel{c.chave, detalhe::nomeDoTipo<T>()};
          }
        },
        c.membro);
    if (ruim) return std::unexpected(*ruim);
  }
  return r;
}

}  // namespace zelto
