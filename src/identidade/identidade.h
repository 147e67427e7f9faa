#pragma once
// The device's identity: the certificate the backend issued (in the configuration), the key in the
// vault, nonce signatures that prove possession of that key, and the device challenge that the
// renewal, the revocation and the mirror go through. Any thread.

#include <string>
#include <string_view>

#include "identidade/backend.h"
#include "identidade/cofre.h"
#include "identidade/config.h"

#include "base/cripto.h"
#include "base/erro.h"

namespace zelto::identidade {

// The organisation of every signing request the device makes.
inline constexpr std::string_view kOrganizacaoCsr = "ZELTO Vidudo";

// The first PEM block of certPem (type not examined) as X.509. "certificado do config ilegivel"
// (Invalido) without a PEM block; a parse failure is returned unchanged.
[[nodiscard]] Resultado<cripto::Certificado> certificadoDoConfig(const Config& cfg);

// The device key from the vault: its read error unchanged; "chave do cofre ilegivel" without a PEM
// block; a PKCS#8 failure unchanged; "chave do cofre nao e ECDSA" (Recusado) for another key type.
[[nodiscard]] Resultado<cripto::ChaveEc> chaveDoCofre(const Config& cfg, Cofre& cofre);

// Standard Base64 of the DER ECDSA signature over SHA-256 of the decoded nonce (the bytes, not
// the Base64 text); a fresh signature every call. "nonce ilegivel: %w" (Invalido) when the nonce
// is not strict standard Base64.
[[nodiscard]] Resultado<std::string> assinarNonceDoServidor(const cripto::ChaveEc& chave,
                                                            std::string_view nonce);

// The words of a challenge's failures, which differ per operation.
struct TextosDesafio {
  std::string_view pedir = "pedir desafio";        // "<pedir>: <transport error>"
  std::string_view recusado = "desafio recusado";  // "<recusado> (HTTP %d): <200 bytes>"
};

struct ProvaDePosse {
  std::string nonce;       // exactly as received
  std::string assinatura;  // assinarNonceDoServidor of it
};

// GET /api/agentes/dispositivo/<deviceId>/desafio and sign its nonce with `chave`. Errors:
// "<pedir>: %w"; "<recusado> (HTTP %d): %s" (Recusado); "desafio ilegivel: %s" (Invalido), both
// quoting the answer's first 200 bytes; a signing failure unchanged. Blocks.
[[nodiscard]] Resultado<ProvaDePosse> provarPosse(rede::ClienteHttp& http, const Config& cfg,
                                                  const cripto::ChaveEc& chave,
                                                  const TextosDesafio& textos,
                                                  const OpcoesBackend& o = {});

}  // namespace zelto::identidade
