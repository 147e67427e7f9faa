/*
 * Starts the new program as a child through a Lancador, and reads from /proc the arguments and
 * path this process was started with. iniciadorReal returns a starter that wraps each launched
 * Processo in a FilhoReal, whose destructor hands the process back to the same Lancador.
 */
#include "atualizador/filho.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/arquivo.h"

namespace zelto::atualizador {

namespace fs = std::filesystem;

namespace {

class FilhoReal final : public Filho {
 public:
  FilhoReal(Processo p, const Lancador& lancador) : p_(std::move(p)), lancador_(lancador) {}
  // A child still running is the new agent: the launcher takes it over, alive.
  ~FilhoReal() override { lancador_.adotar(std::move(p_)); }

  std::optional<int> esperar(std::stop_token parada) override { return p_.esperar(parada); }
  void matar() override { p_.matar(); }
  pid_t pid() const override { return p_.pid(); }

 private:
  Processo p_;
  const Lancador& lancador_;
};

}  // namespace

IniciarFilho iniciadorReal(const Lancador& lancador) {
  // The launcher is captured by reference and each FilhoReal keeps that reference for its
  // destructor, so it must outlive the children's objects as well as this function object.
  return
      [&lancador](const fs::path& exe,
                  const std::vector<std::string>& argumentos) -> Resultado<std::unique_ptr<Filho>> {
        // Standard output and error are this process's; the launcher starts the new agent with no
        // signal blocked and every usual one at its default.
        auto p = lancador.iniciar({.programa = exe.string(),
                                   .argumentos = argumentos,
                                   .erroPara = STDERR_FILENO,
                                   .saida = OpcoesProcesso::Saida::Herdada});
        if (!p) return falha(p.error());
        return std::make_unique<FilhoReal>(std::move(*p), lancador);
      };
}

std::string textoDoFim(int status) {
  if (status == 0) return "<nil>";
  return Execucao{.status = status}.textoFalha();
}

std::vector<std::string> argumentosDesteProcesso() {
  std::vector<std::string> v;
  auto bytes = lerArquivo("/proc/self/cmdline");
  if (!bytes) return v;
  std::size_t i = 0;
  bool primeiro = true;
  while (i < bytes->size()) {
    std::size_t fim = bytes->find('\0', i);
    if (fim == std::string::npos) fim = bytes->size();
    // A NUL ends each argument: for prog, a, an empty one and b, the result is a, the empty one
    // and b. The first entry is the program name and is dropped.
    if (!primeiro) v.emplace_back(bytes->substr(i, fim - i));
    primeiro = false;
    i = fim + 1;
  }
  return v;
}

Resultado<fs::path> executavelDesteProcesso() {
  std::error_code ec;
  const fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return falha(erroDoSistema("executavel deste processo", ec.value()));
  // canonical needs the file to exist, so a program already removed from disk gives an error here.
  fs::path real = fs::canonical(link, ec);
  if (ec) return falha(erroDoSistema(fmt::format("resolver {}", link.string()), ec.value()));
  return real;
}

}  // namespace zelto::atualizador
