#pragma once
// The configuration directory, the `Config` record and its file config.json, the capabilities map
// that describes this machine, and the log file. Functions: any thread. `ConfigCompartilhada`:
// one record shared by every task of serve mode; any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/erro.h"
#include "base/variaveis.h"

namespace zelto::identidade {

struct Config {
  std::string DeviceID;
  std::string OfficeKey;
  std::string Role;
  std::string CertPEM;
  std::string CAPEM;
  std::string CertNotAfter;
  std::string CertFingerprint;
  std::string BackendURL;
  std::string GatewayURL;
  std::string PainelURL;
  std::string RuntimeDir;
  std::int64_t RenovarAntesDias = 0;

  bool operator==(const Config&) const = default;
};

// Where this process keeps its files: resolved once, at the start, and handed down from there.
struct Raizes {
  std::filesystem::path dirConfig;  // the configuration directory
  std::filesystem::path log;        // the log file
  std::filesystem::path config() const;
};

// dirConfig: $HOME/.zelto-agente, the relative ".zelto-agente" when `home` is null or empty.
// log: `logEnv` when set and non-empty, else vidudo.log in dirConfig. Reads nothing else.
Raizes resolverRaizes(const char* home, const char* logEnv);
// resolverRaizes over HOME and ZELTO_VIDUDO_LOG as `variaveis` holds them.
Raizes raizesDoAmbiente(const Variaveis& variaveis);

// config.json in `dirConfig`.
std::filesystem::path caminhoConfig(const std::filesystem::path& dirConfig);

// Every member on its own line, two blanks of indentation, record order, no final line break.
std::string codificarConfig(const Config& c);
// Missing members stay empty or zero, unknown ones are ignored; a member of the wrong type or a
// document that is not an object is Invalido.
Resultado<Config> decodificarConfig(std::string_view bytes);

// Errors of reading and decoding are returned unchanged.
[[nodiscard]] Resultado<Config> carregarConfig(const std::filesystem::path& dirConfig);
// Creates the directory (0700) and replaces config.json (0600) whole.
[[nodiscard]] Resultado<> gravarConfig(const std::filesystem::path& dirConfig, const Config& c);

// The machine as the gateway and the backend see it. `versaoPlaywright`: the running browser
// runtime's Playwright version, nullopt without a runtime; `nomeCofre`: nomeDoCofre of the vault
// in use.
nlohmann::ordered_json capacidades(const std::optional<std::string>& versaoPlaywright,
                                   std::string_view estadoWhatsapp, std::string_view nomeCofre);

// Prepares the log file raizes.log (directory 0700, rotation of a file over 8 MiB to ".anterior",
// append 0600) and sends every further log line to it and to standard error. Failures are logged
// and leave the log on standard error.
void abrirLogEmArquivo(const Raizes& raizes);
inline constexpr std::uintmax_t kLimiteRotacaoLog = 8388608;

class ConfigCompartilhada {
 public:
  explicit ConfigCompartilhada(Config inicial);
  ConfigCompartilhada(const ConfigCompartilhada&) = delete;
  ConfigCompartilhada& operator=(const ConfigCompartilhada&) = delete;

  // A snapshot: never changes under the reader; a renewal installs a new record.
  std::shared_ptr<const Config> atual() const;
  void trocarCertificado(std::string certPem, std::string caPem, std::string certNotAfter,
                         std::string certFingerprint);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Config> atual_;  // protegido por mu_
};

}  // namespace zelto::identidade
