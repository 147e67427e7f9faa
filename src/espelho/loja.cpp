// The office's store: the directory, the SQLite index and its statements.
//
// Search rows share the rowid of their record in `linha`, so dropping or replacing a record's
// search row is a rowid lookup. Matching on the FTS table's own columns would scan the whole table
// for every record, which makes a pass quadratic in the office's size. Stores written before that
// rule have their search rows rebuilt once, on opening.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "espelho/interno.h"

namespace zelto::espelho {

const std::string_view kEsquema[6] = {
    "CREATE TABLE IF NOT EXISTS espelho_meta (chave TEXT PRIMARY KEY, valor TEXT)",
    "CREATE TABLE IF NOT EXISTS espelho_consulta (\n\t\t\tnome TEXT PRIMARY KEY, versao INTEGER, "
    "modo TEXT, relogio TEXT, linhas INTEGER, atualizado TEXT)",
    "CREATE TABLE IF NOT EXISTS linha (\n\t\t\tconsulta TEXT NOT NULL, chave TEXT NOT NULL, hash "
    "TEXT NOT NULL, dados TEXT NOT NULL,\n\t\t\tPRIMARY KEY (consulta, chave))",
    "CREATE INDEX IF NOT EXISTS ix_linha_consulta ON linha(consulta)",
    "CREATE TABLE IF NOT EXISTS blob_arquivo (\n\t\t\tsha256 TEXT PRIMARY KEY, arquivo TEXT, "
    "tamanho INTEGER, mimetype TEXT, baixado_em TEXT)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS busca USING fts5(consulta, chave, texto)",
};

namespace {

// The meta pair that says the search rows follow the rowid rule above.
constexpr std::string_view kMetaBusca = "buscaPorRowid";

}  // namespace

std::string_view textoSql(Sql qual) {
  switch (qual) {
    case kVersaoERelogio:
      return "SELECT versao, relogio FROM espelho_consulta WHERE nome = ?";
    case kDescartarLinhas:
      return "DELETE FROM linha WHERE consulta = ?";
    case kDescartarBusca:
      return "DELETE FROM busca WHERE consulta = ?";
    case kHashGuardado:
      return "SELECT rowid, hash FROM linha WHERE consulta = ? AND chave = ?";
    case kGravarLinha:
      return "INSERT INTO linha (consulta, chave, hash, dados) VALUES (?, ?, ?, ?)\n\t\t\tON "
             "CONFLICT(consulta, chave) DO UPDATE SET hash=excluded.hash, dados=excluded.dados";
    case kInserirLinha:
      return "INSERT OR IGNORE INTO linha (consulta, chave, hash, dados) VALUES (?, ?, ?, ?)";
    case kTemLinhas:
      return "SELECT 1 FROM linha WHERE consulta = ? LIMIT 1";
    case kTirarBusca:
      return "DELETE FROM busca WHERE rowid = ?";
    case kTirarBuscaSemLinha:
      return "DELETE FROM busca WHERE rowid > (SELECT coalesce(max(rowid), 0) FROM linha)";
    case kPorBusca:
      return "INSERT INTO busca (rowid, consulta, chave, texto) VALUES (?, ?, ?, ?)";
    case kChavesLocais:
      return "SELECT rowid, chave FROM linha WHERE consulta = ?";
    case kApagarLinha:
      return "DELETE FROM linha WHERE consulta = ? AND chave = ?";
    case kContarLinhas:
      return "SELECT COUNT(*) FROM linha WHERE consulta = ?";
    case kGravarConsulta:
      return "INSERT INTO espelho_consulta (nome, versao, modo, relogio, linhas, "
             "atualizado)\n\t\tVALUES (?, ?, ?, ?, ?, ?)\n\t\tON CONFLICT(nome) DO UPDATE SET "
             "versao=excluded.versao, modo=excluded.modo,\n\t\t\trelogio=excluded.relogio, "
             "linhas=excluded.linhas, atualizado=excluded.atualizado";
    case kArquivosATer:
      return "SELECT json_extract(dados,'$.sha256'), json_extract(dados,'$.mimetype'),\n\t\t"
             "json_extract(dados,'$.nome'), json_extract(dados,'$.size')\n\t\tFROM linha WHERE "
             "consulta = 'arquivos' AND json_extract(dados,'$.sha256') IS NOT NULL";
    case kGravarBlob:
      return "INSERT INTO blob_arquivo (sha256, arquivo, tamanho, mimetype, "
             "baixado_em)\n\t\t\tVALUES (?, ?, ?, ?, ?)\n\t\t\tON CONFLICT(sha256) DO UPDATE SET "
             "arquivo=excluded.arquivo, tamanho=excluded.tamanho";
    case kBlobRegistrado:
      return "SELECT arquivo, tamanho FROM blob_arquivo WHERE sha256 = ?";
    case kEsquecerBlob:
      return "DELETE FROM blob_arquivo WHERE sha256 = ?";
    case kMeta:
      return "INSERT INTO espelho_meta (chave, valor) VALUES (?, ?)\n\t\tON CONFLICT(chave) DO "
             "UPDATE SET valor = excluded.valor";
    case kComecar:
      return "BEGIN";
    case kConfirmar:
      return "COMMIT";
    case kDesfazer:
      return "ROLLBACK";
    case kCriarChavesServidor:
      return "CREATE TEMP TABLE IF NOT EXISTS chaves_servidor (chave TEXT PRIMARY KEY) WITHOUT "
             "ROWID";
    case kLimparChavesServidor:
      return "DELETE FROM temp.chaves_servidor";
    case kPorChaveServidor:
      return "INSERT OR IGNORE INTO temp.chaves_servidor (chave) VALUES (?)";
    case kSumidas:
      return "SELECT rowid, chave FROM linha WHERE consulta = ? AND chave NOT IN (SELECT chave "
             "FROM temp.chaves_servidor) LIMIT ?";
    case kCriarAlvos:
      return "CREATE TEMP TABLE IF NOT EXISTS alvos (ordem INTEGER PRIMARY KEY, sha TEXT UNIQUE, "
             "mime TEXT, nome TEXT)";
    case kLimparAlvos:
      return "DELETE FROM temp.alvos";
    case kPorAlvo:
      return "INSERT OR IGNORE INTO temp.alvos (sha, mime, nome) VALUES (?, ?, ?)";
    case kLerAlvos:
      return "SELECT ordem, sha, mime, nome FROM temp.alvos WHERE ordem > ? ORDER BY ordem LIMIT ?";
    case kEhAlvo:
      return "SELECT 1 FROM temp.alvos WHERE sha = ?";
    case kTotalSql:
      break;
  }
  return {};
}

Loja::Loja(Banco banco, std::filesystem::path dir)
    : banco_(std::move(banco)), dir_(std::move(dir)), comandos_(kTotalSql) {}

Loja::~Loja() {
  comandos_.clear();  // statements before the connection
  banco_.fechar();
}

Resultado<Comando*> Loja::comando(Sql qual) {
  auto& c = comandos_[static_cast<std::size_t>(qual)];
  if (!c) {
    auto p = banco_.preparar(textoSql(qual));
    if (!p) return falha(p.error());
    c.emplace(std::move(*p));
  }
  return &*c;
}

void metaGravar(Loja& loja, std::string_view chave, std::string_view valor) {
  auto c = loja.comando(kMeta);
  if (!c) return;
  (void)(*c)->ligar(1, chave).ligar(2, valor).rodar();
}

namespace {

// Rebuilds every search row under its record's rowid, in one transaction.
Resultado<> religarBusca(Loja& loja) {
  auto ja = loja.banco().preparar("SELECT valor FROM espelho_meta WHERE chave = ?");
  if (!ja) return falha(ja.error());
  ja->ligar(1, kMetaBusca);
  auto tem = ja->passo();
  if (!tem) return falha(tem.error());
  if (*tem && ja->texto(0) == "1") return {};
  ja->reiniciar();

  if (auto r = loja.banco().executar("BEGIN"); !r) return r;
  auto desfazer = [&](Erro e) {
    (void)loja.banco().executar("ROLLBACK");
    return falha(std::move(e));
  };
  if (auto r = loja.banco().executar("DELETE FROM busca"); !r) return desfazer(r.error());
  auto ler = loja.banco().preparar("SELECT rowid, consulta, chave, dados FROM linha");
  if (!ler) return desfazer(ler.error());
  auto por = loja.comando(kPorBusca);
  if (!por) return desfazer(por.error());
  for (;;) {
    auto p = ler->passo();
    if (!p) return desfazer(p.error());
    if (!*p) break;
    auto r = (*por)
                 ->ligar(1, ler->numero(0))
                 .ligar(2, ler->texto(1))
                 .ligar(3, ler->texto(2))
                 .ligar(4, textoDeBusca(ler->texto(3)))
                 .rodar();
    if (!r) return desfazer(r.error());
  }
  metaGravar(loja, kMetaBusca, "1");
  return loja.banco().executar("COMMIT");
}

}  // namespace

Resultado<std::unique_ptr<Loja>> abrirBanco(const std::filesystem::path& raiz,
                                            std::int64_t escritorio) {
  const std::filesystem::path dir = dirDoEscritorio(raiz, escritorio);
  if (auto r = criarDiretorio(dir / "blobs"); !r) return falha(r.error());
  removerParciais(dir / "blobs");
  const std::filesystem::path arquivo = dir / "espelho.db";
  // The journal files take the database file's mode when SQLite creates them, so the file is
  // private before the first connection rather than after it.
  if (int fd = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  for (const char* sufixo : {"", "-wal", "-shm"}) {
    ::chmod((arquivo.string() + sufixo).c_str(), 0600);
  }
  auto banco = Banco::abrir(arquivo);
  if (!banco) return falha(banco.error());
  if (auto r = banco->executar("PRAGMA journal_mode=WAL"); !r) return falha(r.error());
  if (auto r = banco->executar("PRAGMA busy_timeout=5000"); !r) return falha(r.error());
  // In WAL mode NORMAL syncs at checkpoints, not at every commit: a killed process loses no
  // committed page (the log is in the system's cache), and a power cut can only take the last
  // pages back, never break the store. The mirror is a copy the next pass brings back.
  if (auto r = banco->executar(kPragmasDeEscrita); !r) return falha(r.error());
  for (std::string_view sql : kEsquema) {
    if (auto r = banco->executar(sql); !r) {
      banco->fechar();
      return falha(fmt::format("esquema do espelho ({})", sql.substr(0, 60)), r.error());
    }
  }
  ::chmod(arquivo.c_str(), 0600);  // an error is ignored
  auto loja = std::make_unique<Loja>(std::move(*banco), dir);
  if (auto r = religarBusca(*loja); !r) return falha("busca do espelho", r.error());
  return loja;
}

}  // namespace zelto::espelho
