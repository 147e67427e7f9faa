/*
 * Wraps POSIX file calls and returns their failures as error values built from errno and the path.
 * Writing has two stages: gravarAoLado fills a new temporary in the target's own directory, and
 * gravarAtomico renames it over the target; temporarioDeGravacao knows the names this leaves if
 * the rename never happens. The private variants reuse the plain functions and tighten permissions
 * around them. No state is kept between calls.
 */
#include "base/arquivo.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto {

namespace fs = std::filesystem;

Resultado<> criarDiretorio(const fs::path& dir, fs::perms modo) {
  if (dir.empty()) return {};
  fs::path atual;
  // Iterating a path yields its components from the top, so for /a/b the loop visits /, /a and
  // /a/b, and a parent exists before its child is made.
  for (const auto& parte : dir) {
    atual /= parte;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory passes as one. A directory that
    // already exists keeps its mode.
    if (::stat(atual.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return falha(erroDoSistema(fmt::format("mkdir {}", atual.string()), ENOTDIR));
      }
      continue;
    }
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(atual.c_str(), static_cast<mode_t>(modo)) != 0 && errno != EEXIST) {
      return falha(erroDoSistema(fmt::format("mkdir {}", atual.string()), errno));
    }
    // The umask may have narrowed the mode; set the one asked for.
    ::chmod(atual.c_str(), static_cast<mode_t>(modo));
  }
  return {};
}

Resultado<> criarDiretorioPrivado(const fs::path& dir) {
  if (auto r = criarDiretorio(dir, fs::perms::owner_all); !r) return r;
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return falha(erroDoSistema(fmt::format("stat {}", dir.string()), errno));
  }
  // The mask 07777 takes in setuid, setgid and sticky too, so 02700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return falha(erroDoSistema(fmt::format("chmod {}", dir.string()), errno));
  }
  return {};
}

Resultado<> tornarPrivado(const fs::path& caminho, int fd) {
  struct stat st {};
  // With a descriptor, both the check and the change act on the opened file, even if the path is
  // renamed meanwhile; caminho then only feeds the error text.
  const int r = fd >= 0 ? ::fstat(fd, &st) : ::stat(caminho.c_str(), &st);
  if (r != 0) {
    if (errno == ENOENT) return {};
    return falha(erroDoSistema(fmt::format("stat {}", caminho.string()), errno));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return {};
  // The mask only removes bits: 0644 becomes 0600, while 0444 becomes 0400 and gains no write bit.
  const mode_t modo = st.st_mode & 0600;
  const int c = fd >= 0 ? ::fchmod(fd, modo) : ::chmod(caminho.c_str(), modo);
  if (c != 0) return falha(erroDoSistema(fmt::format("chmod {}", caminho.string()), errno));
  return {};
}

Resultado<std::string> gravarAoLado(const fs::path& caminho, std::string_view bytes, fs::perms modo,
                                    bool sincronizar) {
  // mkostemp overwrites the six X in place, so afterwards modelo holds the real name. Staying in
  // the target's directory is what lets rename replace the target in one step.
  std::string modelo = caminho.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
  if (fd < 0) return falha(erroDoSistema(fmt::format("open {}", modelo), errno));
  // numero is taken by value, so the close and unlink inside cannot change the errno being
  // reported.
  auto desistir = [&](std::string palavras, int numero) {
    ::close(fd);
    ::unlink(modelo.c_str());
    return falha(erroDoSistema(std::move(palavras), numero));
  };
  // fchmod ignores the umask, and it runs before any byte is written, so the content never sits
  // under another mode than the one asked for, apart from mkostemp's 0600 on an empty file.
  if (::fchmod(fd, static_cast<mode_t>(modo)) != 0) {
    return desistir(fmt::format("chmod {}", modelo), errno);
  }
  std::string_view resto = bytes;
  // write may accept fewer bytes than offered; the loop goes on from where it stopped. Empty input
  // gives an empty file.
  while (!resto.empty()) {
    const ssize_t n = ::write(fd, resto.data(), resto.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return desistir(fmt::format("write {}", caminho.string()), errno);
    }
    resto.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the caller renames, or a crash could leave the final name
  // on an incomplete file.
  if (sincronizar && ::fsync(fd) != 0) {
    return desistir(fmt::format("sync {}", caminho.string()), errno);
  }
  // close can report a delayed write error, so the temporary is dropped. desistir is not used here
  // because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(modelo.c_str());
    return falha(erroDoSistema(fmt::format("close {}", caminho.string()), errno));
  }
  return modelo;
}

Resultado<> gravarAtomico(const fs::path& caminho, std::string_view bytes, fs::perms modo) {
  auto t = gravarAoLado(caminho, bytes, modo, true);
  if (!t) return falha(t.error());
  const std::string& modelo = *t;
  if (::rename(modelo.c_str(), caminho.c_str()) != 0) {
    const int e = errno;
    ::unlink(modelo.c_str());
    return falha(erroDoSistema(fmt::format("rename {}", caminho.string()), e));
  }
  // Make the rename itself durable; a failure here leaves a whole file either way.
  const fs::path pai = caminho.has_parent_path() ? caminho.parent_path() : fs::path(".");
  // The new name is recorded in the directory, so the directory is what gets flushed. A bare file
  // name has no parent path and uses "." instead.
  const int dfd = ::open(pai.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool temporarioDeGravacao(std::string_view nome, std::string_view alvo) {
  constexpr std::string_view kMarca = ".tmp-";
  constexpr std::size_t kSorteados = 6;  // the XXXXXX of mkostemp
  // Keeps the unsigned subtraction below from wrapping on names shorter than 11 characters.
  if (nome.size() < kMarca.size() + kSorteados) return false;
  // For "estado.json.tmp-a1B2c3", 22 characters long, marca is 22 - 6 - 5 = 11, and the first 11
  // characters are the target's name.
  const std::size_t marca = nome.size() - kSorteados - kMarca.size();
  if (nome.substr(marca, kMarca.size()) != kMarca) return false;
  return alvo.empty() ? marca > 0 : nome.substr(0, marca) == alvo;
}

Resultado<std::string> lerArquivo(const fs::path& caminho) {
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return falha(erroDoSistema(fmt::format("open {}", caminho.string()), errno));
  std::string s;
  // Sized once: a large file read by doubling would briefly take twice its size.
  if (struct stat st{}; ::fstat(fd, &st) == 0 && st.st_size > 0) {
    s.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  // The size from fstat is only a reservation hint. Reading until read returns 0 also handles
  // files that report size 0 or grow meanwhile.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return falha(erroDoSistema(fmt::format("read {}", caminho.string()), e));
    }
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

Resultado<std::string> lerArquivoPrivado(const fs::path& caminho) {
  // This descriptor serves only to adjust the mode; lerArquivo opens the path again to read it.
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return falha(erroDoSistema(fmt::format("open {}", caminho.string()), errno));
  (void)tornarPrivado(caminho, fd);  // best effort: the read matters more than the mode
  ::close(fd);
  return lerArquivo(caminho);
}

Resultado<InstanteCivil> modificadoEm(const fs::path& caminho) {
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) {
    return falha(erroDoSistema(fmt::format("stat {}", caminho.string()), errno));
  }
  const auto desde =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return InstanteCivil(std::chrono::duration_cast<InstanteCivil::duration>(desde));
}

bool nomeSimples(std::string_view nome) {
  if (nome.empty() || nome == "." || nome == "..") return false;
  // A name that passes, appended to a directory, stays directly inside it. A NUL would cut the
  // name short in the C calls.
  return nome.find('/') == std::string_view::npos && nome.find('\0') == std::string_view::npos;
}

}  // namespace zelto
