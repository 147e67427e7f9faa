/*
 * Keeps offices, pairing codes, devices, challenges and mirror sessions in one SQLite file. The
 * operations on these tables hold mu_ while they prepare Comando statements, step them and turn
 * the outcome into a Resultado, where NaoEncontrado and Recusado mark answers that are not
 * database failures. Codes and challenges are single use: they are read, judged, and marked or
 * deleted under one hold of the lock. Times are seconds passed in by the caller, so nothing here
 * reads a clock.
 */
#include "referencia/banco.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/cripto.h"

namespace zelto::referencia {

namespace {

// One prepared statement, finalised on every way out.
class Comando {
 public:
  Comando(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare leaves st_ null. SQLite's bind calls merely return an error on a null
    // statement, so callers may chain ligar first and test ok() afterwards.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Comando() { sqlite3_finalize(st_); }
  Comando(const Comando&) = delete;
  Comando& operator=(const Comando&) = delete;

  bool ok() const { return st_ != nullptr; }
  // Parameters are numbered from 1, while the result columns read by inteiro and texto are
  // numbered from 0.
  Comando& ligar(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Comando& ligar(int i, const std::string& v) {
    // The length is given, so a zero byte does not end the text. SQLITE_TRANSIENT makes SQLite
    // copy it, which matters for temporaries such as the hash in gravarSessaoEspelho: it is gone
    // before the statement runs.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int passo() { return sqlite3_step(st_); }
  std::int64_t inteiro(int c) { return sqlite3_column_int64(st_, c); }
  std::string texto(int c) {
    // The text is fetched before its byte count, the order SQLite needs because the first call may
    // convert the value. NULL reads as an empty string.
    const unsigned char* t = sqlite3_column_text(st_, c);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
             : std::string();
  }
  Erro erro(std::string_view palavras) const {
    // The message belongs to the connection's latest failed call, so it has to be read before
    // another statement runs on db_.
    return Erro(fmt::format("{}: {}", palavras, sqlite3_errmsg(db_)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

Resultado<> executarUm(sqlite3* db, Comando& c, std::string_view o_que) {
  if (!c.ok()) return falha(c.erro(o_que));
  // A row counts as success too; the caller is interested only in whether the statement ran.
  if (int r = c.passo(); r != SQLITE_DONE && r != SQLITE_ROW) return falha(c.erro(o_que));
  (void)db;
  return {};
}

// lerDispositivo reads these columns by position, so a change in the order or number must be made
// in both places. e.chave comes from the joined office table.
constexpr const char* kColunasDispositivo =
    "d.id, d.escritorio, e.chave, d.role, d.chave_pem, d.cert_fingerprint, d.cert_nao_depois, "
    "d.agent_version, d.caps, d.criado_em, d.revogado_em, d.motivo_revogacao";

RegistroDispositivo lerDispositivo(Comando& c) {
  RegistroDispositivo d;
  d.id = c.texto(0);
  d.escritorio = c.inteiro(1);
  d.officeKey = c.texto(2);
  d.role = c.texto(3);
  d.chavePem = c.texto(4);
  d.certFingerprint = c.texto(5);
  d.certNaoDepois = c.inteiro(6);
  d.agentVersion = c.texto(7);
  d.caps = c.texto(8);
  d.criadoEm = c.inteiro(9);
  d.revogadoEm = c.inteiro(10);
  d.motivoRevogacao = c.texto(11);
  return d;
}

}  // namespace

Resultado<std::unique_ptr<Banco>> Banco::abrir(const std::filesystem::path& arquivo) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(arquivo.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries the message and still
    // has to be closed. Without memory for one, db is null and closing it does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : "sem memoria";
    sqlite3_close(db);
    return falha(fmt::format("abrir {}: {}", arquivo.string(), msg));
  }
  // From here b owns the connection, so a schema error below closes it on return.
  std::unique_ptr<Banco> b(new Banco(db));
  // A statement that meets another connection's lock retries for up to five seconds before it
  // fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // Runs on each opening, and IF NOT EXISTS leaves existing tables as they are. A column added
  // here therefore does not appear in a file created earlier. In usado_em and revogado_em, 0 means
  // not yet.
  static const char* kEsquema[] = {
      "PRAGMA journal_mode=WAL",
      "CREATE TABLE IF NOT EXISTS escritorio (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "chave TEXT NOT NULL UNIQUE)",
      "CREATE TABLE IF NOT EXISTS codigo (codigo TEXT PRIMARY KEY, escritorio INTEGER NOT NULL, "
      "role TEXT NOT NULL, expira INTEGER NOT NULL, usado_em INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE IF NOT EXISTS dispositivo (id TEXT PRIMARY KEY, escritorio INTEGER NOT NULL, "
      "role TEXT NOT NULL, chave_pem TEXT NOT NULL, cert_fingerprint TEXT NOT NULL, "
      "cert_nao_depois INTEGER NOT NULL, agent_version TEXT NOT NULL, caps TEXT NOT NULL, "
      "criado_em INTEGER NOT NULL, revogado_em INTEGER NOT NULL DEFAULT 0, "
      "motivo_revogacao TEXT NOT NULL DEFAULT '')",
      "CREATE TABLE IF NOT EXISTS desafio (nonce TEXT PRIMARY KEY, dispositivo TEXT NOT NULL, "
      "expira INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS sessao_espelho (token_sha TEXT PRIMARY KEY, "
      "dispositivo TEXT NOT NULL, escritorio INTEGER NOT NULL, expira INTEGER NOT NULL)",
  };
  for (const char* sql : kEsquema) {
    if (auto r = b->executar(sql); !r) return falha("esquema da referencia", r.error());
  }
  return b;
}

// sqlite3_close refuses while statements are open; each Comando is local to one method, so they
// are finalised by then.
Banco::~Banco() { sqlite3_close(db_); }

Resultado<> Banco::executar(const char* sql) {
  char* erro = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &erro) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases the buffer that sqlite3_exec allocated.
    std::string msg = erro ? erro : "?";
    sqlite3_free(erro);
    return falha(msg);
  }
  return {};
}

Resultado<Escritorio> Banco::escritorio(const std::string& chave) {
  std::lock_guard lk(mu_);
  // Creates the office on first use and does nothing when the key exists, so repeated calls return
  // the same id. The id is selected afterwards because a skipped insert yields none.
  Comando ins(db_, "INSERT INTO escritorio (chave) VALUES (?) ON CONFLICT(chave) DO NOTHING");
  ins.ligar(1, chave);
  if (auto r = executarUm(db_, ins, "gravar escritorio"); !r) return falha(r.error());
  Comando sel(db_, "SELECT id FROM escritorio WHERE chave = ?");
  sel.ligar(1, chave);
  if (!sel.ok() || sel.passo() != SQLITE_ROW) return falha(sel.erro("ler escritorio"));
  return Escritorio{sel.inteiro(0), chave};
}

Resultado<> Banco::gravarCodigo(const std::string& codigo, std::int64_t escritorio,
                                const std::string& role, std::int64_t expira) {
  std::lock_guard lk(mu_);
  // A code that already exists breaks the primary key and is returned as an error, even if the old
  // one is used or expired.
  Comando c(db_, "INSERT INTO codigo (codigo, escritorio, role, expira) VALUES (?, ?, ?, ?)");
  c.ligar(1, codigo).ligar(2, escritorio).ligar(3, role).ligar(4, expira);
  return executarUm(db_, c, "gravar codigo");
}

Resultado<CodigoPareamento> Banco::consumirCodigo(const std::string& codigo, std::int64_t agora) {
  std::lock_guard lk(mu_);
  Comando sel(db_,
              "SELECT c.codigo, c.escritorio, e.chave, c.role, c.expira, c.usado_em FROM codigo c "
              "JOIN escritorio e ON e.id = c.escritorio WHERE c.codigo = ?");
  sel.ligar(1, codigo);
  if (!sel.ok()) return falha(sel.erro("ler codigo"));
  int r = sel.passo();
  if (r == SQLITE_DONE) return falha("codigo desconhecido", Tipo::NaoEncontrado);
  if (r != SQLITE_ROW) return falha(sel.erro("ler codigo"));
  // Copied out now, since the values are still needed after the update.
  CodigoPareamento cp{sel.texto(0), sel.inteiro(1), sel.texto(2), sel.texto(3), sel.inteiro(4)};
  // Tested before the expiry, so a code that is both used and expired is reported as used.
  // Backend's pairing route compares this exact text.
  if (sel.inteiro(5) != 0) return falha("codigo ja usado", Tipo::Recusado);
  // The expiry second itself is already too late: with expira at 1000, a call at 999 passes and
  // one at 1000 is refused.
  if (agora >= cp.expira) return falha("codigo expirado", Tipo::Recusado);
  // mu_ does not hold back another connection to the same file, so the update repeats the unused
  // condition. If no row changed, someone else took the code after the select.
  Comando upd(db_, "UPDATE codigo SET usado_em = ? WHERE codigo = ? AND usado_em = 0");
  upd.ligar(1, agora).ligar(2, codigo);
  if (auto u = executarUm(db_, upd, "marcar codigo"); !u) return falha(u.error());
  if (sqlite3_changes(db_) != 1) return falha("codigo ja usado", Tipo::Recusado);
  return cp;
}

Resultado<> Banco::gravarDispositivo(const RegistroDispositivo& d) {
  std::lock_guard lk(mu_);
  // The revocation columns take their defaults, so a new device starts as not revoked. officeKey
  // is not stored, only the office id.
  Comando c(db_,
            "INSERT INTO dispositivo (id, escritorio, role, chave_pem, cert_fingerprint, "
            "cert_nao_depois, agent_version, caps, criado_em) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  c.ligar(1, d.id)
      .ligar(2, d.escritorio)
      .ligar(3, d.role)
      .ligar(4, d.chavePem)
      .ligar(5, d.certFingerprint)
      .ligar(6, d.certNaoDepois)
      .ligar(7, d.agentVersion)
      .ligar(8, d.caps)
      .ligar(9, d.criadoEm);
  return executarUm(db_, c, "gravar dispositivo");
}

Resultado<RegistroDispositivo> Banco::dispositivo(const std::string& id) {
  std::lock_guard lk(mu_);
  std::string sql = fmt::format(
      "SELECT {} FROM dispositivo d JOIN escritorio e ON e.id = d.escritorio WHERE d.id = ?",
      kColunasDispositivo);
  Comando c(db_, sql.c_str());
  c.ligar(1, id);
  if (!c.ok()) return falha(c.erro("ler dispositivo"));
  int r = c.passo();
  if (r == SQLITE_DONE) return falha("dispositivo desconhecido", Tipo::NaoEncontrado);
  if (r != SQLITE_ROW) return falha(c.erro("ler dispositivo"));
  // Revoked devices are returned as well; the caller has to test revogado().
  return lerDispositivo(c);
}

Resultado<std::vector<RegistroDispositivo>> Banco::dispositivos() {
  std::lock_guard lk(mu_);
  std::string sql = fmt::format(
      "SELECT {} FROM dispositivo d JOIN escritorio e ON e.id = d.escritorio ORDER BY d.criado_em, "
      "d.id",
      kColunasDispositivo);
  Comando c(db_, sql.c_str());
  if (!c.ok()) return falha(c.erro("listar dispositivos"));
  std::vector<RegistroDispositivo> v;
  int r;
  while ((r = c.passo()) == SQLITE_ROW) v.push_back(lerDispositivo(c));
  // The loop also ends on an error. The rows read so far are then dropped, so a partial list is
  // not passed off as complete.
  if (r != SQLITE_DONE) return falha(c.erro("listar dispositivos"));
  return v;
}

Resultado<> Banco::atualizarCertificado(const std::string& id, const std::string& fingerprint,
                                        std::int64_t naoDepois, const std::string& agentVersion) {
  std::lock_guard lk(mu_);
  Comando c(db_,
            "UPDATE dispositivo SET cert_fingerprint = ?, cert_nao_depois = ?, agent_version = ? "
            "WHERE id = ?");
  c.ligar(1, fingerprint).ligar(2, naoDepois).ligar(3, agentVersion).ligar(4, id);
  // An id without a row changes nothing and still counts as success.
  return executarUm(db_, c, "atualizar certificado");
}

Resultado<> Banco::revogar(const std::string& id, const std::string& motivo, std::int64_t quando) {
  std::lock_guard lk(mu_);
  // The condition keeps the time and reason of the first revocation. Revoking again, or naming an
  // unknown id, changes nothing and succeeds.
  Comando c(db_,
            "UPDATE dispositivo SET revogado_em = ?, motivo_revogacao = ? WHERE id = ? AND "
            "revogado_em = 0");
  c.ligar(1, quando).ligar(2, motivo).ligar(3, id);
  return executarUm(db_, c, "revogar");
}

Resultado<> Banco::gravarDesafio(const std::string& nonce, const std::string& deviceId,
                                 std::int64_t expira) {
  std::lock_guard lk(mu_);
  // Expired challenges are of no use to anybody; drop them while we are here.
  Comando limpar(db_, "DELETE FROM desafio WHERE expira < ?");
  // The cutoff is one day before the new challenge's expiry: with expira at 200000, rows below
  // 113600 go. Those that ran out more recently stay, so consumirDesafio can still answer that
  // they expired. A failed cleanup does not stop the insert.
  limpar.ligar(1, expira - 86400);
  (void)executarUm(db_, limpar, "limpar desafios");
  Comando c(db_, "INSERT INTO desafio (nonce, dispositivo, expira) VALUES (?, ?, ?)");
  c.ligar(1, nonce).ligar(2, deviceId).ligar(3, expira);
  return executarUm(db_, c, "gravar desafio");
}

Resultado<> Banco::consumirDesafio(const std::string& nonce, const std::string& deviceId,
                                   std::int64_t agora) {
  std::lock_guard lk(mu_);
  Comando sel(db_, "SELECT dispositivo, expira FROM desafio WHERE nonce = ?");
  sel.ligar(1, nonce);
  if (!sel.ok()) return falha(sel.erro("ler desafio"));
  int r = sel.passo();
  if (r == SQLITE_DONE) return falha("desafio desconhecido ou ja usado", Tipo::NaoEncontrado);
  if (r != SQLITE_ROW) return falha(sel.erro("ler desafio"));
  // Read before the row is deleted, because the checks below still need both values.
  std::string dono = sel.texto(0);
  std::int64_t expira = sel.inteiro(1);
  // Deleted before the owner and the expiry are checked, so a known nonce is spent by its first
  // use, whatever the outcome.
  Comando del(db_, "DELETE FROM desafio WHERE nonce = ?");
  del.ligar(1, nonce);
  if (auto d = executarUm(db_, del, "apagar desafio"); !d) return falha(d.error());
  // Another device's nonce gets the same answer as one that does not exist.
  if (dono != deviceId) return falha("desafio desconhecido ou ja usado", Tipo::NaoEncontrado);
  if (agora >= expira) return falha("desafio expirado", Tipo::Recusado);
  return {};
}

Resultado<> Banco::gravarSessaoEspelho(const std::string& token, const SessaoEspelho& s) {
  std::lock_guard lk(mu_);
  Comando c(db_,
            "INSERT INTO sessao_espelho (token_sha, dispositivo, escritorio, expira) VALUES (?, ?, "
            "?, ?)");
  // Only the token's hash is stored; sessaoEspelho hashes what it is given and looks for a match.
  c.ligar(1, cripto::shaHex(token)).ligar(2, s.deviceId).ligar(3, s.escritorio).ligar(4, s.expira);
  return executarUm(db_, c, "gravar sessao de espelho");
}

Resultado<SessaoEspelho> Banco::sessaoEspelho(const std::string& token, std::int64_t agora) {
  std::lock_guard lk(mu_);
  Comando c(db_, "SELECT dispositivo, escritorio, expira FROM sessao_espelho WHERE token_sha = ?");
  c.ligar(1, cripto::shaHex(token));
  if (!c.ok()) return falha(c.erro("ler sessao de espelho"));
  int r = c.passo();
  if (r == SQLITE_DONE) return falha("token desconhecido", Tipo::NaoEncontrado);
  if (r != SQLITE_ROW) return falha(c.erro("ler sessao de espelho"));
  SessaoEspelho s{c.texto(0), c.inteiro(1), c.inteiro(2)};
  // An expired session is refused but its row stays, so the answer remains "token expirado" and
  // does not turn into an unknown token.
  if (agora >= s.expira) return falha("token expirado", Tipo::Recusado);
  return s;
}

}  // namespace zelto::referencia
