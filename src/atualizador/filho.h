#pragma once
// The new version's process during an update attempt: started with this process's arguments,
// the launcher's environment, this working directory, an empty standard input, and this
// process's standard output and error. It must outlive the process that starts it: dropping a
// Filho whose child still runs hands the child to the launcher, which never kills it.
// esperar() on one thread, matar() on any.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/erro.h"
#include "base/processo.h"

namespace zelto::atualizador {

class Filho {
 public:
  virtual ~Filho() = default;
  // Blocks until the child ends: its exit status, or 128+signal when a signal ended it; nullopt
  // when `parada` is signalled first (the child then runs on).
  virtual std::optional<int> esperar(std::stop_token parada) = 0;
  // SIGKILL, unless the child's end has already been collected.
  virtual void matar() = 0;
  virtual pid_t pid() const = 0;
};

// Starts `exe` with `argumentos` after the program name.
using IniciarFilho = std::function<Resultado<std::unique_ptr<Filho>>(
    const std::filesystem::path& exe, const std::vector<std::string>& argumentos)>;

// Starts real children through `lancador`, which must outlive what it returns.
IniciarFilho iniciadorReal(const Lancador& lancador);

// The way an ended child is reported (%v of the wait's error): "<nil>" for status 0, else
// "exit status N" or "signal: killed".
std::string textoDoFim(int status);

// This process's arguments after the program name (/proc/self/cmdline).
std::vector<std::string> argumentosDesteProcesso();
// The running program's file with every symbolic link resolved.
Resultado<std::filesystem::path> executavelDesteProcesso();

}  // namespace zelto::atualizador
