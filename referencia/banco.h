#pragma once
// The reference service's embedded SQLite store: offices, devices, pairing codes, challenges and
// mirror sessions. Times are whole seconds since the Unix epoch. One connection behind a mutex,
// so any thread may call; each operation is atomic.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/erro.h"

struct sqlite3;

namespace zelto::referencia {

struct Escritorio {
  std::int64_t id = 0;
  std::string chave;  // the office key
};

struct RegistroDispositivo {
  std::string id;
  std::int64_t escritorio = 0;
  std::string officeKey;
  std::string role;
  std::string chavePem;  // the registered public key (SubjectPublicKeyInfo PEM)
  std::string certFingerprint;
  std::int64_t certNaoDepois = 0;
  std::string agentVersion;
  std::string caps;  // JSON text as received at pairing
  std::int64_t criadoEm = 0;
  std::int64_t revogadoEm = 0;  // 0: not revoked
  std::string motivoRevogacao;
  bool revogado() const { return revogadoEm != 0; }
};

struct CodigoPareamento {
  std::string codigo;
  std::int64_t escritorio = 0;
  std::string officeKey;
  std::string role;
  std::int64_t expira = 0;
};

struct SessaoEspelho {
  std::string deviceId;
  std::int64_t escritorio = 0;
  std::int64_t expira = 0;
};

class Banco {
 public:
  [[nodiscard]] static Resultado<std::unique_ptr<Banco>> abrir(
      const std::filesystem::path& arquivo);
  ~Banco();
  Banco(const Banco&) = delete;
  Banco& operator=(const Banco&) = delete;

  // The office with this key, created on first use.
  [[nodiscard]] Resultado<Escritorio> escritorio(const std::string& chave);

  [[nodiscard]] Resultado<> gravarCodigo(const std::string& codigo, std::int64_t escritorio,
                                         const std::string& role, std::int64_t expira);
  // Marks the code used and returns it. NaoEncontrado: unknown; Recusado: already used or expired
  // ("codigo ja usado", "codigo expirado"). A used code stays used.
  [[nodiscard]] Resultado<CodigoPareamento> consumirCodigo(const std::string& codigo,
                                                           std::int64_t agora);

  [[nodiscard]] Resultado<> gravarDispositivo(const RegistroDispositivo& d);
  // NaoEncontrado when unknown.
  [[nodiscard]] Resultado<RegistroDispositivo> dispositivo(const std::string& id);
  [[nodiscard]] Resultado<std::vector<RegistroDispositivo>> dispositivos();
  [[nodiscard]] Resultado<> atualizarCertificado(const std::string& id,
                                                 const std::string& fingerprint,
                                                 std::int64_t naoDepois,
                                                 const std::string& agentVersion);
  [[nodiscard]] Resultado<> revogar(const std::string& id, const std::string& motivo,
                                    std::int64_t quando);

  [[nodiscard]] Resultado<> gravarDesafio(const std::string& nonce, const std::string& deviceId,
                                          std::int64_t expira);
  // Single use: the challenge is gone after this call whatever the outcome. NaoEncontrado:
  // unknown, used or issued to another device; Recusado: expired.
  [[nodiscard]] Resultado<> consumirDesafio(const std::string& nonce, const std::string& deviceId,
                                            std::int64_t agora);

  // Only a digest of the token is stored.
  [[nodiscard]] Resultado<> gravarSessaoEspelho(const std::string& token, const SessaoEspelho& s);
  // NaoEncontrado: unknown; Recusado: expired.
  [[nodiscard]] Resultado<SessaoEspelho> sessaoEspelho(const std::string& token,
                                                       std::int64_t agora);

 private:
  explicit Banco(sqlite3* db) : db_(db) {}
  Resultado<> executar(const char* sql);
  std::mutex mu_;
  sqlite3* db_;  // protegido por mu_
};

}  // namespace zelto::referencia
