#pragma once
// The device key vault, an interface handed to whoever needs the key. Implementations: the
// desktop's Secret Service reached through `secret-tool` (run directly, never through a shell,
// always with a time limit), a declared 0600 file fallback, none at all, and CofreMedido, which
// picks one of those once, on first use, the way the machine allows. Any thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "base/variaveis.h"

namespace zelto {
class Lancador;
}

namespace zelto::identidade {

enum class ModoCofre { SecretService, Arquivo, Nenhum };

std::string_view nomeDoCofre(ModoCofre modo);

class Cofre {
 public:
  virtual ~Cofre() = default;
  virtual ModoCofre emUso() = 0;
  [[nodiscard]] virtual Resultado<> guardarChave(std::string_view deviceId,
                                                 std::string_view chavePem) = 0;
  // Temporario when the keyring is locked or does not answer in time: the key may be there and
  // a later read may succeed. Any other failure means there is no key to be had.
  [[nodiscard]] virtual Resultado<std::string> lerChave(std::string_view deviceId) = 0;
  [[nodiscard]] virtual Resultado<> apagarChave(std::string_view deviceId) = 0;
};

struct OpcoesSecretTool {
  std::string programa = "secret-tool";  // a path, or a name looked up on the launcher's PATH
  // Runs secret-tool; nullptr: a launcher over this process's environment as it is at each run
  // (tests and tools). The agent passes its own.
  const Lancador* lancador = nullptr;
  // Every run, the probe included. A locked keyring can wait on an unlock prompt for ever; past
  // this the command is killed and the vault reported unavailable.
  std::chrono::milliseconds limite = std::chrono::seconds(20);
};

// True when secret-tool reaches a Secret Service (a lookup that merely finds nothing counts as
// reaching it). A probe that runs out of time is logged and counts as no Secret Service.
bool secretToolDisponivel(const OpcoesSecretTool& o = {});

class CofreSecretService final : public Cofre {
 public:
  explicit CofreSecretService(OpcoesSecretTool o = {}) : o_(std::move(o)) {}
  ModoCofre emUso() override { return ModoCofre::SecretService; }
  Resultado<> guardarChave(std::string_view deviceId, std::string_view chavePem) override;
  Resultado<std::string> lerChave(std::string_view deviceId) override;
  Resultado<> apagarChave(std::string_view deviceId) override;

 private:
  // The item is there (or the search could not tell in time), whether or not it can be read.
  bool itemGuardado(std::string_view deviceId);
  OpcoesSecretTool o_;
};

// The declared fallback: "chave-" + deviceId + ".pem", 0600, in `dir` (created 0700).
class CofreArquivo final : public Cofre {
 public:
  explicit CofreArquivo(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ModoCofre emUso() override { return ModoCofre::Arquivo; }
  Resultado<> guardarChave(std::string_view deviceId, std::string_view chavePem) override;
  Resultado<std::string> lerChave(std::string_view deviceId) override;
  Resultado<> apagarChave(std::string_view deviceId) override;
  std::filesystem::path caminho(std::string_view deviceId) const;

 private:
  std::filesystem::path dir_;
};

// No vault: storing is refused, reading fails, deleting has nothing to do.
class CofreAusente final : public Cofre {
 public:
  ModoCofre emUso() override { return ModoCofre::Nenhum; }
  Resultado<> guardarChave(std::string_view deviceId, std::string_view chavePem) override;
  Resultado<std::string> lerChave(std::string_view deviceId) override;
  Resultado<> apagarChave(std::string_view deviceId) override;
};

struct OpcoesCofre {
  std::filesystem::path dirConfig{};  // where the file fallback keeps its keys
  bool fallbackArquivo = false;       // ZELTO_VIDUDO_COFRE=arquivo (any case) was declared
  OpcoesSecretTool secretTool{};
};

// A working Secret Service wins; else the file fallback when declared; else none. Measured once,
// on the first call of any operation; concurrent first callers all see that one measurement.
class CofreMedido final : public Cofre {
 public:
  explicit CofreMedido(OpcoesCofre o) : o_(std::move(o)) {}
  CofreMedido(const CofreMedido&) = delete;
  CofreMedido& operator=(const CofreMedido&) = delete;

  ModoCofre emUso() override;
  Resultado<> guardarChave(std::string_view deviceId, std::string_view chavePem) override;
  Resultado<std::string> lerChave(std::string_view deviceId) override;
  Resultado<> apagarChave(std::string_view deviceId) override;

 private:
  Cofre& escolhido();
  OpcoesCofre o_;
  std::once_flag medido_;
  std::unique_ptr<Cofre> escolhido_;  // written once under medido_
};

// The file fallback in `dirConfig`, declared when ZELTO_VIDUDO_COFRE is "arquivo" in any case.
OpcoesCofre opcoesCofre(const std::filesystem::path& dirConfig, const Variaveis& variaveis);

}  // namespace zelto::identidade
