#pragma once
// A thin owner of an SQLite connection and its prepared statements, so the store can reuse one
// statement for every record of a pass. Errors carry SQLite's own message. One thread per Banco.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/erro.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelto::espelho {

class Comando;

class Banco {
 public:
  // Opens `caminho` for reading and writing, creating it when absent. No pragma is set here.
  [[nodiscard]] static Resultado<Banco> abrir(const std::filesystem::path& caminho);

  Banco(Banco&& o) noexcept;
  Banco& operator=(Banco&& o) noexcept;
  Banco(const Banco&) = delete;
  Banco& operator=(const Banco&) = delete;
  ~Banco();  // finalises nothing itself: every Comando must be gone first

  // Runs one or more statements that bind nothing.
  [[nodiscard]] Resultado<> executar(std::string_view sql);
  [[nodiscard]] Resultado<Comando> preparar(std::string_view sql);
  std::int64_t ultimoRowid() const;
  // Rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t mudancas() const;
  void fechar();

 private:
  explicit Banco(sqlite3* db) : db_(db) {}
  Erro erro() const;
  sqlite3* db_ = nullptr;
  friend class Comando;
};

// A prepared statement. Texts bound with ligar are copied by SQLite, so their buffers may go at
// once; ligarSemCopia borrows the buffer, which must live until reiniciar (or rodar) clears it.
class Comando {
 public:
  Comando(Comando&& o) noexcept;
  Comando& operator=(Comando&& o) noexcept;
  Comando(const Comando&) = delete;
  Comando& operator=(const Comando&) = delete;
  ~Comando();

  // Parameters count from 1.
  Comando& ligar(int i, std::string_view texto);
  Comando& ligarSemCopia(int i, std::string_view texto);
  Comando& ligar(int i, std::int64_t n);
  Comando& ligarNulo(int i);

  // True while a row is available; false when done.
  [[nodiscard]] Resultado<bool> passo();
  // Runs the statement to its end, rows ignored, then resets it.
  [[nodiscard]] Resultado<> rodar();
  // Ready for new bindings.
  void reiniciar();

  // Columns count from 0; valid until the next passo.
  int colunas() const;
  bool nulo(int c) const;
  bool inteiro(int c) const;  // true when the value's type is INTEGER
  bool real(int c) const;
  std::string_view texto(int c) const;
  std::int64_t numero(int c) const;

 private:
  Comando(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  friend class Banco;
};

}  // namespace zelto::espelho
