// "wa.req" paths and bodies come from the gateway.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/log.h"
#include "base/variaveis.h"
#include "rede/http.h"
#include "whatsapp/whatsapp.h"

// Splits the input at its first newline: the bytes before it are the path, the rest is the JSON
// body of one POST.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  static bool iniciado = [] {
    zelto::capturarLogParaTeste([](std::string_view) {});
    return true;
  }();
  (void)iniciado;
  static zelto::rede::ClienteHttp http{zelto::Variaveis{}};
  // Static, so its state lives on between inputs and a result may depend on those that ran before.
  static zelto::whatsapp::EstadoWhatsapp wa(
      std::filesystem::temp_directory_path() / "zelto-fuzz-wa", http);
  std::string_view s(reinterpret_cast<const char*>(dados), n);
  const auto corte = s.find('\n');
  const std::string_view caminho = s.substr(0, corte);
  // Without a newline the body is empty text, which does not parse, so tratar gets a null body.
  nlohmann::json corpo = nlohmann::json::parse(
      corte == std::string_view::npos ? std::string_view() : s.substr(corte + 1), nullptr, false);
  auto r = wa.tratar("POST", caminho, corpo.is_discarded() ? nullptr : &corpo);
  (void)r.corpo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)zelto::whatsapp::valorDaQuery(caminho, "number");
  return 0;
}
