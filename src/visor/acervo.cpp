// The offices and their stores, read through SQLite's immutable mode.

#include "visor/acervo.h"

#include <algorithm>

#include "visor/visor.h"
#include <sqlite3.h>
#include <sys/stat.h>

namespace zelto::visor {

namespace {

// One prepared statement, finalised when it goes.
class Sql {
 public:
  // A failed prepare leaves st_ null and the code in rc_, so the binds and linha() after it do
  // nothing and falha() reports it.
  Sql(sqlite3* db, const char* texto) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, texto, -1, &st_, nullptr);
  }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  ~Sql() { sqlite3_finalize(st_); }

  Sql& ligar(int i, const std::string& s) {
    if (rc_ == SQLITE_OK) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so s may be a temporary that is gone before
      // the statement runs.
      rc_ = sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Sql& ligar(int i, std::int64_t n) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, n);
    return *this;
  }
  // A row is there; false at the end or on an error (see falha).
  bool linha() {
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return false;
    rc_ = sqlite3_step(st_);
    // A normal end is folded into SQLITE_OK, which is how falha() tells it from an error. Stop at
    // the first false: another step would run the statement again from its first row.
    if (rc_ == SQLITE_DONE) rc_ = SQLITE_OK;
    return rc_ == SQLITE_ROW;
  }
  std::optional<Falha> falha() const {
    if (rc_ == SQLITE_OK || rc_ == SQLITE_ROW) return std::nullopt;
    // The low byte is the primary code, so an extended one such as SQLITE_CORRUPT_VTAB (267) still
    // counts as corruption: 267 & 0xff is 11, SQLITE_CORRUPT. The message belongs to the
    // connection, so it must be fetched before another call on db_ replaces it.
    const int base = rc_ & 0xff;
    return Falha{sqlite3_errmsg(db_), base == SQLITE_CORRUPT || base == SQLITE_NOTADB};
  }
  // A NULL column comes back as an empty string. The text is asked for before its size, because
  // the size must be that of the UTF-8 form.
  std::string texto(int col) const {
    const auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  std::int64_t numero(int col) const { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// file: URI of a path: everything but plain characters escaped, so "?", "#" and "%" in a folder
// name stay part of the path.
std::string uri(const std::filesystem::path& p) {
  std::string r = "file:";
  for (char c : std::filesystem::absolute(p).string()) {
    r += c == '/' ? std::string("/") : codificar(std::string_view(&c, 1));
  }
  // With immutable=1 SQLite takes no locks and does not watch for changes to the file; mudou() is
  // there to detect them.
  return r + "?mode=ro&immutable=1";
}

// Eighteen digits at most, so that an accepted name always fits a signed 64-bit integer.
bool soDigitos(const std::string& s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<Escritorio> acharEscritorios(const std::filesystem::path& raiz) {
  namespace fs = std::filesystem;
  std::vector<Escritorio> r;
  std::error_code ec;
  // A root that holds a database itself is the only office, and its subfolders are not searched.
  // The id comes from the resolved path, so "." inside a folder named 42 gives "42"; a name that
  // is not a number gives "1".
  if (fs::is_regular_file(raiz / "espelho.db", ec)) {
    const auto canonico = fs::weakly_canonical(raiz, ec);
    std::string id = (ec ? raiz : canonico).filename().string();
    r.push_back({soDigitos(id) ? id : "1", raiz});
    return r;
  }
  for (fs::directory_iterator it(raiz, ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string nome = it->path().filename().string();
    // A separate error code, since a failed check of one entry left in ec would end the whole
    // loop.
    std::error_code e2;
    if (soDigitos(nome) && fs::is_regular_file(it->path() / "espelho.db", e2)) {
      r.push_back({nome, it->path()});
    }
  }
  // Shorter ids first, then by text: "9" comes before "10", which plain text order would reverse.
  std::sort(r.begin(), r.end(), [](const Escritorio& a, const Escritorio& b) {
    return a.id.size() != b.id.size() ? a.id.size() < b.id.size() : a.id < b.id;
  });
  return r;
}

// Takes ownership of db. If the file cannot be examined, the identity stays all zeros.
Acervo::Acervo(Escritorio e, sqlite3* db) : e_(std::move(e)), db_(db) {
  aberto_ = identidade(e_.dir / "espelho.db").value_or(Identidade{});
}

Acervo::~Acervo() { sqlite3_close_v2(db_); }

std::optional<Acervo::Identidade> Acervo::identidade(const std::filesystem::path& arquivo) {
  struct stat st {};
  if (::stat(arquivo.c_str(), &st) != 0) return std::nullopt;
  // The time is held in nanoseconds: 3 s and 5 ns become 3000000005.
  return Identidade{static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A file that is missing or cannot be examined counts as changed.
bool Acervo::mudou() const {
  const auto agora = identidade(e_.dir / "espelho.db");
  return !agora || agora->ino != aberto_.ino || agora->tamanho != aberto_.tamanho ||
         agora->mtime != aberto_.mtime;
}

bool Acervo::temDiarioPendente() const {
  struct stat st {};
  return ::stat((e_.dir / "espelho.db-wal").c_str(), &st) == 0 && st.st_size > 0;
}

Lido<std::unique_ptr<Acervo>> Acervo::abrir(const Escritorio& e) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own locking, so one Acervo must not be used by
  // two threads at once.
  const int rc =
      sqlite3_open_v2(uri(e.dir / "espelho.db").c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null when SQLite could not allocate one.
    Falha f{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), false};
    sqlite3_close_v2(db);
    return std::unexpected(f);
  }
  // Sorting for a page stays in memory: the machine's temporary folder may not be writable.
  sqlite3_exec(db, "PRAGMA query_only=1; PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  // From here the object owns db, so an early return closes it, after the statement declared below
  // has been finalised.
  std::unique_ptr<Acervo> a(new Acervo(e, db));
  // Reading the schema tells a database from any other file.
  Sql s(db, "SELECT count(*) FROM sqlite_master");
  s.linha();
  if (auto f = s.falha()) return std::unexpected(*f);
  return a;
}

Lido<Resumo> Acervo::resumo() {
  Resumo r;
  {
    Sql t(db_,
          "SELECT count(*) FROM sqlite_master WHERE name IN ('espelho_consulta', "
          "'espelho_meta', 'linha', 'busca', 'blob_arquivo')");
    if (!t.linha()) return std::unexpected(t.falha().value_or(Falha{"esquema ilegivel"}));
    // None of the expected tables exists: reported as empty, where querying them would give an
    // error.
    if (t.numero(0) == 0) {
      r.vazio = true;
      return r;
    }
  }
  Sql c(db_, "SELECT nome, linhas, atualizado FROM espelho_consulta ORDER BY nome");
  while (c.linha()) r.consultas.push_back({c.texto(0), c.numero(1), c.texto(2)});
  if (auto f = c.falha()) return std::unexpected(*f);
  Sql m(db_, "SELECT valor FROM espelho_meta WHERE chave = 'ultimaPassada'");
  if (m.linha()) r.ultimaPassada = m.texto(0);
  if (auto f = m.falha()) return std::unexpected(*f);
  return r;
}

// expressao goes in as FTS5 syntax, so a malformed one comes back as a Falha. pagina counts from
// 0.
Lido<ResultadoBusca> Acervo::buscar(const std::string& expressao, const std::string& consulta,
                                    std::int64_t pagina) {
  // Words are looked for in the key and the text; the query's own column only narrows.
  std::string fts = "{chave texto} : (" + expressao + ")";
  if (!consulta.empty()) {
    std::string q;
    // Quotes are doubled to stay inside the FTS5 string: a"b becomes "a""b". The phrase may also
    // match longer values, so the SQL below compares the column exactly.
    for (char c : consulta) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    fts = "consulta : \"" + q + "\" AND " + fts;
  }
  ResultadoBusca r;
  {
    Sql n(db_,
          "SELECT count(*) FROM (SELECT 1 FROM busca WHERE busca MATCH ?1 AND (?2 = '' OR "
          "consulta = ?2) LIMIT ?3)");
    // Counting stops one past the ceiling: were it 100, 5000 matches would give 101. A total above
    // kTetoRelevancia therefore means "more than that", not an exact count.
    n.ligar(1, fts).ligar(2, consulta).ligar(3, kTetoRelevancia + 1);
    if (!n.linha()) return std::unexpected(n.falha().value_or(Falha{"contagem ilegivel"}));
    r.total = n.numero(0);
  }
  r.porRelevancia = r.total <= kTetoRelevancia;
  // Ordering by rank scores every match before the first page is ready, so larger results come by
  // descending rowid instead. In the snippets, characters 1 and 2 mark where a match starts and
  // ends.
  const char* sql = r.porRelevancia
                        ? "SELECT consulta, chave, snippet(busca, 2, char(1), char(2), '…', 24) "
                          "FROM busca WHERE busca MATCH ?1 AND (?2 = '' OR consulta = ?2) "
                          "ORDER BY rank LIMIT ?3 OFFSET ?4"
                        : "SELECT consulta, chave, snippet(busca, 2, char(1), char(2), '…', 24) "
                          "FROM busca WHERE busca MATCH ?1 AND (?2 = '' OR consulta = ?2) "
                          "ORDER BY rowid DESC LIMIT ?3 OFFSET ?4";
  Sql s(db_, sql);
  s.ligar(1, fts).ligar(2, consulta).ligar(3, kPorPagina).ligar(4, pagina * kPorPagina);
  while (s.linha()) r.achados.push_back({s.texto(0), s.texto(1), s.texto(2)});
  if (auto f = s.falha()) return std::unexpected(*f);
  return r;
}

// A missing record is an empty optional, not a Falha.
Lido<std::optional<std::string>> Acervo::registro(const std::string& consulta,
                                                  const std::string& chave) {
  Sql s(db_, "SELECT dados FROM linha WHERE consulta = ? AND chave = ?");
  s.ligar(1, consulta).ligar(2, chave);
  if (s.linha()) return s.texto(0);
  if (auto f = s.falha()) return std::unexpected(*f);
  return std::nullopt;
}

// Lists the top level only; nested objects and arrays stay as JSON text. {"a":1,"b":[2],"c":null}
// gives a/integer/1, b/array/[2] and c/null with empty text, so the type tells null from "".
// Malformed JSON is a Falha.
Lido<std::vector<CampoJson>> Acervo::campos(const std::string& json) {
  std::vector<CampoJson> r;
  Sql s(db_,
        "SELECT key, type, CASE WHEN type IN ('object', 'array') THEN value ELSE atom END "
        "FROM json_each(?)");
  s.ligar(1, json);
  while (s.linha()) r.push_back({s.texto(0), s.texto(1), s.texto(2)});
  if (auto f = s.falha()) return std::unexpected(*f);
  return r;
}

Lido<std::optional<ArquivoGuardado>> Acervo::arquivo(const std::string& sha) {
  Sql s(db_, "SELECT arquivo, tamanho, mimetype FROM blob_arquivo WHERE sha256 = ?");
  s.ligar(1, sha);
  if (s.linha()) return ArquivoGuardado{s.texto(0), s.numero(1), s.texto(2)};
  if (auto f = s.falha()) return std::unexpected(*f);
  return std::nullopt;
}

Lido<std::vector<Achado>> Acervo::listar(const std::string& consulta, std::int64_t pagina) {
  // A record's search row shares its rowid, so its text comes by a rowid lookup.
  std::vector<Achado> r;
  // The LEFT JOIN keeps records that have no search row, with empty text. Ordering by key keeps
  // the pages consistent with each other.
  Sql s(db_,
        "SELECT l.chave, substr(b.texto, 1, 400) FROM linha l LEFT JOIN busca b ON b.rowid = "
        "l.rowid WHERE l.consulta = ? ORDER BY l.chave LIMIT ? OFFSET ?");
  s.ligar(1, consulta).ligar(2, kPorPagina).ligar(3, pagina * kPorPagina);
  while (s.linha()) r.push_back({consulta, s.texto(0), s.texto(1)});
  if (auto f = s.falha()) return std::unexpected(*f);
  return r;
}

}  // namespace zelto::visor
