#pragma once
// The roots every TLS client of the agent trusts, one store for libcurl and the WebSocket client:
// the system's (OpenSSL's default file and directory), or the file and directory that
// SSL_CERT_FILE and SSL_CERT_DIR name. Any thread.

#include <string>

#include "base/erro.h"

struct ssl_ctx_st;

namespace zelto::rede {

struct RaizesConfiaveis {
  std::string arquivo{};    // a PEM bundle; empty when there is none to read
  std::string diretorio{};  // a hashed certificate directory; empty when there is none
};

// Read from the environment on every call, so that both clients always agree.
RaizesConfiaveis raizesConfiaveis();

// Loads raizesConfiaveis() into an OpenSSL context (an SSL_CTX*), in place of
// SSL_CTX_set_default_verify_paths.
[[nodiscard]] Resultado<> carregarRaizes(ssl_ctx_st* contexto);

// Points a libcurl handle (a CURL*) at the same roots: libcurl's built-in bundle would ignore
// SSL_CERT_FILE and SSL_CERT_DIR.
void usarRaizesNoCurl(void* curl, const RaizesConfiaveis& r = raizesConfiaveis());

}  // namespace zelto::rede
