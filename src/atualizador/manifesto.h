#pragma once
// The release channel's signed manifest: the release key built into the agent, the version
// order, the one request form both the manifest and the artefact use, and the fetch that
// verifies the Ed25519 signature before a byte of the manifest is believed. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "identidade/config.h"

#include "base/erro.h"
#include "rede/http.h"

namespace zelto::atualizador {

// The release public key fixed when the agent is built (standard Base64 of 32 bytes, or empty).
// Defined in chave_release.cpp, in a library of its own, like the version text.
extern const std::string_view kChavePublicaRelease;

inline constexpr std::string_view kPlataforma = "linux-amd64";
inline constexpr std::string_view kRotaManifesto = "/api/agentes/release/manifesto?canal=estavel";

struct ManifestoArtefato {
  std::string Arquivo;
  std::string SHA256;
  std::int64_t Bytes = 0;
};

struct Manifesto {
  std::string Canal;
  std::string Versao;
  std::string PublicadoEm;
  std::string Notas;
  std::map<std::string, ManifestoArtefato> Artefatos;
};

struct EnvelopeAssinado {
  std::string ChaveID;
  std::string Assinatura;
  std::string Manifesto;
};

// The 32 key bytes of `texto` (blanks around it ignored).
[[nodiscard]] Resultado<std::string> chavePublica(std::string_view texto = kChavePublicaRelease);

// Positive when a is newer than b, 0 when equal for update purposes, negative when older: the
// first three dotted numbers, each cut at its first "-", text that is not a number counting 0.
std::int64_t compararVersao(std::string_view a, std::string_view b);

// JSON decoding of the envelope and of the verified manifest bytes: unknown members ignored, a
// missing or null member left empty, a member of another type Invalido.
[[nodiscard]] Resultado<EnvelopeAssinado> decodificarEnvelope(std::string_view corpo);
[[nodiscard]] Resultado<Manifesto> decodificarManifesto(std::string_view bytes);

struct ManifestoVerificado {
  Manifesto manifesto;
  std::string chaveId;
};

// Steps after the answer arrived: decode the envelope, verify the signature over the decoded
// manifest bytes with `chave32`, decode them. Recusado for a signature that does not verify.
[[nodiscard]] Resultado<ManifestoVerificado> verificarEnvelope(std::string_view corpo,
                                                               std::string_view chave32);

struct OpcoesRelease {
  // The whole exchange: connection, headers and body.
  std::chrono::milliseconds limite = std::chrono::seconds(120);
  // A manifest answer larger than this is refused; the signed envelope is a few hundred bytes.
  std::size_t limiteManifesto = 4 << 20;
  std::stop_token parada{};
};

// One GET to backendUrl + rota with the device and agent headers. Every status is a success.
// With `receber`, the body of a 2xx answer goes to it piece by piece (see
// rede::ClienteHttp::baixarPara). Blocks.
[[nodiscard]] Resultado<rede::RespostaHttp> pedirRelease(
    rede::ClienteHttp& http, const identidade::Config& cfg, std::string_view rota,
    const OpcoesRelease& o = {}, std::function<bool(std::string_view)> receber = {});

// Fetches the stable channel's manifest, verifies it against `chaveTexto` and decodes it. Blocks.
[[nodiscard]] Resultado<ManifestoVerificado> buscarManifesto(
    rede::ClienteHttp& http, const identidade::Config& cfg,
    std::string_view chaveTexto = kChavePublicaRelease, const OpcoesRelease& o = {});

}  // namespace zelto::atualizador
