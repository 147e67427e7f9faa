/*
 * Provides keys, signatures, certificate requests, X.509 certificates, digests, HMAC and random
 * bytes on top of OpenSSL. Key and certificate objects hold a shared pointer to a small owner of
 * the OpenSSL object, so copies share it and the last one frees it; free functions reach the raw
 * pointer through Acesso. Private keys, requests and certificates given as PEM are first reduced
 * to DER by primeiroBlocoPem, and both ways of issuing a certificate end in montarCertificado.
 * OpenSSL keeps errors in a per-thread queue, so failure paths either move it into the returned
 * error or clear it, lest old entries show up in a later message.
 */
#include "base/cripto.h"

#include <cassert>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zelto::cripto {

namespace detalhe {
// Owns one reference to a key. Copying is barred because two holders of the same raw pointer would
// free it twice; sharing goes through a shared_ptr to this struct.
struct Pkey {
  EVP_PKEY* k;
  explicit Pkey(EVP_PKEY* p) : k(p) {}
  ~Pkey() { EVP_PKEY_free(k); }
  Pkey(const Pkey&) = delete;
  Pkey& operator=(const Pkey&) = delete;
};
// The same ownership rule for a certificate. Pointers obtained with OpenSSL's get0 calls belong to
// it and die with it.
struct X509c {
  X509* x;
  explicit X509c(X509* p) : x(p) {}
  ~X509c() { X509_free(x); }
  X509c(const X509c&) = delete;
  X509c& operator=(const X509c&) = delete;
};
}  // namespace detalhe

// The one door into the wrappers' OpenSSL objects, for the functions of this file.
struct Acesso {
  // The pointers returned by k and x are borrowed: the wrapper keeps ownership and must outlive
  // their use.
  static EVP_PKEY* k(const ChavePublica& c) { return c.p_->k; }
  static EVP_PKEY* k(const ChaveEc& c) { return c.p_->k; }
  static EVP_PKEY* k(const ChaveEd25519& c) { return c.p_->k; }
  static X509* x(const Certificado& c) { return c.c_->x; }
  // Takes over the caller's reference, so the caller must not free k afterwards. The same holds
  // for ec, ed and cert.
  static ChavePublica publica(EVP_PKEY* k) {
    return ChavePublica(std::make_shared<detalhe::Pkey>(k));
  }
  // Joins an existing owner instead of making a second one for the same pointer, which would end
  // in a double free.
  static ChavePublica publicaDe(std::shared_ptr<detalhe::Pkey> p) {
    return ChavePublica(std::move(p));
  }
  static ChaveEc ec(EVP_PKEY* k) { return ChaveEc(std::make_shared<detalhe::Pkey>(k)); }
  static ChaveEd25519 ed(EVP_PKEY* k) { return ChaveEd25519(std::make_shared<detalhe::Pkey>(k)); }
  static Certificado cert(X509* x) { return Certificado(std::make_shared<detalhe::X509c>(x)); }
};

namespace {

// A deleter that carries its function in the type, so these unique_ptrs stay the size of a plain
// pointer. unique_ptr does not call it for null.
template <class T, void (*F)(T*)>
struct Liberar {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Liberar<BIO, BIO_free_all>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Liberar<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Liberar<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Liberar<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Liberar<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Liberar<X509_REQ, X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Liberar<X509_NAME, X509_NAME_free>>;
using Pkcs8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Liberar<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Liberar<X509_EXTENSION, X509_EXTENSION_free>>;

// OPENSSL_free is a macro and cannot be a template argument, hence this function.
void liberarOpenssl(void* p) { OPENSSL_free(p); }
using OsslMem = std::unique_ptr<void, Liberar<void, liberarOpenssl>>;

// Drains OpenSSL's error queue into the text of one error value, so a failure reads
// "our words: what OpenSSL said" and the next call starts with an empty queue.
Erro erroOpenssl(std::string_view palavras, Tipo tipo = Tipo::Outro) {
  std::string detalhes;
  unsigned long e;
  // ERR_get_error removes the oldest entry each time, so the details read in the order the errors
  // arose.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!detalhes.empty()) detalhes += "; ";
    detalhes += buf;
  }
  if (detalhes.empty()) return Erro(std::string(palavras), tipo);
  return Erro::envolver(std::string(palavras), Erro(detalhes, tipo));
}

// The BIO reads straight from the memory of s without copying it, so that text must outlive the
// BIO.
Bio bioDe(std::string_view s) { return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string textoDoBio(BIO* b) {
  char* dados = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL. The text is
  // therefore copied by length, before the BIO goes away.
  long n = BIO_get_mem_data(b, &dados);
  return std::string(dados, n > 0 ? static_cast<std::size_t>(n) : 0);
}

const unsigned char* ucp(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string campoDoNome(const X509_NAME* nome, int nid) {
  // Starting at -1 finds the first entry of this kind; later ones are ignored. A missing field
  // gives an empty string, the same as an empty one.
  int i = X509_NAME_get_index_by_NID(nome, nid, -1);
  if (i < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, i));
  unsigned char* utf8 = nullptr;
  // Names may be stored in several ASN.1 string types. The conversion yields UTF-8 in a newly
  // allocated buffer, which is freed below.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return r;
}

Resultado<> nomeComCnO(X509_NAME* nome, std::string_view cn, std::string_view o) {
  auto add = [&](const char* campo, std::string_view v) {
    return X509_NAME_add_entry_by_txt(nome, campo, MBSTRING_UTF8, ucp(v),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  // Entries are appended, so O precedes CN when both are present. The order is part of the name
  // and counts when names are compared; empty parts are left out.
  if (!o.empty() && !add("O", o)) return std::unexpected(erroOpenssl("nome O"));
  if (!cn.empty() && !add("CN", cn)) return std::unexpected(erroOpenssl("nome CN"));
  return {};
}

InstanteCivil instanteDe(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // Certificate times are UTC. timegm reads tm that way, where mktime would apply the local time
  // zone. A null or unreadable time has already returned a default instant.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Resultado<> ajustarTempo(ASN1_TIME* t, InstanteCivil quando) {
  if (ASN1_TIME_set(t, std::chrono::system_clock::to_time_t(quando)) == nullptr) {
    return std::unexpected(erroOpenssl("data do certificado"));
  }
  return {};
}

Resultado<> extensao(X509* cert, X509V3_CTX* ctx, int nid, const char* valor) {
  // valor is in OpenSSL's configuration syntax, and ctx tells it which certificates to take key
  // identifiers from. X509_add_ext stores a copy, so ext still frees its own object.
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, valor));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return std::unexpected(erroOpenssl(fmt::format("extensao {}", OBJ_nid2sn(nid))));
  }
  return {};
}

// Builds and signs a certificate; `emissor` null means self-signed.
Resultado<Certificado> montarCertificado(X509* emissor, EVP_PKEY* chaveEmissor,
                                         EVP_PKEY* chaveSujeito, const Emissao& e, bool ca) {
  X509Ptr x(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) return std::unexpected(erroOpenssl("novo X.509"));
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), e.serial) != 1) {
    return std::unexpected(erroOpenssl("serial"));
  }
  if (auto r = ajustarTempo(X509_getm_notBefore(x.get()), e.inicio); !r) return falha(r.error());
  if (auto r = ajustarTempo(X509_getm_notAfter(x.get()), e.fim); !r) return falha(r.error());
  NamePtr nome(X509_NAME_new());
  if (!nome) return std::unexpected(erroOpenssl("nome"));
  if (auto r = nomeComCnO(nome.get(), e.cn, e.o); !r) return falha(r.error());
  // The name setters copy, so nome can be freed at the end. The issuer name is taken from the
  // issuer's subject, which is the match emitidoPor looks for later; without an issuer the
  // certificate names itself.
  if (X509_set_subject_name(x.get(), nome.get()) != 1 ||
      X509_set_issuer_name(x.get(), emissor ? X509_get_subject_name(emissor) : nome.get()) != 1 ||
      X509_set_pubkey(x.get(), chaveSujeito) != 1) {
    return std::unexpected(erroOpenssl("montar certificado"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // This has to come after the public key is set, since the "hash" identifier below is computed
  // from it. A self-signed certificate is its own issuer in the context.
  X509V3_set_ctx(&ctx, emissor ? emissor : x.get(), x.get(), nullptr, nullptr, 0);
  // Starts as success, and each later extension is added only if the one before it worked, so the
  // first error is the one returned.
  Resultado<> r;
  if (ca) {
    // A CA may sign certificates and revocation lists. "critical" obliges a verifier that does not
    // understand the extension to reject the certificate.
    r = extensao(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    if (r) r = extensao(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (r) r = extensao(x.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    // An issued certificate cannot issue others and is meant for client authentication.
    // "keyid:always" fails when the issuer has no subject key identifier, which the CA branch
    // adds.
    r = extensao(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    if (r) r = extensao(x.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    if (r) r = extensao(x.get(), &ctx, NID_ext_key_usage, "clientAuth");
    if (r) r = extensao(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (!r) return falha(r.error());
  // The signature covers everything set so far, so nothing may change after it. X509_sign returns
  // the signature's length, so success is a positive number, not just 1.
  if (X509_sign(x.get(), chaveEmissor, EVP_sha256()) <= 0) {
    return std::unexpected(erroOpenssl("assinar certificado"));
  }
  return Acesso::cert(x.release());
}

}  // namespace

Resultado<BlocoPem> primeiroBlocoPem(std::string_view texto) {
  Bio b = bioDe(texto);
  char* nome = nullptr;
  char* cabecalho = nullptr;
  unsigned char* dados = nullptr;
  long n = 0;
  // Text before the first BEGIN line is skipped. The three outputs are allocated only on success,
  // so there is nothing to free on failure; an absent block and a damaged one give the same error.
  if (!b || PEM_read_bio(b.get(), &nome, &cabecalho, &dados, &n) != 1) {
    ERR_clear_error();
    return falha("sem bloco PEM", Tipo::NaoEncontrado);
  }
  // The owners free the buffers on return, after the bytes have been copied into bloco and wiped.
  OsslMem m1(nome), m2(cabecalho), m3(dados);
  BlocoPem bloco{nome, std::string(reinterpret_cast<char*>(dados), static_cast<std::size_t>(n))};
  OPENSSL_cleanse(dados, static_cast<std::size_t>(n));  // it may be a private key
  return bloco;
}

// ---- ChavePublica

Resultado<ChavePublica> ChavePublica::lerPem(std::string_view pem) {
  Bio b = bioDe(pem);
  EVP_PKEY* k = b ? PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr) : nullptr;
  if (k == nullptr) return std::unexpected(erroOpenssl("chave publica ilegivel", Tipo::Invalido));
  return Acesso::publica(k);
}

Resultado<ChavePublica> ChavePublica::lerDer(std::string_view der) {
  // d2i_PUBKEY advances the pointer it is given, so it works on a local one.
  const unsigned char* p = ucp(der);
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (k == nullptr) return std::unexpected(erroOpenssl("chave publica ilegivel", Tipo::Invalido));
  return Acesso::publica(k);
}

Resultado<std::string> ChavePublica::pem() const {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PUBKEY(b.get(), p_->k) != 1) {
    return std::unexpected(erroOpenssl("escrever chave publica"));
  }
  return textoDoBio(b.get());
}

Resultado<std::string> ChavePublica::der() const {
  unsigned char* buf = nullptr;
  // With buf null OpenSSL allocates the output itself, and the OsslMem below takes charge of
  // freeing it.
  int n = i2d_PUBKEY(p_->k, &buf);
  if (n <= 0) return std::unexpected(erroOpenssl("codificar chave publica"));
  OsslMem m(buf);
  return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

Resultado<std::string> ChavePublica::pontoPublico() const {
  if (!ehEc()) return falha("chave nao e EC", Tipo::Invalido);
  // An uncompressed point is one byte plus two coordinates: 1 + 32 + 32 = 65 bytes for P-256 and
  // 133 for P-521, so 160 leaves room.
  unsigned char buf[160];
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(p_->k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf,
                                      &n) != 1) {
    return std::unexpected(erroOpenssl("ponto publico"));
  }
  return std::string(reinterpret_cast<char*>(buf), n);
}

bool ChavePublica::ehEc() const { return EVP_PKEY_is_a(p_->k, "EC") == 1; }

bool ChavePublica::operator==(const ChavePublica& o) const {
  // EVP_PKEY_eq compares the public halves only, which is what identity means here.
  bool igual = EVP_PKEY_eq(p_->k, o.p_->k) == 1;
  // Keys of different types simply count as unequal; whatever the comparison queued must not
  // surface in a later error.
  ERR_clear_error();
  return igual;
}

// ---- ChaveEc

Resultado<ChaveEc> ChaveEc::gerar() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return std::unexpected(erroOpenssl("gerar chave P-256"));
  return Acesso::ec(k);
}

Resultado<ChaveEc> ChaveEc::lerPem(std::string_view texto) {
  auto bloco = primeiroBlocoPem(texto);
  if (!bloco) return falha(bloco.error());
  const unsigned char* p = ucp(bloco->der);
  // The structure decides, not the PEM label: a key in the older "EC PRIVATE KEY" form does not
  // parse as PKCS#8 and ends as Invalido.
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(bloco->der.size())));
  limparSegredo(bloco->der);  // the parsed form is all that is needed from here on
  if (!info) return std::unexpected(erroOpenssl("chave nao e PKCS#8", Tipo::Invalido));
  PkeyPtr k(EVP_PKCS82PKEY(info.get()));
  if (!k) return std::unexpected(erroOpenssl("chave PKCS#8 ilegivel", Tipo::Invalido));
  // Recusado tells a readable key of another type apart from an unreadable one, which is Invalido.
  if (EVP_PKEY_is_a(k.get(), "EC") != 1) return falha("chave nao e EC", Tipo::Recusado);
  return Acesso::ec(k.release());
}

Resultado<std::string> ChaveEc::pemPkcs8() const {
  // A secure-heap buffer is cleansed when freed; a plain memory BIO would leave the PEM behind.
  Bio b(BIO_new(BIO_s_secmem()));
  // No cipher is given, so the PEM is unencrypted. The returned string holds the private key, and
  // wiping it is up to the caller.
  if (!b ||
      PEM_write_bio_PKCS8PrivateKey(b.get(), p_->k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(erroOpenssl("escrever PKCS#8"));
  }
  return textoDoBio(b.get());
}

ChavePublica ChaveEc::publica() const {
  // The same EVP_PKEY serves as the public key; nothing exposes the private half through it.
  return Acesso::publicaDe(p_);
}

// ---- CSR

Resultado<std::string> gerarCsr(const ChaveEc& chave, std::string_view cn, std::string_view o) {
  ReqPtr req(X509_REQ_new());
  // Requests also count versions from zero, and 0 is the one PKCS#10 defines.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return std::unexpected(erroOpenssl("novo pedido"));
  }
  NamePtr nome(X509_NAME_new());
  if (!nome) return std::unexpected(erroOpenssl("nome"));
  if (auto r = nomeComCnO(nome.get(), cn, o); !r) return falha(r.error());
  if (X509_REQ_set_subject_name(req.get(), nome.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), Acesso::k(chave)) != 1) {
    return std::unexpected(erroOpenssl("montar pedido"));
  }
  // Signing with the key the request carries proves that the requester holds its private half;
  // lerCsr checks this.
  if (X509_REQ_sign(req.get(), Acesso::k(chave), EVP_sha256()) <= 0) {
    return std::unexpected(erroOpenssl("assinar pedido"));
  }
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509_REQ(b.get(), req.get()) != 1) {
    return std::unexpected(erroOpenssl("escrever pedido"));
  }
  return textoDoBio(b.get());
}

Resultado<Csr> lerCsr(std::string_view texto) {
  auto bloco = primeiroBlocoPem(texto);
  if (!bloco) return falha(bloco.error());
  const unsigned char* p = ucp(bloco->der);
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(bloco->der.size())));
  if (!req) return std::unexpected(erroOpenssl("pedido ilegivel", Tipo::Invalido));
  EVP_PKEY* k = X509_REQ_get_pubkey(req.get());  // a new reference
  if (k == nullptr) return std::unexpected(erroOpenssl("pedido sem chave", Tipo::Invalido));
  // Wrapping k at once means the early return below frees it. k remains usable because chave lives
  // to the end of the function.
  ChavePublica chave = Acesso::publica(k);
  // The signature is checked against the key inside the request. That shows possession of the
  // private key, not that the names in the subject are true.
  if (X509_REQ_verify(req.get(), k) != 1) {
    return std::unexpected(erroOpenssl("assinatura do pedido invalida", Tipo::Recusado));
  }
  const X509_NAME* nome = X509_REQ_get_subject_name(req.get());
  return Csr{campoDoNome(nome, NID_commonName), campoDoNome(nome, NID_organizationName), chave};
}

// ---- Certificado

Resultado<Certificado> Certificado::lerPem(std::string_view texto) {
  auto bloco = primeiroBlocoPem(texto);
  if (!bloco) return falha(bloco.error());
  return lerDer(bloco->der);
}

Resultado<Certificado> Certificado::lerDer(std::string_view der) {
  const unsigned char* p = ucp(der);
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return std::unexpected(erroOpenssl("certificado ilegivel", Tipo::Invalido));
  // A key that does not decode would make every later question meaningless; refuse it here.
  if (X509_get0_pubkey(x) == nullptr) {
    // Nothing owns x yet on this path, so it is freed by hand.
    X509_free(x);
    return std::unexpected(erroOpenssl("certificado com chave ilegivel", Tipo::Invalido));
  }
  return Acesso::cert(x);
}

InstanteCivil Certificado::naoAntes() const { return instanteDe(X509_get0_notBefore(c_->x)); }
InstanteCivil Certificado::naoDepois() const { return instanteDe(X509_get0_notAfter(c_->x)); }
std::string Certificado::sujeitoCn() const {
  return campoDoNome(X509_get_subject_name(c_->x), NID_commonName);
}
std::string Certificado::sujeitoO() const {
  return campoDoNome(X509_get_subject_name(c_->x), NID_organizationName);
}

std::string Certificado::serialHex() const {
  // The conversion allocates a number that is freed right after use. BN_bn2hex writes uppercase
  // digits in whole bytes, so serial 10 reads "0A".
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c_->x), nullptr);
  if (bn == nullptr) return {};
  char* h = BN_bn2hex(bn);
  BN_free(bn);
  std::string r = h ? h : "";
  OPENSSL_free(h);
  return r;
}

ChavePublica Certificado::chavePublica() const {
  EVP_PKEY* k = X509_get_pubkey(c_->x);  // a new reference; lerDer made sure it decodes
  assert(k != nullptr);
  return Acesso::publica(k);
}

bool Certificado::mesmaChave(const ChaveEc& chave) const { return mesmaChave(chave.publica()); }
bool Certificado::mesmaChave(const ChavePublica& chave) const { return chavePublica() == chave; }

std::string Certificado::der() const {
  unsigned char* buf = nullptr;
  int n = i2d_X509(c_->x, &buf);
  if (n <= 0) return {};
  OsslMem m(buf);
  return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

// The digest runs over the complete DER, signature included, so a certificate reissued for the
// same key has a different fingerprint.
std::string Certificado::impressaoDigital() const { return shaHex(der()); }

Resultado<std::string> Certificado::pem() const {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c_->x) != 1) {
    return std::unexpected(erroOpenssl("escrever certificado"));
  }
  return textoDoBio(b.get());
}

bool Certificado::emitidoPor(const Certificado& ca) const {
  // Both checks are needed: anyone can copy a name, and only the signature ties the certificate to
  // the CA's key. Dates and extensions play no part in the answer.
  bool ok = X509_NAME_cmp(X509_get_issuer_name(c_->x), X509_get_subject_name(ca.c_->x)) == 0 &&
            X509_verify(c_->x, X509_get0_pubkey(ca.c_->x)) == 1;
  ERR_clear_error();
  return ok;
}

Resultado<Certificado> criarCa(const ChaveEc& chave, const Emissao& e) {
  return montarCertificado(nullptr, Acesso::k(chave), Acesso::k(chave), e, true);
}

Resultado<Certificado> emitirCertificado(const Certificado& ca, const ChaveEc& chaveCa,
                                         const ChavePublica& sujeito, const Emissao& e) {
  // chaveCa must be the private key of ca. The pair is not compared here; with another key the
  // certificate is still built, but emitidoPor then returns false for it.
  return montarCertificado(Acesso::x(ca), Acesso::k(chaveCa), Acesso::k(sujeito), e, false);
}

// ---- ECDSA

Resultado<std::string> assinarEcdsaDer(const ChaveEc& chave, std::string_view bytes) {
  // EVP_PKEY_sign signs a digest rather than a message, so the hashing is done first.
  std::string resumo = sha256(bytes);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, Acesso::k(chave), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return std::unexpected(erroOpenssl("preparar assinatura ECDSA"));
  }
  std::size_t n = 0;
  // The null output asks only for the largest possible size. A DER signature varies in length, up
  // to 72 bytes for P-256, so the second call sets the real n and the string is cut to it.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, ucp(resumo), resumo.size()) != 1) {
    return std::unexpected(erroOpenssl("assinar ECDSA"));
  }
  std::string sig(n, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, ucp(resumo),
                    resumo.size()) != 1) {
    return std::unexpected(erroOpenssl("assinar ECDSA"));
  }
  sig.resize(n);
  return sig;
}

Resultado<> verificarEcdsaDer(const ChavePublica& chave, std::string_view bytes,
                              std::string_view der) {
  // The key's type would otherwise choose the signature scheme, so a key that is not EC is turned
  // away first.
  if (!chave.ehEc()) return falha("chave nao e EC", Tipo::Recusado);
  MdCtx ctx(EVP_MD_CTX_new());
  int ok = ctx ? EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                         Acesso::k(chave), nullptr)
               : 0;
  // This call takes the whole message and hashes it itself, which matches the separate sha256 step
  // in assinarEcdsaDer.
  if (ok == 1) ok = EVP_DigestVerify(ctx.get(), ucp(der), der.size(), ucp(bytes), bytes.size());
  // A wrong signature returns 0 and a malformed one may return a negative value. Both become the
  // same refusal, so OpenSSL's details are dropped.
  ERR_clear_error();
  if (ok != 1) return falha("assinatura ECDSA invalida", Tipo::Recusado);
  return {};
}

// ---- Ed25519

Resultado<ChaveEd25519> ChaveEd25519::gerar() {
  // Any 32 bytes form a valid Ed25519 seed, so random bytes suffice and daSemente does the rest.
  auto semente = bytesAleatorios(32);
  if (!semente) return falha(semente.error());
  return daSemente(*semente);
}

Resultado<ChaveEd25519> ChaveEd25519::daSemente(std::string_view semente32) {
  if (semente32.size() != 32) return falha("semente Ed25519 deve ter 32 bytes", Tipo::Invalido);
  EVP_PKEY* k =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ucp(semente32), semente32.size());
  if (k == nullptr) return std::unexpected(erroOpenssl("chave Ed25519"));
  return Acesso::ed(k);
}

Resultado<std::string> ChaveEd25519::semente() const {
  std::string r(32, '\0');
  std::size_t n = r.size();
  // n goes in as the buffer's size and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_private_key(p_->k, reinterpret_cast<unsigned char*>(r.data()), &n) != 1) {
    return std::unexpected(erroOpenssl("semente Ed25519"));
  }
  r.resize(n);
  return r;
}

// The raw 32 bytes, with no ASN.1 around them, are the form verificarEd25519 takes.
Resultado<std::string> ChaveEd25519::publicaBruta() const {
  std::string r(32, '\0');
  std::size_t n = r.size();
  if (EVP_PKEY_get_raw_public_key(p_->k, reinterpret_cast<unsigned char*>(r.data()), &n) != 1) {
    return std::unexpected(erroOpenssl("chave publica Ed25519"));
  }
  r.resize(n);
  return r;
}

Resultado<std::string> ChaveEd25519::assinar(std::string_view bytes) const {
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  // Ed25519 hashes internally, so no digest is named and the message must be given in one call.
  // Its signature is 64 bytes long, which spares asking for the size first.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p_->k) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, ucp(bytes),
                     bytes.size()) != 1) {
    return std::unexpected(erroOpenssl("assinar Ed25519"));
  }
  sig.resize(n);
  return sig;
}

Resultado<> verificarEd25519(std::string_view publica32, std::string_view bytes,
                             std::string_view assinatura) {
  // A wrong length gets the same error as a wrong signature, so callers have one refusal to
  // handle.
  if (publica32.size() != 32 || assinatura.size() != 64) {
    return falha("assinatura Ed25519 invalida", Tipo::Recusado);
  }
  PkeyPtr k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ucp(publica32), publica32.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // An unusable key or a failed allocation leaves ok at 0 and ends in the refusal below.
  int ok = (k && ctx) ? EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) : 0;
  if (ok == 1) {
    ok = EVP_DigestVerify(ctx.get(), ucp(assinatura), assinatura.size(), ucp(bytes), bytes.size());
  }
  ERR_clear_error();
  if (ok != 1) return falha("assinatura Ed25519 invalida", Tipo::Recusado);
  return {};
}

// ---- digests, MAC, random

std::string sha256(std::string_view bytes) {
  std::string r(32, '\0');
  unsigned int n = 0;
  int ok = EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(r.data()), &n,
                      EVP_sha256(), nullptr);
  assert(ok == 1 && n == 32);
  (void)ok;
  return r;
}

std::string shaHex(std::string_view bytes) { return hex(sha256(bytes)); }

std::string hmacSha256(std::string_view chave, std::string_view bytes) {
  std::string r(32, '\0');
  unsigned int n = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kVazio = 0;
  const void* k = chave.empty() ? static_cast<const void*>(&kVazio) : chave.data();
  // Giving HMAC an output buffer keeps it away from its internal static one, which threads would
  // share.
  unsigned char* ok = HMAC(EVP_sha256(), k, static_cast<int>(chave.size()), ucp(bytes),
                           bytes.size(), reinterpret_cast<unsigned char*>(r.data()), &n);
  assert(ok != nullptr && n == 32);
  (void)ok;
  return r;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigitos[] = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps the table index within 0 to 15; 0xAF becomes "af".
  for (unsigned char c : bytes) {
    r.push_back(kDigitos[c >> 4]);
    r.push_back(kDigitos[c & 0xf]);
  }
  return r;
}

// Keeps OpenSSL's context out of the class definition. Between calls the context is always
// started, so atualizar and finalBruto can follow in any order.
struct Sha256::Impl {
  MdCtx ctx{EVP_MD_CTX_new()};
  void iniciar() {
    int ok = EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    assert(ok == 1);
    (void)ok;
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  assert(impl_->ctx);
  impl_->iniciar();
}
Sha256::~Sha256() = default;

// Pieces fed one after another give the same digest as their concatenation fed at once.
void Sha256::atualizar(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256::finalBruto() {
  std::string r(32, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), reinterpret_cast<unsigned char*>(r.data()), &n);
  // A finished context takes no more data until it is started again. Doing so here lets the object
  // hash another message from scratch; a second finalBruto straight away gives the digest of empty
  // input.
  impl_->iniciar();
  return r;
}

Resultado<std::string> bytesAleatorios(std::size_t n) {
  std::string r(n, '\0');
  // Zero bytes need no generator and give an empty string. If the generator fails, the error goes
  // back to the caller and the buffer is discarded.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(r.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(erroOpenssl("fonte aleatoria"));
  }
  return r;
}

void limparSegredo(std::string& s) {
  // Wipes the whole capacity, since longer earlier content may remain past the current end.
  // OPENSSL_cleanse is used because a plain memset could be optimised away; clear alone only
  // resets the length.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace zelto::cripto
