/*
 * Loads the service's two signing keys from its data directory, or makes and stores them on first
 * use. Both keys follow one pattern: a file that can be read is decoded, a file that does not
 * exist leads to a new key that is written before it is used, and any other read error ends the
 * load. The object is built only after every part has succeeded, and from then on it signs device
 * certificates with the CA it holds.
 */
#include "referencia/identidade.h"

#include <optional>

#include <fmt/format.h>

#include "base/arquivo.h"
#include "base/base64.h"

namespace zelto::referencia {

namespace {

// Twenty years of 365 days, 7300 days in all; leap days are not counted.
constexpr auto kValidadeCa = std::chrono::hours(24 * 365 * 20);

Resultado<std::uint64_t> serialAleatorio() {
  auto b = cripto::bytesAleatorios(8);
  if (!b) return falha(b.error());
  std::uint64_t v = 0;
  // The first byte ends up highest: 0x01 followed by 0x02 gives 0x0102.
  for (unsigned char c : *b) v = (v << 8) | c;
  // The mask clears the top bit and the 1 sets the lowest, so 62 of the 64 bits stay random.
  return (v & 0x7fffffffffffffffULL) | 1;  // positive and never zero
}

}  // namespace

Resultado<std::unique_ptr<Identidade>> Identidade::carregar(const std::filesystem::path& dados,
                                                            Relogio& relogio) {
  const auto arqChave = dados / "ca-chave.pem";
  const auto arqCa = dados / "ca.pem";
  const auto arqRelease = dados / "release-ed25519.semente";
  using std::filesystem::perms;
  const auto kPublico =
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;

  std::optional<cripto::ChaveEc> chave;
  std::optional<cripto::Certificado> certCa;
  if (auto texto = lerArquivo(arqChave)) {
    auto k = cripto::ChaveEc::lerPem(*texto);
    if (!k) return falha(fmt::format("chave da CA em {}", arqChave.string()), k.error());
    auto c = lerArquivo(arqCa);
    if (!c) return falha("certificado da CA", c.error());
    auto cert = cripto::Certificado::lerPem(*c);
    if (!cert) return falha("certificado da CA", cert.error());
    // A certificate for another key would make every issued certificate fail against the CA that
    // clients are given.
    if (!cert->mesmaChave(*k)) return falha("certificado da CA nao casa com a chave da CA");
    chave = std::move(*k);
    certCa = std::move(*cert);
  } else if (texto.error().tem(Tipo::NaoEncontrado)) {
    // Reached only when the key file does not exist. Other read errors go to the last branch, so a
    // key that is there but unreadable is not replaced.
    auto k = cripto::ChaveEc::gerar();
    if (!k) return falha("gerar chave da CA", k.error());
    auto serial = serialAleatorio();
    if (!serial) return falha(serial.error());
    auto agora = relogio.agoraCivil();
    // The start lies five minutes back, so a peer whose clock runs a little behind still accepts
    // the new CA.
    auto cert = cripto::criarCa(*k, {"ZELTO CA de referencia", "ZELTO", *serial,
                                     agora - std::chrono::minutes(5), agora + kValidadeCa});
    if (!cert) return falha("criar CA", cert.error());
    auto pemChave = k->pemPkcs8();
    auto pemCa = cert->pem();
    if (!pemChave || !pemCa) return falha("codificar CA", (!pemChave ? pemChave : pemCa).error());
    if (auto r = gravarAtomico(arqChave, *pemChave); !r)
      return falha("gravar chave da CA", r.error());
    // Only the certificate is given the world-readable mode; the key above is written without it.
    if (auto r = gravarAtomico(arqCa, *pemCa, kPublico); !r) {
      return falha("gravar certificado da CA", r.error());
    }
    chave = std::move(*k);
    certCa = std::move(*cert);
  } else {
    return falha("ler chave da CA", texto.error());
  }

  std::optional<cripto::ChaveEd25519> chaveRel;
  if (auto texto = lerArquivo(arqRelease)) {
    auto semente = decodificarBase64(*texto);
    if (!semente) return falha("semente da chave de release", semente.error());
    auto k = cripto::ChaveEd25519::daSemente(*semente);
    if (!k) return falha("chave de release", k.error());
    chaveRel = std::move(*k);
  } else if (texto.error().tem(Tipo::NaoEncontrado)) {
    auto k = cripto::ChaveEd25519::gerar();
    if (!k) return falha("gerar chave de release", k.error());
    // The seed is all that is stored; the key pair is derived from it again at the next start.
    auto semente = k->semente();
    if (!semente) return falha(semente.error());
    if (auto r = gravarAtomico(arqRelease, codificarBase64(*semente)); !r) {
      return falha("gravar chave de release", r.error());
    }
    chaveRel = std::move(*k);
  } else {
    return falha("ler chave de release", texto.error());
  }
  auto pub = chaveRel->publicaBruta();
  if (!pub) return falha(pub.error());
  auto caPem = certCa->pem();
  if (!caPem) return falha(caPem.error());
  // Derived from the public key alone, so the same key keeps the same id across restarts.
  std::string id = "referencia-" + cripto::shaHex(*pub).substr(0, 8);
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Identidade>(new Identidade(std::move(*chave), std::move(*certCa),
                                                    std::move(*caPem), std::move(*chaveRel),
                                                    codificarBase64(*pub), std::move(id)));
}

// Each call draws a new serial and changes no member. The validity limits are signed as given, so
// the caller chooses and checks them.
Resultado<cripto::Certificado> Identidade::emitir(const cripto::ChavePublica& chave,
                                                  const std::string& deviceId,
                                                  const std::string& officeKey,
                                                  InstanteCivil inicio, InstanteCivil fim) const {
  auto serial = serialAleatorio();
  if (!serial) return falha(serial.error());
  return cripto::emitirCertificado(ca_, chaveCa_, chave,
                                   {deviceId, officeKey, *serial, inicio, fim});
}

}  // namespace zelto::referencia
