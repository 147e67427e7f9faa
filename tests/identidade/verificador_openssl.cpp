#include "verificador_openssl.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zelto::teste {

namespace {

template <auto F>
struct Libera {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using Bio = std::unique_ptr<BIO, Libera<BIO_free>>;
using Req = std::unique_ptr<X509_REQ, Libera<X509_REQ_free>>;
using Cert = std::unique_ptr<X509, Libera<X509_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Libera<EVP_PKEY_free>>;
using Md = std::unique_ptr<EVP_MD_CTX, Libera<EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Libera<ECDSA_SIG_free>>;

Bio bio(std::string_view s) { return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string spki(EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(k, &buf);
  if (n <= 0) return {};
  std::string r(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return r;
}

std::string campo(X509_NAME* nome, int nid) {
  const int i = X509_NAME_get_index_by_NID(nome, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace

bool base64Openssl(std::string_view texto, std::string& bytes) {
  if (texto.size() % 4 != 0) return false;
  std::string saida(texto.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(saida.data()),
                                reinterpret_cast<const unsigned char*>(texto.data()),
                                static_cast<int>(texto.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  while (pad < 2 && texto.size() > pad && texto[texto.size() - 1 - pad] == '=') ++pad;
  saida.resize(static_cast<std::size_t>(n) - pad);
  bytes = std::move(saida);
  return true;
}

CsrAnalisado analisarCsr(std::string_view pem) {
  CsrAnalisado r;
  Bio b = bio(pem);
  Req req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) return r;
  r.legivel = true;
  Pkey k(X509_REQ_get_pubkey(req.get()));
  if (!k) return r;
  r.assinaturaValida = X509_REQ_verify(req.get(), k.get()) == 1;
  r.algoritmo = OBJ_nid2ln(X509_REQ_get_signature_nid(req.get()));
  char curva[64] = {};
  std::size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(k.get(), "group", curva, sizeof curva, &n) == 1) {
    r.curva = curva;
  }
  X509_NAME* nome = X509_REQ_get_subject_name(req.get());
  r.cn = campo(nome, NID_commonName);
  r.o = campo(nome, NID_organizationName);
  r.chavePublicaDer = spki(k.get());
  return r;
}

std::string publicaDaChavePrivada(std::string_view pem) {
  Bio b = bio(pem);
  Pkey k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  return k ? spki(k.get()) : std::string();
}

std::string publicaDoCertificado(std::string_view pem) {
  Bio b = bio(pem);
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return {};
  return spki(X509_get0_pubkey(c.get()));
}

bool nonceAssinadoPor(std::string_view chavePublicaDer, std::string_view nonceBase64,
                      std::string_view assinaturaBase64) {
  std::string nonce, der;
  if (!base64Openssl(nonceBase64, nonce) || !base64Openssl(assinaturaBase64, der)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(chavePublicaDer.data());
  Pkey k(d2i_PUBKEY(nullptr, &p, static_cast<long>(chavePublicaDer.size())));
  if (!k) return false;
  // Strict DER: the signature must re-encode to exactly the bytes received.
  const auto* s = reinterpret_cast<const unsigned char*>(der.data());
  Sig sig(d2i_ECDSA_SIG(nullptr, &s, static_cast<long>(der.size())));
  if (!sig) return false;
  unsigned char* de_novo = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &de_novo);
  const bool estrito =
      n > 0 && std::string_view(reinterpret_cast<char*>(de_novo), static_cast<std::size_t>(n)) ==
                   std::string_view(der);
  OPENSSL_free(de_novo);
  if (!estrito) return false;
  Md ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) == 1;
}

}  // namespace zelto::teste
