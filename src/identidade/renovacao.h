#pragma once
// Certificate renewal: a background loop that checks the device certificate twice a day and,
// within the margin of its end, asks the backend for a new one for the same key and device,
// proving possession of the key with the device challenge. The loop runs on its own thread; the
// shared configuration it changes may be read by any thread meanwhile.

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "identidade/backend.h"
#include "identidade/cofre.h"
#include "identidade/config.h"

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::identidade {

struct OpcoesRenovacao {
  Duracao periodo = std::chrono::hours(12);  // between two checks, and before a retry
  // The margin used when the one handed over is under one nanosecond (0 or negative).
  std::chrono::nanoseconds folgaPadrao = std::chrono::hours(720);
  OpcoesBackend backend{};
  Cofre* cofre = nullptr;  // required; without it: "sem cofre"
};

// What a renewal answer carries, under "result" then "data".
struct RespostaRenovacao {
  std::string certPem;
  std::string caPem;
  std::string certNotAfter;  // not used: the certificate's own date is what counts
  std::string certFingerprint;
};
// Missing members read as empty; Invalido when the text is not JSON or a member is not a text.
[[nodiscard]] Resultado<RespostaRenovacao> decodificarRenovacao(std::string_view corpo);

struct ValidadesRenovadas {
  InstanteCivil antiga;  // end of validity of the certificate replaced
  InstanteCivil nova;
};

// One attempt. On success the shared record carries the new certPem, caPem (kept when the answer's
// is empty), certNotAfter (read from the certificate, UTC) and certFingerprint, and config.json
// (in `dirConfig`) too. A certificate for another key is refused (Recusado) and nothing changes. A
// failure to save leaves the new certificate in memory: "certificado renovado mas NAO gravado: %w".
// Blocks.
[[nodiscard]] Resultado<ValidadesRenovadas> renovarCertificado(
    rede::ClienteHttp& http, ConfigCompartilhada& cfg, const std::filesystem::path& dirConfig,
    const OpcoesRenovacao& o = {});

// One check of the loop: renews when the effective margin reaches the time left, logging what it
// does. False when the configured certificate cannot be read (logged; the loop ends for good).
bool verificarRenovacao(rede::ClienteHttp& http, ConfigCompartilhada& cfg,
                        const std::filesystem::path& dirConfig, std::chrono::nanoseconds margem,
                        Relogio& relogio, const OpcoesRenovacao& o = {});

// The loop: a check at once, then one every `periodo`, until a stop request or an unreadable
// certificate. Blocks; meant for its own thread.
void lacoRenovacao(rede::ClienteHttp& http, ConfigCompartilhada& cfg,
                   const std::filesystem::path& dirConfig, std::chrono::nanoseconds margem,
                   Relogio& relogio, std::stop_token parada, OpcoesRenovacao o = {});

// Go's Duration.Round: to the nearest multiple of m, halves away from zero, saturating.
std::chrono::nanoseconds arredondar(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

}  // namespace zelto::identidade
