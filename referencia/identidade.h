#pragma once
// The reference service's own keys, kept in its data directory and created on first start: the
// CA (a P-256 key and its self-signed certificate) that signs device certificates, and the
// Ed25519 key that signs release manifests. Immutable once loaded; any thread.

#include <filesystem>
#include <memory>
#include <string>

#include "base/cripto.h"
#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::referencia {

class Identidade {
 public:
  [[nodiscard]] static Resultado<std::unique_ptr<Identidade>> carregar(
      const std::filesystem::path& dados, Relogio& relogio);

  const cripto::Certificado& ca() const { return ca_; }
  const std::string& caPem() const { return caPem_; }
  // A device certificate: subject CN = device id, O = office key.
  [[nodiscard]] Resultado<cripto::Certificado> emitir(const cripto::ChavePublica& chave,
                                                      const std::string& deviceId,
                                                      const std::string& officeKey,
                                                      InstanteCivil inicio,
                                                      InstanteCivil fim) const;

  const cripto::ChaveEd25519& release() const { return release_; }
  // The release public key as the agent's build setting takes it: standard Base64 of 32 bytes.
  const std::string& releasePublicaBase64() const { return releaseBase64_; }
  // A short name of the release key, carried as "chaveId".
  const std::string& releaseChaveId() const { return releaseId_; }

 private:
  Identidade(cripto::ChaveEc chaveCa, cripto::Certificado ca, std::string caPem,
             cripto::ChaveEd25519 release, std::string base64, std::string id)
      : chaveCa_(std::move(chaveCa)),
        ca_(std::move(ca)),
        caPem_(std::move(caPem)),
        release_(std::move(release)),
        releaseBase64_(std::move(base64)),
        releaseId_(std::move(id)) {}
  cripto::ChaveEc chaveCa_;
  cripto::Certificado ca_;
  std::string caPem_;
  cripto::ChaveEd25519 release_;
  std::string releaseBase64_;
  std::string releaseId_;
};

}  // namespace zelto::referencia
