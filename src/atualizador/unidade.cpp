#include "atualizador/unidade.h"

#include <cerrno>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace zelto::atualizador {

Resultado<bool> entregarUnidade(pid_t pid, std::chrono::milliseconds limite) {
  const int r = ::sd_notifyf(0, "MAINPID=%ld", static_cast<long>(pid));
  if (r == 0) return false;
  if (r < 0) return falha(erroDoSistema("avisar a unidade systemd", -r));
  // The exit that follows must not reach the manager before the new main process does.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limite).count();
  if (const int b = ::sd_notify_barrier(0, static_cast<std::uint64_t>(us)); b < 0) {
    return falha(erroDoSistema("esperar a unidade systemd ler o aviso", -b));
  }
  return true;
}

}  // namespace zelto::atualizador
