#pragma once
// The file-system calls of an update, behind an interface so that tests can fail or kill the
// process at any one of them. Every call is one system call on the real disk. Any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/erro.h"

namespace zelto::atualizador {

class Disco {
 public:
  virtual ~Disco() = default;
  // A new empty file with exactly `modo`; whatever was at the path is removed first, so a file
  // left by an earlier run never lends its mode or its bytes.
  [[nodiscard]] virtual Resultado<int> criar(const std::filesystem::path& p, mode_t modo) = 0;
  [[nodiscard]] virtual Resultado<int> abrirLeitura(const std::filesystem::path& p) = 0;
  // 0 at the end of the file.
  [[nodiscard]] virtual Resultado<std::size_t> ler(int fd, char* buf, std::size_t n) = 0;
  [[nodiscard]] virtual Resultado<> escrever(int fd, std::string_view bytes) = 0;
  [[nodiscard]] virtual Resultado<> sincronizar(int fd) = 0;
  [[nodiscard]] virtual Resultado<> fechar(int fd) = 0;
  [[nodiscard]] virtual Resultado<> mudarModo(const std::filesystem::path& p, mode_t modo) = 0;
  [[nodiscard]] virtual Resultado<> renomear(const std::filesystem::path& de,
                                             const std::filesystem::path& para) = 0;
  // A missing file is not an error.
  [[nodiscard]] virtual Resultado<> remover(const std::filesystem::path& p) = 0;
  [[nodiscard]] virtual Resultado<> sincronizarDiretorio(const std::filesystem::path& dir) = 0;
  // Bytes an unprivileged writer may still use on the file system of `dir`.
  [[nodiscard]] virtual Resultado<std::uint64_t> espacoLivre(const std::filesystem::path& dir) = 0;
};

// The process's real file system.
Disco& discoReal();

// Replaces `p` whole through `p` + ".tmp" (written, flushed, renamed, directory flushed): a crash
// leaves the old file or the new one, never a mixture.
[[nodiscard]] Resultado<> gravarInteiro(Disco& d, const std::filesystem::path& p,
                                        std::string_view bytes, mode_t modo);

}  // namespace zelto::atualizador
