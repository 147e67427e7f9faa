// abrir-espelho: serves a copied mirror folder to this machine's browser, read-only, on
// 127.0.0.1. Usage: abrir-espelho [-porta N] [pasta]. Without a folder, the one the program sits
// in when it holds a mirror (where every pass puts it), else the current one.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "visor/servidor.h"
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace v = zelto::visor;

constexpr char kUso[] =
    "uso: abrir-espelho [-porta N] [pasta]\n"
    "  Abre no navegador desta maquina a copia do espelho que esta na pasta (a do LEIA-ME.txt).\n"
    "  Sem pasta: a do programa, se ela tiver um espelho; senao a pasta atual.\n";

// A signal can interrupt the program in the middle of a printf or an allocation, so only
// async-signal-safe calls are allowed here: write and _exit. No destructor runs and stdio is not
// flushed.
void encerrar(int) {
  constexpr char kFim[] = "\nEspelho fechado.\n";
  (void)!::write(STDOUT_FILENO, kFim, sizeof kFim - 1);
  ::_exit(0);
}

fs::path pastaPadrao(const char* argv0) {
  std::error_code ec;
  // The link gives the program's real location whatever the current folder is.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without /proc (or with it closed to a process that changed user), the path it was run by.
  if (ec && argv0 != nullptr && std::string_view(argv0).find('/') != std::string_view::npos) {
    exe = fs::absolute(argv0, ec);
  }
  // `ec` still holds the outcome of the last lookup. If the link could not be read and argv[0] is
  // a bare name without '/', it stays set and the current folder is used.
  if (!ec && !v::acharEscritorios(exe.parent_path()).empty()) return exe.parent_path();
  return fs::current_path(ec);
}

}  // namespace

int main(int argc, char** argv) {
  v::OpcoesServidor o;
  bool temPasta = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // "-porta" as the last argument has no value, so it falls through to the usage message and
    // exit code 2.
    if ((a == "-porta" || a == "--porta") && i + 1 < argc) {
      char* fim = nullptr;
      const long p = std::strtol(argv[++i], &fim, 10);
      // `fim` stops at the first character that is not part of the number, so "80x" is refused.
      // The range check makes the cast to 16 bits lossless.
      if (*fim != '\0' || p < 0 || p > 65535) {
        std::fputs(kUso, stderr);
        return 2;
      }
      o.porta = static_cast<std::uint16_t>(p);
    } else if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kUso, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && !temPasta) {
      o.raiz = a;
      temPasta = true;
    } else {
      std::fputs(kUso, stderr);
      return 2;
    }
  }
  if (!temPasta) o.raiz = pastaPadrao(argc > 0 ? argv[0] : nullptr);
  std::error_code ec;
  if (!fs::is_directory(o.raiz, ec)) {
    std::fprintf(stderr, "abrir-espelho: %s nao e uma pasta\n", o.raiz.c_str());
    return 1;
  }

  auto s = v::Servidor::abrir(o);
  if (!s) {
    std::fprintf(stderr, "abrir-espelho: %s\n", s.error().c_str());
    return 1;
  }
  std::signal(SIGINT, encerrar);
  std::signal(SIGTERM, encerrar);
  // With SIGPIPE ignored, writing to a connection the browser has closed returns an error instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("Espelho aberto em %s\n", (*s)->endereco().c_str());
  std::printf("Pasta: %s\n", o.raiz.c_str());
  const auto escritorios = (*s)->escritorios();
  if (escritorios.empty()) {
    std::printf(
        "Nenhum espelho nesta pasta: rode o abrir-espelho na pasta do LEIA-ME.txt ou "
        "passe a pasta como argumento.\n");
  }
  for (const auto& e : escritorios) {
    // An unreadable office is reported and skipped, so the others are still listed.
    if (!e.resumo) {
      std::printf("Escritorio %s: banco ilegivel (%s)\n", e.escritorio.id.c_str(),
                  e.resumo.error().texto.c_str());
      continue;
    }
    long long total = 0;
    for (const auto& c : e.resumo->consultas) total += c.linhas;
    std::printf("Escritorio %s: %lld registros em %zu consultas\n", e.escritorio.id.c_str(), total,
                e.resumo->consultas.size());
  }
  std::printf("Abra o endereco acima no navegador desta maquina. Ctrl-C encerra.\n");
  // stdout is buffered in full when it is not a terminal, and encerrar leaves without flushing, so
  // the address has to go out before the server starts.
  std::fflush(stdout);
  (*s)->rodar();
  return 0;
}
