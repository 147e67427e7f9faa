// The calls of morte_na_escrita.h, defined in the program itself so that they come before the C
// library's, for the program's own code and for the shared libraries it loads (SQLite). Each one
// does its work through the system call, or the C library's own function where there is none.

#include "fakes/morte/morte_na_escrita.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelto::teste {
namespace {

std::atomic<std::uint64_t> alvo{0};
std::atomic<std::uint64_t> contadas{0};
std::atomic<bool> contando{false};
std::mutex gatilhoMu;
std::string gatilho;    // protegido por gatilhoMu
std::string fim;        // protegido por gatilhoMu
bool terminou = false;  // protegido por gatilhoMu

// What a descriptor names, for the last words.
std::string nomeDoFd(int fd) {
  char ligacao[64];
  std::snprintf(ligacao, sizeof ligacao, "/proc/self/fd/%d", fd);
  char nome[4096];
  const long n = ::syscall(SYS_readlink, ligacao, nome, sizeof nome - 1);
  return n > 0 ? std::string(nome, static_cast<std::size_t>(n)) : std::string("?");
}

bool arquivoOuDiretorio(int fd, bool diretorioConta) {
  struct stat st {};
  if (::syscall(SYS_fstat, fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || (diretorioConta && S_ISDIR(st.st_mode));
}

void escreverErro(const std::string& s) { (void)::syscall(SYS_write, 2, s.data(), s.size()); }

// One call that counts: dies first when it is the chosen one.
void contar(const char* chamada, const std::string& arquivo) {
  {
    std::lock_guard lk(gatilhoMu);
    if (terminou) return;
    if (!fim.empty() && arquivo.find(fim) != std::string::npos) {
      terminou = true;
      contando = false;
      return;
    }
    if (!contando.load()) {
      if (gatilho.empty() || arquivo.find(gatilho) == std::string::npos) return;
      contando = true;
    }
  }
  const std::uint64_t n = ++contadas;
  if (n != alvo.load()) return;
  escreverErro(std::string("morte antes de ") + chamada + " " + arquivo + "\n");
  ::raise(SIGKILL);
}

void contarFd(const char* chamada, int fd, bool diretorioConta) {
  // Only a path starts the count, so until then a descriptor's call costs nothing.
  if (!contando.load() || !arquivoOuDiretorio(fd, diretorioConta)) return;
  contar(chamada, nomeDoFd(fd));
}

}  // namespace

void armarMorteNaEscrita(std::uint64_t n, std::string_view g, std::string_view f) {
  std::lock_guard lk(gatilhoMu);
  gatilho = std::string(g);
  fim = std::string(f);
  terminou = false;
  contadas = 0;
  alvo = n;
  contando = g.empty();
}

std::uint64_t escritasContadas() { return contadas.load(); }

}  // namespace zelto::teste

using zelto::teste::contar;
using zelto::teste::contarFd;

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  contarFd("write", fd, false);
  return ::syscall(SYS_write, fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t onde) {
  contarFd("pwrite", fd, false);
  return ::syscall(SYS_pwrite64, fd, buf, n, onde);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t onde) {
  contarFd("pwrite", fd, false);
  return ::syscall(SYS_pwrite64, fd, buf, n, onde);
}

int fsync(int fd) {
  contarFd("fsync", fd, true);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  contarFd("fdatasync", fd, true);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

int syncfs(int fd) noexcept {
  contarFd("syncfs", fd, true);
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

int ftruncate(int fd, off_t tamanho) noexcept {
  contarFd("ftruncate", fd, false);
  return static_cast<int>(::syscall(SYS_ftruncate, fd, tamanho));
}

int rename(const char* de, const char* para) noexcept {
  contar("rename", std::string(de) + " -> " + para);
  return static_cast<int>(::syscall(SYS_rename, de, para));
}

int unlink(const char* p) noexcept {
  contar("unlink", p);
  return static_cast<int>(::syscall(SYS_unlink, p));
}

int remove(const char* p) noexcept {
  contar("remove", p);
  if (::syscall(SYS_unlink, p) == 0) return 0;
  if (errno != EISDIR) return -1;
  return static_cast<int>(::syscall(SYS_rmdir, p));
}

int mkostemp(char* modelo, int flags) {
  using Real = int (*)(char*, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkostemp"));
  contar("mkostemp", modelo);
  return real(modelo, flags);
}

}  // extern "C"
