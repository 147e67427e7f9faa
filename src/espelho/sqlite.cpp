/*
 * Opens one SQLite database, compiles statements against it and runs them, turning SQLite's result
 * codes into Resultado values that carry a message. Banco owns the connection; a Comando keeps a
 * plain pointer to that connection for error texts, so it must not outlive it. The usual path is
 * preparar once, then ligar, then passo until it gives false, reading columns in between, and
 * reiniciar before the next round; rodar covers the last steps when rows do not matter. Moving
 * either type leaves null behind, so a handle is released once.
 */
#include "espelho/sqlite.h"

#include <utility>

#include <sqlite3.h>

namespace zelto::espelho {

namespace {
// The connection's message describes its most recent call, so it must be read before another call
// on the same connection. Without a connection, only the generic text for the code is left.
Erro erroDe(sqlite3* db, int codigo) {
  return Erro(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(codigo));
}
}  // namespace

Resultado<Banco> Banco::abrir(const std::filesystem::path& caminho) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, so the connection and its statements must
  // not be used by two threads at once.
  const int rc =
      sqlite3_open_v2(caminho.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It still has to be closed, and
    // the message read first, because the text belongs to the connection.
    Erro e = erroDe(db, rc);
    sqlite3_close(db);
    return falha(std::move(e));
  }
  // Keeps result codes to the primary ones, such as SQLITE_CONSTRAINT without the kind of
  // constraint.
  sqlite3_extended_result_codes(db, 0);
  return Banco(db);
}

Banco::Banco(Banco&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Banco& Banco::operator=(Banco&& o) noexcept {
  if (this != &o) {
    fechar();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}
Banco::~Banco() { fechar(); }

// sqlite3_close refuses while a statement is not finalised, and db_ is cleared either way, so each
// Comando must be gone before this. Clearing it makes a second call, or the destructor after it,
// do nothing.
void Banco::fechar() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

Erro Banco::erro() const { return erroDe(db_, SQLITE_MISUSE); }

Resultado<> Banco::executar(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view does not promise, hence the copy.
  const std::string texto(sql);
  if (sqlite3_exec(db_, texto.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return falha(erro());
  }
  return {};
}

Resultado<Comando> Banco::preparar(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // PERSISTENT tells SQLite that the statement will be kept and reused. Only the first statement
  // in sql is compiled; the tail is not reported.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &st, nullptr) != SQLITE_OK) {
    return falha(erro());
  }
  return Comando(db_, st);
}

std::int64_t Banco::ultimoRowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Banco::mudancas() const { return sqlite3_changes64(db_); }

Comando::Comando(Comando&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), st_(std::exchange(o.st_, nullptr)) {}
Comando& Comando::operator=(Comando&& o) noexcept {
  if (this != &o) {
    // The old statement is finalised before the new one is taken over. Finalising null does
    // nothing, so a moved-from target is fine.
    sqlite3_finalize(st_);
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}
Comando::~Comando() { sqlite3_finalize(st_); }

Comando& Comando::ligar(int i, std::string_view texto) {
  sqlite3_bind_text64(st_, i, texto.data(), texto.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Comando& Comando::ligarSemCopia(int i, std::string_view texto) {
  sqlite3_bind_text64(st_, i, texto.data(), texto.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}
Comando& Comando::ligar(int i, std::int64_t n) {
  sqlite3_bind_int64(st_, i, n);
  return *this;
}
Comando& Comando::ligarNulo(int i) {
  sqlite3_bind_null(st_, i);
  return *this;
}

Resultado<bool> Comando::passo() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, which is another call on the connection; the reset then
  // lets the statement run again.
  Erro e = erroDe(db_, rc);
  sqlite3_reset(st_);
  return falha(std::move(e));
}

// Both ways out pass through reiniciar, so the bindings are gone on failure too and buffers lent
// through ligarSemCopia may be released.
Resultado<> Comando::rodar() {
  for (;;) {
    auto p = passo();
    if (!p) {
      reiniciar();
      return falha(p.error());
    }
    if (!*p) break;
  }
  reiniciar();
  return {};
}

// A reset alone keeps the old bindings; clearing them makes a parameter not bound in the next
// round NULL instead of a leftover from the previous record.
void Comando::reiniciar() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Comando::colunas() const { return sqlite3_column_count(st_); }
bool Comando::nulo(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
bool Comando::inteiro(int c) const { return sqlite3_column_type(st_, c) == SQLITE_INTEGER; }
bool Comando::real(int c) const { return sqlite3_column_type(st_, c) == SQLITE_FLOAT; }
std::string_view Comando::texto(int c) const {
  // The text call must come before the byte count, since it may convert a number to text and the
  // count refers to the result. After such a conversion the column's type is no longer defined, so
  // ask nulo, inteiro or real first.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
  // SQL NULL reads as an empty view, the same as an empty text; nulo tells them apart.
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c))};
}
std::int64_t Comando::numero(int c) const { return sqlite3_column_int64(st_, c); }

}  // namespace zelto::espelho
