#pragma once
// The cryptography of the device identity, the release channel and the webhook, on OpenSSL 3:
// P-256 keys (PKCS#8 PEM), signing requests, X.509 certificates and a small CA, ECDSA and Ed25519
// signatures, SHA-256, HMAC-SHA256 and the secure random source. Bytes travel as std::string.
// Keys and certificates are immutable once built and cheap to copy; any thread may use them.
// A Sha256 in progress belongs to one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::cripto {

namespace detalhe {
struct Pkey;
struct X509c;
}  // namespace detalhe

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY" ...) and the decoded bytes.
struct BlocoPem {
  std::string tipo;
  std::string der;
};
// The first PEM block of a text (text before it is skipped). NaoEncontrado when there is none.
[[nodiscard]] Resultado<BlocoPem> primeiroBlocoPem(std::string_view texto);

// A public key (EC or Ed25519).
class ChavePublica {
 public:
  // A "PUBLIC KEY" (SubjectPublicKeyInfo) PEM text, or its DER. Invalido otherwise.
  [[nodiscard]] static Resultado<ChavePublica> lerPem(std::string_view pem);
  [[nodiscard]] static Resultado<ChavePublica> lerDer(std::string_view der);

  [[nodiscard]] Resultado<std::string> pem() const;
  [[nodiscard]] Resultado<std::string> der() const;
  // The encoded point 0x04||X||Y (65 bytes for P-256). Invalido for keys that are not EC.
  [[nodiscard]] Resultado<std::string> pontoPublico() const;
  bool ehEc() const;
  bool operator==(const ChavePublica& o) const;

 private:
  explicit ChavePublica(std::shared_ptr<detalhe::Pkey> p) : p_(std::move(p)) {}
  std::shared_ptr<detalhe::Pkey> p_;
  friend struct Acesso;
};

// An EC private key (generated on P-256; read back on any named curve).
class ChaveEc {
 public:
  [[nodiscard]] static Resultado<ChaveEc> gerar();
  // The first PEM block of `texto` as PKCS#8. NaoEncontrado: no PEM block; Invalido: not PKCS#8;
  // Recusado: PKCS#8 but not an EC key.
  [[nodiscard]] static Resultado<ChaveEc> lerPem(std::string_view texto);

  // PKCS#8, PEM block "PRIVATE KEY", unencrypted.
  [[nodiscard]] Resultado<std::string> pemPkcs8() const;
  ChavePublica publica() const;
  [[nodiscard]] Resultado<std::string> pemPublico() const { return publica().pem(); }
  [[nodiscard]] Resultado<std::string> pontoPublico() const { return publica().pontoPublico(); }

 private:
  explicit ChaveEc(std::shared_ptr<detalhe::Pkey> p) : p_(std::move(p)) {}
  std::shared_ptr<detalhe::Pkey> p_;
  friend struct Acesso;
};

// PKCS#10 request with subject CN and O, ECDSA with SHA-256, PEM "CERTIFICATE REQUEST".
[[nodiscard]] Resultado<std::string> gerarCsr(const ChaveEc& chave, std::string_view cn,
                                              std::string_view o);

struct Csr {
  std::string cn;  // empty when absent
  std::string o;
  ChavePublica chave;
};
// The first PEM block of `texto` as a signing request whose self-signature verifies.
// NaoEncontrado: no PEM block; Invalido: not a request; Recusado: the signature does not verify.
[[nodiscard]] Resultado<Csr> lerCsr(std::string_view texto);

// An X.509 certificate.
class Certificado {
 public:
  // The first PEM block of `texto`, whatever its type, as a certificate. NaoEncontrado: no PEM
  // block; Invalido: the block is not a certificate.
  [[nodiscard]] static Resultado<Certificado> lerPem(std::string_view texto);
  [[nodiscard]] static Resultado<Certificado> lerDer(std::string_view der);

  InstanteCivil naoAntes() const;
  InstanteCivil naoDepois() const;
  std::string sujeitoCn() const;  // empty when absent
  std::string sujeitoO() const;
  std::string serialHex() const;  // upper-case hexadecimal, as OpenSSL prints it
  ChavePublica chavePublica() const;
  bool mesmaChave(const ChaveEc& chave) const;
  bool mesmaChave(const ChavePublica& chave) const;
  // SHA-256 of the DER, 64 lower-case hexadecimal digits.
  std::string impressaoDigital() const;
  std::string der() const;
  [[nodiscard]] Resultado<std::string> pem() const;
  // True when `ca` names this certificate's issuer and its key verifies this signature.
  // Validity dates are not examined.
  bool emitidoPor(const Certificado& ca) const;

 private:
  explicit Certificado(std::shared_ptr<detalhe::X509c> c) : c_(std::move(c)) {}
  std::shared_ptr<detalhe::X509c> c_;
  friend struct Acesso;
};

// What a certificate says about its subject and its life.
struct Emissao {
  std::string cn;
  std::string o;
  std::uint64_t serial = 1;
  InstanteCivil inicio;
  InstanteCivil fim;
};
// Self-signed CA certificate for `chave` (basicConstraints CA:TRUE, keyCertSign).
[[nodiscard]] Resultado<Certificado> criarCa(const ChaveEc& chave, const Emissao& e);
// A leaf certificate for `sujeito`, issued by `ca` with its key (CA:FALSE, digitalSignature,
// clientAuth).
[[nodiscard]] Resultado<Certificado> emitirCertificado(const Certificado& ca,
                                                       const ChaveEc& chaveCa,
                                                       const ChavePublica& sujeito,
                                                       const Emissao& e);

// ECDSA over SHA-256 of `bytes`, DER-encoded (SEQUENCE of r and s). Randomised: two signatures of
// the same bytes differ.
[[nodiscard]] Resultado<std::string> assinarEcdsaDer(const ChaveEc& chave, std::string_view bytes);
// Recusado when the signature does not verify (or is not DER, or the key is not EC).
[[nodiscard]] Resultado<> verificarEcdsaDer(const ChavePublica& chave, std::string_view bytes,
                                            std::string_view der);

// An Ed25519 private key. Plain Ed25519: no pre-hash, no context.
class ChaveEd25519 {
 public:
  [[nodiscard]] static Resultado<ChaveEd25519> gerar();
  // From the 32-byte private seed. Invalido on another length.
  [[nodiscard]] static Resultado<ChaveEd25519> daSemente(std::string_view semente32);

  [[nodiscard]] Resultado<std::string> semente() const;                        // 32 bytes
  [[nodiscard]] Resultado<std::string> publicaBruta() const;                   // 32 bytes
  [[nodiscard]] Resultado<std::string> assinar(std::string_view bytes) const;  // 64 bytes

 private:
  explicit ChaveEd25519(std::shared_ptr<detalhe::Pkey> p) : p_(std::move(p)) {}
  std::shared_ptr<detalhe::Pkey> p_;
  friend struct Acesso;
};
// Recusado when the signature does not verify or a length is wrong (key 32, signature 64).
[[nodiscard]] Resultado<> verificarEd25519(std::string_view publica32, std::string_view bytes,
                                           std::string_view assinatura);

// Overwrites the whole buffer of `s` (its capacity, not only its size) with OPENSSL_cleanse and
// empties it: for key material that should not outlive its use in memory or in a core dump.
void limparSegredo(std::string& s);

// SHA-256 and HMAC-SHA256 cannot fail on valid input, so they return their bytes directly.
std::string sha256(std::string_view bytes);  // 32 raw bytes
std::string shaHex(std::string_view bytes);  // 64 lower-case hexadecimal digits
std::string hmacSha256(std::string_view chave, std::string_view bytes);  // 32 raw bytes
std::string hex(std::string_view bytes);                                 // lower case

// SHA-256 fed piece by piece (files too large to hold).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void atualizar(std::string_view bytes);
  std::string finalBruto();  // 32 raw bytes; the object is then reset
  std::string finalHex() { return hex(finalBruto()); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// n bytes from the system's secure random source.
[[nodiscard]] Resultado<std::string> bytesAleatorios(std::size_t n);

}  // namespace zelto::cripto
