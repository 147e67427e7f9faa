/*
 * Builds each line before taking the one process-wide mutex, then hands it to the capturer or
 * writes it to the outputs. Changing either destination takes the same mutex.
 */
#include "base/log.h"

#include <cerrno>
#include <mutex>

#include <unistd.h>

#include "base/formato.h"
#include "base/relogio.h"

namespace zelto {
namespace {

struct EstadoLog {
  std::mutex mu;
  int arquivo = -1;                                  // protegido por mu
  std::function<void(std::string_view)> capturador;  // protegido por mu
};

EstadoLog& estado() {
  static EstadoLog e;
  return e;
}

// write may take only part of the bytes, so the loop sends the rest: 60 of 100 taken leaves 40.
bool escreverTudo(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void logar(std::string_view mensagem) {
  std::string linha = prefixoDeLog(relogioReal().agoraCivil());
  linha.append(mensagem);
  if (linha.empty() || linha.back() != '\n') linha.push_back('\n');
  EstadoLog& e = estado();
  // One lock for the whole line, so lines from different threads never interleave.
  std::lock_guard lk(e.mu);
  if (e.capturador) {
    // Runs with mu held, so the capturer must not log: the mutex is not recursive.
    e.capturador(linha);
    return;
  }
  if (e.arquivo >= 0) escreverTudo(e.arquivo, linha);
  escreverTudo(STDERR_FILENO, linha);
}

void usarArquivoDeLog(int fd) {
  EstadoLog& e = estado();
  std::lock_guard lk(e.mu);
  // Closed under mu, so no line is halfway into the old descriptor; passing the current one again
  // keeps it open.
  if (e.arquivo >= 0 && e.arquivo != fd) ::close(e.arquivo);
  e.arquivo = fd;
}

int arquivoDeLog() {
  EstadoLog& e = estado();
  std::lock_guard lk(e.mu);
  return e.arquivo;
}

void capturarLogParaTeste(std::function<void(std::string_view)> f) {
  EstadoLog& e = estado();
  std::lock_guard lk(e.mu);
  e.capturador = std::move(f);
}

}  // namespace zelto
