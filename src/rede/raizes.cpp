#include "rede/raizes.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

namespace zelto::rede {

namespace {

// The variable when set and not empty, else OpenSSL's built-in default: OpenSSL's own rule, which
// libcurl does not follow on its own.
std::string escolher(const Variaveis& variaveis, const char* variavel, const char* padrao) {
  if (auto v = variaveis.ler(variavel)) return *v;
  return padrao != nullptr ? padrao : "";
}

bool existeComo(const std::string& caminho, bool diretorio) {
  struct stat st {};
  if (caminho.empty() || ::stat(caminho.c_str(), &st) != 0) return false;
  return diretorio ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

}  // namespace

RaizesConfiaveis raizesConfiaveis(const Variaveis& variaveis) {
  RaizesConfiaveis r;
  r.arquivo = escolher(variaveis, X509_get_default_cert_file_env(), X509_get_default_cert_file());
  r.diretorio = escolher(variaveis, X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (!existeComo(r.arquivo, false)) r.arquivo.clear();
  if (!existeComo(r.diretorio, true)) r.diretorio.clear();
  return r;
}

AmbienteRede AmbienteRede::de(const Variaveis& variaveis) {
  return AmbienteRede{lerAmbienteProxy(variaveis), raizesConfiaveis(variaveis)};
}

Resultado<> carregarRaizes(ssl_ctx_st* contexto, const RaizesConfiaveis& r) {
  // Nothing to load leaves the context without roots: every peer is then refused, as it should be.
  if (r.arquivo.empty() && r.diretorio.empty()) return {};
  if (SSL_CTX_load_verify_locations(contexto, r.arquivo.empty() ? nullptr : r.arquivo.c_str(),
                                    r.diretorio.empty() ? nullptr : r.diretorio.c_str()) != 1) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    char texto[256] = {};
    ERR_error_string_n(e, texto, sizeof texto);
    return falha(
        fmt::format("carregar raizes confiaveis ({} {}): {}", r.arquivo, r.diretorio, texto));
  }
  return {};
}

}  // namespace zelto::rede
