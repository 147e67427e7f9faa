/*
 * Renews the device certificate for the key already in the vault. The loop calls the check, the
 * check weighs the time left against the margin, and the attempt then goes through challenge,
 * signing request, POST and validation before it changes any state. The shared record is replaced
 * first and config.json is updated from it, so a disk failure still leaves the process on the new
 * certificate. A failed attempt is logged and left to the next period; an unreadable configured
 * certificate ends the loop.
 */
#include "identidade/renovacao.h"

#include <cstdint>
#include <limits>

#include "identidade/identidade.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/versao.h"
#include "rede/http.h"

namespace zelto::identidade {

namespace fs = std::filesystem;

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kMaxima = nanoseconds::max();
constexpr nanoseconds kMinima = nanoseconds::min();

// a - b without overflow: a certificate may end centuries away.
nanoseconds diferenca(InstanteCivil a, InstanteCivil b) {
  const std::int64_t x = std::chrono::duration_cast<nanoseconds>(a.time_since_epoch()).count();
  const std::int64_t y = std::chrono::duration_cast<nanoseconds>(b.time_since_epoch()).count();
  std::int64_t r = 0;
  // A subtraction overflows only when the operands have opposite signs, so x > y tells which end
  // was passed: the top when a is later, the bottom otherwise.
  if (__builtin_sub_overflow(x, y, &r)) return x > y ? kMaxima : kMinima;
  return nanoseconds(r);
}

// config.json gets the four certificate members of `memoria` and nothing else: the serve mode's
// command-line overrides live in the shared record but must never reach the file.
Resultado<> gravarCertificado(const fs::path& dirConfig, const Config& memoria) {
  auto noDisco = carregarConfig(dirConfig);
  if (!noDisco) return gravarConfig(dirConfig, memoria);
  // The file may have come to belong to another device since this record was loaded; writing here
  // would pair that device's ID with this one's certificate.
  if (noDisco->DeviceID != memoria.DeviceID) {
    return falha(fmt::format("config.json agora e do dispositivo {}", aspas(noDisco->DeviceID)),
                 Tipo::Recusado);
  }
  noDisco->CertPEM = memoria.CertPEM;
  noDisco->CAPEM = memoria.CAPEM;
  noDisco->CertNotAfter = memoria.CertNotAfter;
  noDisco->CertFingerprint = memoria.CertFingerprint;
  return gravarConfig(dirConfig, *noDisco);
}

}  // namespace

// With m = 1h, 100min leaves r = 40min; 40 + 40 is not below 60, so 20min are added to give 2h.
// For -90min, r becomes 30min, a tie, and the result moves away from zero to -2h.
nanoseconds arredondar(nanoseconds d, nanoseconds m) {
  // Also keeps a zero m away from the remainder below, where it would be a division by zero.
  if (m.count() <= 0) return d;
  const auto menosQueMetade = [](std::int64_t x, std::int64_t y) {
    // Twice a remainder can exceed the signed range but fits in 64 unsigned bits, so the doubling
    // is done unsigned.
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) <
           static_cast<std::uint64_t>(y);
  };
  std::int64_t r = d.count() % m.count();
  if (d.count() < 0) {
    // The remainder takes the sign of d, and its size is below m, so negating it cannot overflow.
    r = -r;
    if (menosQueMetade(r, m.count())) return d + nanoseconds(r);
    std::int64_t d1 = 0;
    if (!__builtin_sub_overflow(d.count(), m.count() - r, &d1)) return nanoseconds(d1);
    return kMinima;
  }
  if (menosQueMetade(r, m.count())) return d - nanoseconds(r);
  std::int64_t d1 = 0;
  if (!__builtin_add_overflow(d.count(), m.count() - r, &d1)) return nanoseconds(d1);
  return kMaxima;
}

Resultado<RespostaRenovacao> decodificarRenovacao(std::string_view corpo) {
  auto dados = dadosDoEnvelope(corpo);
  if (!dados) return falha(dados.error());
  RespostaRenovacao r;
  // Maps each JSON name to the member it fills; the first one of the wrong type ends the decoding.
  // An empty certPem passes here and is refused by renovarCertificado.
  struct Campo {
    const char* chave;
    std::string RespostaRenovacao::*membro;
  };
  for (const Campo& c :
       {Campo{"certPem", &RespostaRenovacao::certPem}, Campo{"caPem", &RespostaRenovacao::caPem},
        Campo{"certNotAfter", &RespostaRenovacao::certNotAfter},
        Campo{"certFingerprint", &RespostaRenovacao::certFingerprint}}) {
    auto t = membroTexto(*dados, c.chave);
    if (!t) return falha(t.error());
    r.*c.membro = std::move(*t);
  }
  return r;
}

Resultado<ValidadesRenovadas> renovarCertificado(rede::ClienteHttp& http,
                                                 ConfigCompartilhada& compartilhada,
                                                 const fs::path& dirConfig,
                                                 const OpcoesRenovacao& o) {
  // One snapshot serves the whole attempt, so a change to the shared record meanwhile cannot mix
  // two configurations in the requests.
  const std::shared_ptr<const Config> cfg = compartilhada.atual();
  auto atual = certificadoDoConfig(*cfg);
  if (!atual) return falha(atual.error());
  if (o.cofre == nullptr) return falha("sem cofre", Tipo::Invalido);
  auto chave = chaveDoCofre(*cfg, *o.cofre);
  if (!chave) return falha("ler chave do cofre", chave.error());
  auto prova =
      provarPosse(http, *cfg, *chave,
                  {"pedir desafio de renovacao", "desafio de renovacao recusado"}, o.backend);
  if (!prova) return falha(prova.error());
  // The vault key signs the request again, so renewal never writes to the vault; the subject is
  // now the device's own ID.
  auto csr = cripto::gerarCsr(*chave, cfg->DeviceID, kOrganizacaoCsr);
  if (!csr) return falha("criar CSR de renovacao", csr.error());

  const nlohmann::ordered_json corpo = {{"nonce", prova->nonce},
                                        {"assinatura", prova->assinatura},
                                        {"csr", *csr},
                                        {"agentVersion", kVersao}};
  auto r = pedirAoBackend(http, *cfg, "POST", rotaDispositivo(cfg->DeviceID, "renovar"), &corpo,
                          o.backend);
  if (!r) return falha("pedir renovacao", r.error());
  if (r->status != 200) {
    return falha(
        fmt::format("renovacao recusada (HTTP {}): {}", r->status, trechoDaResposta(r->corpo)),
        Tipo::Recusado);
  }
  auto resposta = decodificarRenovacao(r->corpo);
  // A truncated body is refused even when what arrived still decodes.
  if (!resposta || resposta->certPem.empty() || r->cortada) {
    return falha(fmt::format("resposta de renovacao ilegivel: {}", trechoDaResposta(r->corpo)),
                 Tipo::Invalido);
  }
  auto novo = cripto::Certificado::lerPem(resposta->certPem);
  if (!novo) {
    if (novo.error().tipo() == Tipo::NaoEncontrado) {
      return falha("certificado novo ilegivel", Tipo::Invalido);
    }
    return falha(novo.error());
  }
  // The key type is tested first, so only an EC key reaches the comparison. A certificate for
  // another key would be useless with the one in the vault.
  if (!novo->chavePublica().ehEc() || !novo->mesmaChave(*chave)) {
    return falha("certificado novo nao casa com a chave do cofre — recusado", Tipo::Recusado);
  }

  compartilhada.trocarCertificado(resposta->certPem,
                                  resposta->caPem.empty() ? cfg->CAPEM : resposta->caPem,
                                  rfc3339Utc(novo->naoDepois()), resposta->certFingerprint);
  // The record is fetched again because cfg still points to the snapshot with the old certificate.
  if (auto g = gravarCertificado(dirConfig, *compartilhada.atual()); !g) {
    return falha("certificado renovado mas NAO gravado", g.error());
  }
  return ValidadesRenovadas{atual->naoDepois(), novo->naoDepois()};
}

// The result says whether the loop should go on, not whether a renewal worked: a failed attempt
// also returns true.
bool verificarRenovacao(rede::ClienteHttp& http, ConfigCompartilhada& cfg,
                        const fs::path& dirConfig, nanoseconds margem, Relogio& relogio,
                        const OpcoesRenovacao& o) {
  const std::shared_ptr<const Config> atual = cfg.atual();
  auto cert = certificadoDoConfig(*atual);
  if (!cert) {
    logf("renovacao: certificado ilegivel ({}) — nada a fazer", cert.error().mensagem());
    return false;
  }
  const InstanteCivil fim = cert->naoDepois();
  // Negative once the certificate has expired, which still falls inside a positive margin and so
  // leads to a renewal.
  const nanoseconds resta = diferenca(fim, relogio.agoraCivil());
  const nanoseconds folga = margem < nanoseconds(1) ? o.folgaPadrao : margem;
  // With a margin of 720h, 721h left means no renewal, while exactly 720h left starts one.
  if (folga < resta) return true;

  // Rounding serves the log line only: 719h40min is reported as 720h, while the comparison above
  // used the exact value.
  logf(
      "RENOVACAO: certificado vence em {} ({}) e a folga configurada e {} — pedindo certificado "
      "novo SEM re-pareamento",
      duracaoCurta(arredondar(resta, std::chrono::hours(1))), rfc3339Utc(fim), duracaoCurta(folga));
  auto r = renovarCertificado(http, cfg, dirConfig, o);
  // An attempt cut short by the agent's own shutdown is not a failure worth a line.
  if (!r && r.error().tem(Tipo::Cancelado) && o.backend.parada.stop_requested()) return true;
  if (!r) {
    logf("RENOVACAO FALHOU: {} (tentarei de novo em {})", r.error().mensagem(),
         duracaoCurta(o.periodo));
  } else {
    logf(
        "CERTIFICADO RENOVADO: notAfter antigo={} novo={} (mesma chave, mesmo deviceId={}, sem "
        "codigo de pareamento)",
        rfc3339Utc(r->antiga), rfc3339Utc(r->nova), atual->DeviceID);
  }
  return true;
}

void lacoRenovacao(rede::ClienteHttp& http, ConfigCompartilhada& cfg, const fs::path& dirConfig,
                   nanoseconds margem, Relogio& relogio, std::stop_token parada,
                   OpcoesRenovacao o) {
  // A stop also ends a request in flight, so the agent never waits on the backend to quit.
  o.backend.parada = parada;
  while (!parada.stop_requested()) {
    // The first check runs before any sleep, so a certificate already within the margin at start
    // is renewed without waiting a period.
    if (!verificarRenovacao(http, cfg, dirConfig, margem, relogio, o)) return;
    if (!relogio.dormir(parada, o.periodo)) return;
  }
}

}  // namespace zelto::identidade
