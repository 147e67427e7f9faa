#pragma once
// Uninstall: revoke the device at the backend (unless told to keep the registration), then clean
// the machine whatever the revocation did (the key out of the vault, the configuration directory
// gone), and print a report. One thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "identidade/backend.h"
#include "identidade/cofre.h"
#include "identidade/config.h"

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::identidade {

// The report, printed as JSON in this member order.
struct ResultadoDesinstalacao {
  std::string DeviceID;       // "deviceId"
  bool Revogado = false;      // "revogadoNoCadastro"
  std::string MotivoFalha;    // "motivoFalha", left out when empty
  bool ChaveApagada = false;  // "chaveApagadaDoCofre"
  bool ConfigFora = false;    // "configRemovida"
};
// One member per line, two blanks of indentation, no final line break.
std::string codificarRelatorio(const ResultadoDesinstalacao& r);

struct OpcoesDesinstalar {
  Cofre* cofre = nullptr;                            // required; without it: "sem cofre"
  std::function<void(std::string_view)> imprimir{};  // report and warnings; empty: stdout
  OpcoesBackend backend{};
  Relogio* relogio = nullptr;  // the report's time; null: the real clock
};

// The revocation: device challenge, then POST .../baixa with motivo "desinstalacao na maquina".
// Errors: "ler chave do cofre: %w", "pedir desafio: %w", "desafio recusado (HTTP %d): %s",
// "desafio ilegivel: %s", signing errors, "pedir baixa: %w", "baixa recusada (HTTP %d): %s"
// (first 300 bytes). Blocks.
[[nodiscard]] Resultado<> revogarNoCadastro(rede::ClienteHttp& http, const Config& cfg,
                                            Cofre& cofre, const OpcoesBackend& o = {});

// The whole mode. Errors: "sem config em %s: esta maquina nao tem agente pareado" (nothing done,
// nothing printed); "dispositivo NAO revogado no cadastro: %s" after the machine was cleaned and
// the report printed. Blocks.
// Nothing outside `dirConfig` is removed but the key in the vault.
[[nodiscard]] Resultado<> desinstalar(rede::ClienteHttp& http,
                                      const std::filesystem::path& dirConfig, bool manterCadastro,
                                      const OpcoesDesinstalar& o = {});

}  // namespace zelto::identidade
