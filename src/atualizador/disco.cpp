/*
 * Carries out the file operations of an update as POSIX calls and turns errno into an error that
 * names the operation. gravarInteiro builds whole-file replacement on the interface alone, so it
 * works the same over whichever Disco it is given. Descriptors are plain ints that belong to the
 * caller, who must hand each one to fechar.
 */
#include "atualizador/disco.h"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zelto::atualizador {

namespace fs = std::filesystem;

namespace {

class DiscoReal final : public Disco {
 public:
  Resultado<int> criar(const fs::path& p, mode_t modo) override {
    // Unlinking first and then opening with O_EXCL makes the file a new one: a leftover or a
    // symbolic link at the path is removed, not followed, and a file created in between makes the
    // open fail.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return falha(erroDoSistema(fmt::format("remove {}", p.string()), errno));
    }
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modo);
    if (fd < 0) return falha(erroDoSistema(fmt::format("open {}", p.string()), errno));
    // The umask may have narrowed the mode.
    if (::fchmod(fd, modo) != 0) {
      // Saved because close and unlink may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      ::unlink(p.c_str());
      return falha(erroDoSistema(fmt::format("chmod {}", p.string()), e));
    }
    return fd;
  }
  Resultado<int> abrirLeitura(const fs::path& p) override {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return falha(erroDoSistema(fmt::format("open {}", p.string()), errno));
    return fd;
  }
  Resultado<std::size_t> ler(int fd, char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return falha(erroDoSistema("read", errno));
    }
  }
  Resultado<> escrever(int fd, std::string_view bytes) override {
    // write may take fewer bytes than asked, so the view shrinks by what was taken until nothing
    // is left; empty input makes no call.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return falha(erroDoSistema("write", errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Resultado<> sincronizar(int fd) override {
    if (::fsync(fd) != 0) return falha(erroDoSistema("sync", errno));
    return {};
  }
  Resultado<> fechar(int fd) override {
    if (::close(fd) != 0) return falha(erroDoSistema("close", errno));
    return {};
  }
  Resultado<> mudarModo(const fs::path& p, mode_t modo) override {
    if (::chmod(p.c_str(), modo) != 0) {
      return falha(erroDoSistema(fmt::format("chmod {}", p.string()), errno));
    }
    return {};
  }
  Resultado<> renomear(const fs::path& de, const fs::path& para) override {
    if (::rename(de.c_str(), para.c_str()) != 0) {
      return falha(erroDoSistema(fmt::format("rename {} {}", de.string(), para.string()), errno));
    }
    return {};
  }
  Resultado<> remover(const fs::path& p) override {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return falha(erroDoSistema(fmt::format("remove {}", p.string()), errno));
    }
    return {};
  }
  Resultado<> sincronizarDiretorio(const fs::path& dir) override {
    // parent_path() of a bare file name is empty, and stands here for the current directory.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return falha(erroDoSistema(fmt::format("open {}", dir.string()), errno));
    const int r = ::fsync(fd);
    const int e = errno;
    ::close(fd);
    if (r != 0) return falha(erroDoSistema(fmt::format("sync {}", dir.string()), e));
    return {};
  }
  Resultado<std::uint64_t> espacoLivre(const fs::path& dir) override {
    struct statvfs v {};
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &v) != 0) {
      return falha(erroDoSistema(fmt::format("statvfs {}", dir.string()), errno));
    }
    // Blocks are counted in units of f_frsize: 1000 free blocks of 4096 bytes give 4096000. The
    // cast comes first so that the product is made in 64 bits.
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  }
};

}  // namespace

Disco& discoReal() {
  static DiscoReal d;
  return d;
}

Resultado<> gravarInteiro(Disco& d, const fs::path& p, std::string_view bytes, mode_t modo) {
  // Placed beside the target because rename works only within one file system.
  const fs::path tmp = p.string() + ".tmp";
  auto fd = d.criar(tmp, modo);
  if (!fd) return falha(fd.error());
  auto escrito = d.escrever(*fd, bytes);
  if (escrito) escrito = d.sincronizar(*fd);
  // Closed on failure too, so the descriptor does not leak. A close error counts only when the
  // write and the flush went well, which keeps the first failure as the one returned.
  auto fechado = d.fechar(*fd);
  if (escrito && !fechado) escrito = fechado;
  if (escrito) escrito = d.renomear(tmp, p);
  if (!escrito) {
    (void)d.remover(tmp);
    return escrito;
  }
  // The rename is already whole; flushing the directory only makes it durable.
  (void)d.sincronizarDiretorio(p.parent_path());
  return {};
}

}  // namespace zelto::atualizador
