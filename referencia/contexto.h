#pragma once
// What the backend, the gateway and the operator interface of the reference service share: the
// store, the keys, the mirror data, the settings and the clock. Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/erro.h"
#include "base/relogio.h"
#include "referencia/banco.h"
#include "referencia/espelho_fonte.h"
#include "referencia/identidade.h"
#include "referencia/referencia.h"

namespace zelto::referencia {

struct Contexto {
  Opcoes opcoes;
  Relogio* relogio = nullptr;
  std::unique_ptr<Banco> banco;
  std::unique_ptr<Identidade> identidade;
  std::unique_ptr<FonteEspelho> espelho;
  std::atomic<std::int64_t> validadeCertificadoSeg{0};

  // Set by the gateway: drops the channel of a device that was just revoked.
  std::function<void(const std::string&)> aoRevogar;  // fixed before the servers start

  std::int64_t agoraSeg() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               relogio->agoraCivil().time_since_epoch())
        .count();
  }
  [[nodiscard]] Resultado<CodigoEmitido> emitirCodigo(const std::string& officeKey,
                                                      const std::string& role);
  [[nodiscard]] Resultado<> revogar(const std::string& deviceId, const std::string& motivo);
};

// Seconds since the epoch as RFC 3339 in UTC ("2026-05-01T12:00:00Z").
std::string rfc3339DeSegundos(std::int64_t s);

}  // namespace zelto::referencia
