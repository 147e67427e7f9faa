#pragma once
// The hand-over to a login unit: under a systemd service the process that started the new
// version is the unit's main process, and its exit after a confirmed update would end the unit
// with the new version in it. It names the new version as the main process first. Any thread.

#include <chrono>

#include <sys/types.h>

#include "base/erro.h"

namespace zelto::atualizador {

// How long the service manager has to acknowledge the hand-over.
inline constexpr std::chrono::milliseconds kLimiteEntregaUnidade{5000};

// Sends "MAINPID=<pid>" on the manager's notification socket ($NOTIFY_SOCKET) and waits, up to
// `limite`, until the manager has read it. False when this process runs under no service manager
// (nothing is sent). Blocks.
[[nodiscard]] Resultado<bool> entregarUnidade(
    pid_t pid, std::chrono::milliseconds limite = kLimiteEntregaUnidade);

}  // namespace zelto::atualizador
