/*
 * Turns the release channel's answer into a manifest the caller can act on. buscarManifesto checks
 * the key, makes the request, and passes the body to verificarEnvelope, which opens the outer
 * JSON, verifies the signature over the inner bytes and only then parses those same bytes. The
 * JSON helpers share one rule: absent or null leaves the default, a wrong type fails the whole
 * decode. Nothing here keeps state between calls, and failures travel back as Resultado values.
 */
#include "atualizador/manifesto.h"

#include <charconv>
#include <limits>
#include <vector>

#include "identidade/backend.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/cripto.h"
#include "base/formato.h"

namespace zelto::atualizador {

namespace {

using nlohmann::json;

bool noAlfabeto(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// How many bytes a decoder gets from `texto` before it meets its first fault: whole groups of
// four, and a final padded group.
std::size_t bytesAteOErro(std::string_view texto) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 4 <= texto.size(); i += 4) {
    const std::string_view g = texto.substr(i, 4);
    const bool ultimo = i + 4 == texto.size();
    if (noAlfabeto(g[0]) && noAlfabeto(g[1]) && noAlfabeto(g[2]) && noAlfabeto(g[3])) {
      n += 3;
      continue;
    }
    // Padding counts only in the last group: "QUJDQQ==" gives 3 + 1 = 4 and "QUJDQUI=" gives 3 + 2
    // = 5. A tail shorter than four characters adds nothing, so "QUJDQU" gives 3.
    if (ultimo && noAlfabeto(g[0]) && noAlfabeto(g[1])) {
      if (g[2] == '=' && g[3] == '=') n += 1;
      if (noAlfabeto(g[2]) && g[3] == '=') n += 2;
    }
    break;
  }
  return n;
}

// Reads one dotted part as a number that is never negative, because the cut at "-" removes a sign
// along with any suffix: "2-rc1" gives 2 and "-5" gives 0. A missing part, trailing letters as in
// "2x", or a value beyond 64 bits also gives 0.
std::int64_t componente(const std::vector<std::string_view>& partes, std::size_t i) {
  if (i >= partes.size()) return 0;
  std::string_view p = partes[i];
  if (auto traco = p.find('-'); traco != std::string_view::npos) p = p.substr(0, traco);
  if (p.empty()) return 0;
  // from_chars does not accept a leading plus sign, so it is dropped first.
  if (p.front() == '+') p.remove_prefix(1);
  std::int64_t v = 0;
  auto [fim, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc{} || fim != p.data() + p.size() || p.empty()) return 0;
  return v;
}

// Keeps empty pieces, so the result has at least one element: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece.
std::vector<std::string_view> dividir(std::string_view s) {
  std::vector<std::string_view> v;
  for (;;) {
    const auto ponto = s.find('.');
    v.push_back(s.substr(0, ponto));
    if (ponto == std::string_view::npos) break;
    s.remove_prefix(ponto + 1);
  }
  return v;
}

// Names the JSON type for error messages. Null would fall through to "object", but the callers
// deal with null before they get here.
const char* nomeDoTipo(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

Erro tipoErrado(const json& v, std::string_view campo, std::string_view esperado) {
  return Erro(fmt::format("json: valor {} no campo \"{}\" nao e do tipo {}", nomeDoTipo(v), campo,
                          esperado),
              Tipo::Invalido);
}

// A text member: missing or null leaves `destino` as it is.
Resultado<> texto(const json& o, const char* campo, std::string& destino) {
  auto it = o.find(campo);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(tipoErrado(*it, campo, "string"));
  destino = it->get<std::string>();
  return {};
}

// Parses with exceptions turned off, so malformed text comes back as a discarded value and becomes
// an ordinary error. Null is let through on purpose: both decoders answer it with an empty record.
Resultado<json> objetoJson(std::string_view bytes) {
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return falha("json: texto invalido", Tipo::Invalido);
  if (!j.is_null() && !j.is_object()) {
    return std::unexpected(
        Erro(fmt::format("json: valor {} nao e um objeto", nomeDoTipo(j)), Tipo::Invalido));
  }
  return j;
}

Resultado<ManifestoArtefato> artefato(const json& a) {
  ManifestoArtefato r;
  if (a.is_null()) return r;
  if (!a.is_object()) return std::unexpected(tipoErrado(a, "artefatos", "object"));
  if (auto t = texto(a, "arquivo", r.Arquivo); !t) return std::unexpected(t.error());
  if (auto t = texto(a, "sha256", r.SHA256); !t) return std::unexpected(t.error());
  if (auto it = a.find("bytes"); it != a.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 would wrap to a
    // negative number in the conversion below; it is refused instead. A number written as 10.0 is
    // a float and is refused too.
    if (it->is_number_integer() &&
        !(it->is_number_unsigned() &&
          it->get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      r.Bytes = it->get<std::int64_t>();
    } else {
      return std::unexpected(tipoErrado(*it, "bytes", "int64"));
    }
  }
  return r;
}

}  // namespace

Resultado<std::string> chavePublica(std::string_view texto) {
  const std::string_view t = aparar(texto);
  if (t.empty()) return falha("binario sem chave publica de release cravada", Tipo::Invalido);
  auto bytes = decodificarBase64(t);
  // n serves only the error text: the decoded length when the Base64 is valid but the size is
  // wrong, else the bytes readable before the fault.
  const std::size_t n = bytes ? bytes->size() : bytesAteOErro(t);
  if (!bytes || bytes->size() != 32) {
    return falha(fmt::format("chave publica de release ilegivel ({} bytes)", n), Tipo::Invalido);
  }
  return *bytes;
}

// The first differing part decides, compared as numbers: 1.10.0 against 1.9.3 gives 10 - 9 = 1, so
// it is newer. "1.2" equals "1.2.0", and "2.0.0-beta" equals "2.0.0", so a suffix alone never
// makes a version newer. Callers should rely on the sign, not the size.
std::int64_t compararVersao(std::string_view a, std::string_view b) {
  const auto pa = dividir(a), pb = dividir(b);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::int64_t x = componente(pa, i), y = componente(pb, i);
    if (x == y) continue;
    std::int64_t d = 0;
    // Both are non-negative, so only a difference near the extremes can overflow.
    if (__builtin_sub_overflow(x, y, &d)) return x > y ? 1 : -1;
    return d;
  }
  return 0;
}

Resultado<EnvelopeAssinado> decodificarEnvelope(std::string_view corpo) {
  auto j = objetoJson(corpo);
  if (!j) return std::unexpected(j.error());
  EnvelopeAssinado e;
  if (j->is_null()) return e;
  if (auto t = texto(*j, "chaveId", e.ChaveID); !t) return std::unexpected(t.error());
  if (auto t = texto(*j, "assinatura", e.Assinatura); !t) return std::unexpected(t.error());
  if (auto t = texto(*j, "manifesto", e.Manifesto); !t) return std::unexpected(t.error());
  return e;
}

Resultado<Manifesto> decodificarManifesto(std::string_view bytes) {
  auto j = objetoJson(bytes);
  if (!j) return std::unexpected(j.error());
  Manifesto m;
  if (j->is_null()) return m;
  for (auto [campo, destino] :
       {std::pair{"canal", &m.Canal}, std::pair{"versao", &m.Versao},
        std::pair{"publicadoEm", &m.PublicadoEm}, std::pair{"notas", &m.Notas}}) {
    if (auto t = texto(*j, campo, *destino); !t) return std::unexpected(t.error());
  }
  if (auto it = j->find("artefatos"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(tipoErrado(*it, "artefatos", "object"));
    for (auto& [plataforma, valor] : it->items()) {
      // Entries for every platform are decoded and kept, so a malformed one fails the whole
      // manifest even when it is not for this platform.
      auto a = artefato(valor);
      if (!a) return std::unexpected(a.error());
      m.Artefatos[plataforma] = std::move(*a);
    }
  }
  return m;
}

Resultado<ManifestoVerificado> verificarEnvelope(std::string_view corpo, std::string_view chave32) {
  auto env = decodificarEnvelope(corpo);
  if (!env) return falha("envelope ilegivel", env.error());
  auto bytes = decodificarBase64(env->Manifesto);
  if (!bytes) return falha("manifesto nao e base64", bytes.error());
  auto assinatura = decodificarBase64(env->Assinatura);
  if (!assinatura) return falha("assinatura nao e base64", assinatura.error());
  // The signature covers the decoded bytes exactly as they were sent. Parsing and writing the JSON
  // again before this check could change spacing or member order and make a good signature fail.
  if (!cripto::verificarEd25519(chave32, *bytes, *assinatura)) {
    return falha(fmt::format("MANIFESTO RECUSADO: assinatura Ed25519 invalida (chaveId={}, {} "
                             "bytes de manifesto) — nada sera baixado",
                             env->ChaveID, bytes->size()),
                 Tipo::Recusado);
  }
  auto m = decodificarManifesto(*bytes);
  if (!m) return falha("manifesto assinado, mas ilegivel", m.error());
  // chaveId comes from the envelope, outside the signed bytes. It is passed on as a label and
  // takes no part in choosing the key, which is chave32.
  return ManifestoVerificado{std::move(*m), env->ChaveID};
}

Resultado<rede::RespostaHttp> pedirRelease(rede::ClienteHttp& http, const identidade::Config& cfg,
                                           std::string_view rota, const OpcoesRelease& o,
                                           std::function<bool(std::string_view)> receber) {
  rede::PedidoHttp p;
  p.metodo = "GET";
  p.url = semBarraFinal(cfg.BackendURL) + std::string(rota);
  p.cabecalhos = {{"X-Agent-Device", cfg.DeviceID},
                  {"User-Agent", identidade::identificacaoAgente()}};
  p.limite = o.limite;
  p.parada = o.parada;
  // The size limit below applies only to a body held in memory; on this path the receiver has to
  // bound what it accepts.
  if (receber) return http.baixarPara(p, std::move(receber));
  p.limiteCorpo = o.limiteManifesto;
  return http.pedir(p);
}

Resultado<ManifestoVerificado> buscarManifesto(rede::ClienteHttp& http,
                                               const identidade::Config& cfg,
                                               std::string_view chaveTexto,
                                               const OpcoesRelease& o) {
  // An unusable key ends the fetch before any network traffic.
  auto chave = chavePublica(chaveTexto);
  if (!chave) return std::unexpected(chave.error());
  auto r = pedirRelease(http, cfg, kRotaManifesto, o);
  if (!r) return falha("baixar manifesto", r.error());
  // pedirRelease reports any status as a success, so it is judged here. Even another 2xx is
  // refused, and at most a short piece of the body goes into the message.
  if (r->status != 200) {
    return falha(
        fmt::format("canal de release respondeu HTTP {}: {}", r->status, cortar(r->corpo, 200)),
        Tipo::Recusado);
  }
  return verificarEnvelope(r->corpo, *chave);
}

}  // namespace zelto::atualizador
