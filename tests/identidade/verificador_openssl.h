#pragma once
// The tests' own checks of what the agent sends, written straight on OpenSSL's C API so that they
// share no code with the agent's signing path (base/cripto, base/base64). Any thread.

#include <string>
#include <string_view>

namespace zelto::teste {

// Standard Base64 decoded by OpenSSL; false when the text is not valid.
bool base64Openssl(std::string_view texto, std::string& bytes);

struct CsrAnalisado {
  bool legivel = false;
  bool assinaturaValida = false;
  std::string algoritmo;  // "ecdsa-with-SHA256"
  std::string curva;      // "prime256v1"
  std::string cn;
  std::string o;
  std::string chavePublicaDer;  // SubjectPublicKeyInfo
};
CsrAnalisado analisarCsr(std::string_view pem);

// SubjectPublicKeyInfo (DER) of a PEM private key ("PRIVATE KEY") or a PEM certificate; "" when it
// does not read.
std::string publicaDaChavePrivada(std::string_view pem);
std::string publicaDoCertificado(std::string_view pem);

// True when `assinaturaBase64` is the Base64 of a strictly DER ECDSA signature over SHA-256 of the
// bytes that `nonceBase64` decodes to, made by the key whose SubjectPublicKeyInfo is given.
bool nonceAssinadoPor(std::string_view chavePublicaDer, std::string_view nonceBase64,
                      std::string_view assinaturaBase64);

}  // namespace zelto::teste
