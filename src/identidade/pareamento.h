#pragma once
// Pairing: a fresh P-256 key, a signing request sent with the office's code, and on acceptance
// the key in the vault and the issued identity in config.json, in that order. A refused attempt
// leaves nothing behind. One thread at a time (it writes config.json).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "identidade/backend.h"
#include "identidade/cofre.h"

#include "base/erro.h"

namespace zelto::identidade {

// What the backend answers to a pairing request.
struct RespostaPareamento {
  std::int64_t code = 0;  // top level
  std::string deviceId;   // the rest under "result" then "data"
  std::string officeKey;
  std::string role;
  std::string certPem;
  std::string caPem;
  std::string certFingerprint;
  std::string certNotAfter;
};
// Missing members read as empty or 0; Invalido when the text is not JSON or a member has the
// wrong type ("code" must be an integer).
[[nodiscard]] Resultado<RespostaPareamento> decodificarPareamento(std::string_view corpo);

// Surrounding white space removed, letters upper-cased: " ab12cd34 " gives "AB12CD34".
std::string normalizarCodigo(std::string_view codigo);

struct OpcoesPareamento {
  Cofre* cofre = nullptr;                            // required; without it: "sem cofre"
  std::function<void(std::string_view)> imprimir{};  // the report; empty: standard output
  // The whole exchange of the POST, as for every other backend request: a backend that accepts
  // the request and never answers must not hold pairing for good.
  std::chrono::milliseconds limite = std::chrono::seconds(30);
  std::size_t limiteCorpo = kLimiteCorpoBackend;
  std::string raizesPemParaTeste{};  // tests only
};

// `backend` and `gateway` are stored as given; `role` is neither sent nor stored (the backend
// decides it). Errors: a plain http:// or ws:// address off loopback (Recusado, before anything
// else), "gerar par P-256: %w", "criar CSR: %w", "POST /api/agentes/parear: %w",
// "pareamento recusado (HTTP %d): %s" (Recusado, the answer's first 300 bytes), "cofre do SO: %w",
// and key encoding or configuration writing unchanged. Prints four lines on success. Blocks.
// config.json is read and written in `dirConfig`.
[[nodiscard]] Resultado<> parear(rede::ClienteHttp& http, const std::filesystem::path& dirConfig,
                                 const std::string& codigo, const std::string& backend,
                                 const std::string& gateway, const std::string& role,
                                 const OpcoesPareamento& o = {});

}  // namespace zelto::identidade
