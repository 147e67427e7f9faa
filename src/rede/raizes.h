#pragma once
// The roots every TLS client of the agent trusts, one store for libcurl and the WebSocket client:
// the system's (OpenSSL's default file and directory), or the file and directory that
// SSL_CERT_FILE and SSL_CERT_DIR name. Any thread.

#include <string>

#include "base/erro.h"
#include "base/variaveis.h"
#include "rede/url.h"

struct ssl_ctx_st;

namespace zelto::rede {

struct RaizesConfiaveis {
  std::string arquivo{};    // a PEM bundle; empty when there is none to read
  std::string diretorio{};  // a hashed certificate directory; empty when there is none
};

RaizesConfiaveis raizesConfiaveis(const Variaveis& variaveis);

// What the environment says about the network, read once and handed to both clients so that
// they always agree: the proxy variables and the trusted roots. Empty: no proxy, and no roots,
// so that every TLS peer is refused.
struct AmbienteRede {
  AmbienteProxy proxy{};
  RaizesConfiaveis raizes{};

  static AmbienteRede de(const Variaveis& variaveis);
};

// Loads the roots into an OpenSSL context (an SSL_CTX*), in place of
// SSL_CTX_set_default_verify_paths.
[[nodiscard]] Resultado<> carregarRaizes(ssl_ctx_st* contexto, const RaizesConfiaveis& raizes);

}  // namespace zelto::rede
