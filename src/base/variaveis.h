#pragma once
// The environment variables the agent reads, copied once from the process's environment when
// main starts (or written by a test), then passed down: nothing else calls getenv. Read-only
// after construction, so any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

class Variaveis {
 public:
  Variaveis() = default;
  // From "K=V" entries, such as the process's environ; an entry without "=" is skipped, and a
  // name given twice keeps its first value, as getenv does.
  explicit Variaveis(const std::vector<std::string>& entradas);
  // A snapshot of this process's environment. Call from main only.
  static Variaveis doProcesso();

  // The value when the variable is set and not empty: an empty value counts as unset, as every
  // reader in the agent treats it.
  std::optional<std::string> ler(std::string_view nome) const;
  // As ler, with `padrao` when unset or empty.
  std::string lerOu(std::string_view nome, std::string_view padrao) const;
  // Sets or replaces one variable; for tests and for main's own adjustments before passing on.
  void definir(std::string nome, std::string valor);
  // Every entry as "K=V", in name order: the environment a child inherits.
  std::vector<std::string> entradas() const;

 private:
  std::map<std::string, std::string, std::less<>> valores_;
};

}  // namespace zelto
