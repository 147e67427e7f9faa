#pragma once
// A private temporary directory, removed at the end, environment variables set for one test and
// restored afterwards, and the permission bits of a file.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace zelto::teste {

// The permission bits of the file at p (07777), or 0 when it does not exist.
inline unsigned modoDe(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DiretorioTemporario {
 public:
  DiretorioTemporario() : DiretorioTemporario(std::filesystem::temp_directory_path()) {}
  explicit DiretorioTemporario(const std::filesystem::path& onde) {
    std::string modelo = (onde / "zelto-teste-XXXXXX").string();
    raiz_ = ::mkdtemp(modelo.data());
  }
  ~DiretorioTemporario() {
    std::error_code ec;
    std::filesystem::remove_all(raiz_, ec);
  }
  DiretorioTemporario(const DiretorioTemporario&) = delete;
  DiretorioTemporario& operator=(const DiretorioTemporario&) = delete;

  const std::filesystem::path& raiz() const { return raiz_; }
  std::filesystem::path operator/(const std::string& nome) const { return raiz_ / nome; }

 private:
  std::filesystem::path raiz_;
};

class Ambiente {
 public:
  Ambiente() = default;
  Ambiente(const Ambiente&) = delete;
  Ambiente& operator=(const Ambiente&) = delete;
  ~Ambiente() {
    for (auto it = antigos_.rbegin(); it != antigos_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void definir(const std::string& nome, const std::string& valor) {
    guardar(nome);
    ::setenv(nome.c_str(), valor.c_str(), 1);
  }
  void apagar(const std::string& nome) {
    guardar(nome);
    ::unsetenv(nome.c_str());
  }

 private:
  void guardar(const std::string& nome) {
    const char* v = std::getenv(nome.c_str());
    antigos_.emplace_back(nome, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> antigos_;
};

}  // namespace zelto::teste
