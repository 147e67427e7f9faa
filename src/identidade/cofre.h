#pragma once
// The device key vault: the desktop's Secret Service reached through `secret-tool` (run directly,
// never through a shell), a declared 0600 file fallback, or none. The mode is measured once per
// vault, on first use; concurrent first callers all see that one measurement. Any thread.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace zelto::identidade {

enum class ModoCofre { SecretService, Arquivo, Nenhum };

std::string_view nomeDoCofre(ModoCofre modo);

// True when a `secret-tool` on PATH reaches a Secret Service (a lookup that merely finds nothing
// counts as reaching it).
bool secretToolDisponivel();

// The file fallback's path: "chave-" + deviceId + ".pem" in the configuration directory.
std::filesystem::path caminhoChaveArquivo(std::string_view deviceId);

class Cofre {
 public:
  Cofre() = default;
  Cofre(const Cofre&) = delete;
  Cofre& operator=(const Cofre&) = delete;

  ModoCofre emUso();
  [[nodiscard]] Resultado<> guardarChave(std::string_view deviceId, std::string_view chavePem);
  [[nodiscard]] Resultado<std::string> lerChave(std::string_view deviceId);
  [[nodiscard]] Resultado<> apagarChave(std::string_view deviceId);

 private:
  std::once_flag medido_;
  ModoCofre modo_ = ModoCofre::Nenhum;  // written once under medido_
};

// The process's vault, used by the functions below.
Cofre& cofrePadrao();

ModoCofre cofreEmUso();
[[nodiscard]] Resultado<> guardarChave(std::string_view deviceId, std::string_view chavePem);
[[nodiscard]] Resultado<std::string> lerChave(std::string_view deviceId);
[[nodiscard]] Resultado<> apagarChave(std::string_view deviceId);

}  // namespace zelto::identidade
