/*
 * Proves to the backend that this machine holds the device's private key. The key is read from the
 * vault as PEM and parsed, then provarPosse fetches a challenge, signs its nonce and returns both
 * for the caller's own request. Each step stops the chain on failure and hands its error up as a
 * Resultado.
 */
#include "identidade/identidade.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/formato.h"
#include "rede/http.h"

namespace zelto::identidade {

Resultado<cripto::Certificado> certificadoDoConfig(const Config& cfg) {
  auto c = cripto::Certificado::lerPem(cfg.CertPEM);
  // The parser's NaoEncontrado concerns the PEM text, so it becomes Invalido and cannot be
  // mistaken for a missing config.
  if (!c && c.error().tipo() == Tipo::NaoEncontrado) {
    return falha("certificado do config ilegivel", Tipo::Invalido);
  }
  return c;
}

Resultado<cripto::ChaveEc> chaveDoCofre(const Config& cfg, Cofre& cofre) {
  auto pem = cofre.lerChave(cfg.DeviceID);
  // The vault's error keeps its type, so a caller can still tell a locked keyring (Temporario)
  // from a key that is not there.
  if (!pem) return falha(pem.error());
  auto chave = cripto::ChaveEc::lerPem(*pem);
  // Wiped before the result is examined, so the PEM text is cleared on a failed parse too.
  cripto::limparSegredo(*pem);  // the parsed key is all that is kept
  if (!chave) {
    switch (chave.error().tipo()) {
      case Tipo::NaoEncontrado:
        return falha("chave do cofre ilegivel", Tipo::Invalido);
      case Tipo::Recusado:
        return falha("chave do cofre nao e ECDSA", Tipo::Recusado);
      default:
        break;
    }
  }
  return chave;
}

Resultado<std::string> assinarNonceDoServidor(const cripto::ChaveEc& chave,
                                              std::string_view nonce) {
  auto bytes = decodificarBase64(nonce);
  if (!bytes) return falha("nonce ilegivel", bytes.error());
  // assinarEcdsaDer hashes with SHA-256 itself: what is signed is the digest of the raw bytes.
  auto der = cripto::assinarEcdsaDer(chave, *bytes);
  if (!der) return falha(der.error());
  return codificarBase64(*der);
}

Resultado<ProvaDePosse> provarPosse(rede::ClienteHttp& http, const Config& cfg,
                                    const cripto::ChaveEc& chave, const TextosDesafio& textos,
                                    const OpcoesBackend& o) {
  OpcoesBackend so = o;
  so.limiteCorpo = std::min(o.limiteCorpo, kLimiteCorpoDesafio);
  auto r = pedirAoBackend(http, cfg, "GET", rotaDispositivo(cfg.DeviceID, "desafio"), nullptr, so);
  if (!r) return falha(std::string(textos.pedir), r.error());
  if (r->status != 200) {
    return falha(fmt::format("{} (HTTP {}): {}", textos.recusado, r->status,
                             trechoDaResposta(r->corpo, kCorteDesafio)),
                 Tipo::Recusado);
  }
  auto nonce = decodificarDesafio(r->corpo);
  // A body that was cut is refused even if a nonce could be decoded from it.
  if (!nonce || r->cortada) {
    return falha(fmt::format("desafio ilegivel: {}", trechoDaResposta(r->corpo, kCorteDesafio)),
                 Tipo::Invalido);
  }
  auto assinatura = assinarNonceDoServidor(chave, *nonce);
  if (!assinatura) return falha(assinatura.error());
  // The nonce goes back in the Base64 form the server sent, not as the decoded bytes that were
  // signed.
  return ProvaDePosse{std::move(*nonce), std::move(*assinatura)};
}

}  // namespace zelto::identidade
