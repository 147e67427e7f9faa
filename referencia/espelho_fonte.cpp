/*
 * Serves named tables of JSON records for mirroring, either read from a directory of .json files
 * or generated by formula from the record index. Changes and deletions never touch the base data:
 * they sit in an overlay of revision numbers and deleted indexes that is applied as records are
 * read out. A puller walks pagina with cursors, hands the reported clock back as "desde" to get
 * only later changes, and compares chaves to notice deletions. File contents come from blob, by
 * hash. The public operations hold mu_ throughout, and the directory is checked for edits at the
 * start of each.
 */
#include "referencia/espelho_fonte.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/arquivo.h"
#include "base/cripto.h"

namespace zelto::referencia {

using nlohmann::json;

// One table. Records are addressed by index 0 to n-1, and linha and chave turn an index into text
// on demand, so both sources look the same to the paging code. The overlay is keyed by that index
// too, not by the record's key.
struct FonteEspelho::Consulta {
  std::string nome;
  int versao = 1;
  std::string modo = "completo";
  // When empty, the manifest reports a null watermark.
  std::optional<std::string> watermark = "relogio";
  std::string chaveCampo = "id";
  std::vector<std::string> colunas;
  std::size_t n = 0;
  std::function<std::string(std::size_t, int)> linha;  // record i at revision r, JSON text
  std::function<std::string(std::size_t)> chave;
  // Overlay of changes, under the source's mutex.
  std::unordered_map<std::size_t, std::pair<int, std::int64_t>> revisoes;  // i -> (rev, clock)
  std::unordered_set<std::size_t> apagados;
  // Index where the next alterar call starts, so repeated calls move through the table instead of
  // changing the same first records.
  std::size_t proximaAlteracao = 0;
};

namespace {

const char* const kNomes[] = {"Ana",      "Bruno",  "Carla", "Daniel", "Elisa",  "Fabio",
                              "Gabriela", "Heitor", "Iara",  "Joao",   "Karina", "Lucas"};
const char* const kSobrenomes[] = {"Silva", "Souza",    "Oliveira", "Santos",    "Pereira",
                                   "Lima",  "Ferreira", "Costa",    "Rodrigues", "Almeida"};
const char* const kAssuntos[] = {
    "Cobranca de honorarios",      "Acao de despejo", "Revisao contratual",
    "Reclamacao trabalhista",      "Inventario",      "Execucao fiscal",
    "Indenizacao por danos morais"};
const char* const kExtensoes[] = {".pdf", ".docx", ".txt", ".jpg"};
const char* const kMimes[] = {"application/pdf",
                              ("application/vnd.openxmlformats-officedocument.wordprocessingml."
                               "document"),
                              "text/plain", "image/jpeg"};

// Wraps around, so any index is valid for a list of any length.
template <std::size_t N>
const char* escolher(const char* const (&v)[N], std::size_t i) {
  return v[i % N];
}

// The surname advances once every 12 records, when the first names have gone round. Index 13 gives
// first name 1 and surname 1, "Bruno Souza"; the pairs repeat after 120 records.
std::string nomePessoa(std::size_t i) {
  return fmt::format("{} {}", escolher(kNomes, i), escolher(kSobrenomes, i / 12));
}

// Index 3 gives "0000003-11.2024.8.26.0039": 3*37 = 111 leaves 11, and 3*13 = 39. Fixed widths
// keep every number the same length.
std::string numeroProcesso(std::size_t i) {
  return fmt::format("{:07d}-{:02d}.2024.8.26.{:04d}", i % 10000000, (i * 37) % 100,
                     (i * 13) % 10000);
}

// The generated file of record i of "arquivos": a few hundred bytes to a few KB, deterministic.
std::string conteudoArquivo(std::size_t i) {
  std::string s = fmt::format("ZELTO arquivo sintetico {} ({})\n", i, escolher(kAssuntos, i));
  // Between 256 and 4095 bytes. For i = 1, 7919 % 3840 is 239, so the file has 495 bytes. The loop
  // overshoots and the resize cuts it to exactly this size.
  std::size_t tamanho = 256 + (i * 7919) % 3840;
  while (s.size() < tamanho) s += fmt::format("linha {} do arquivo {}\n", s.size(), i);
  s.resize(tamanho);
  return s;
}

// The day stops at 28, so the date exists in every month. Index 5 gives month 6 and day 1 + 35 %
// 28 = 8: "2025-06-08".
std::string dataDe(std::size_t i) {
  return fmt::format("2025-{:02d}-{:02d}", 1 + i % 12, 1 + (i * 7) % 28);
}

// Builds a table whose rows are computed from the index alone, so nothing is stored per record and
// the same index and revision always yield the same bytes and hash. The rows are formatted without
// JSON escaping, so the word lists must stay free of quotes, backslashes and control characters.
std::unique_ptr<FonteEspelho::Consulta> sintetica(std::string nome, std::size_t n) {
  auto c = std::make_unique<FonteEspelho::Consulta>();
  c->nome = std::move(nome);
  c->n = n;
  c->chave = [](std::size_t i) { return std::to_string(i + 1); };
  // Refers to the stored name because the parameter has already been moved from.
  const std::string& q = c->nome;
  if (q == "processos") {
    c->colunas = {"id", "numero", "cliente", "assunto", "valor", "revisao"};
    c->linha = [](std::size_t i, int r) {
      return fmt::format(
          R"({{"id":{},"numero":"{}","cliente":"{}","assunto":"{}","valor":{}.{:02d},"revisao":{}}})",
          i + 1, numeroProcesso(i), nomePessoa(i), escolher(kAssuntos, i), (i * 131) % 100000,
          i % 100, r);
    };
  } else if (q == "clientes") {
    c->colunas = {"id", "nome", "email", "cidade", "revisao"};
    c->linha = [](std::size_t i, int r) {
      return fmt::format(
          R"({{"id":{},"nome":"{}","email":"cliente{}@exemplo.com.br","cidade":"{}","revisao":{}}})",
          i + 1, nomePessoa(i), i + 1, i % 2 ? "Sao Paulo" : "Campinas", r);
    };
  } else if (q == "prazos") {
    c->colunas = {"id", "processo", "descricao", "vence", "revisao"};
    c->linha = [](std::size_t i, int r) {
      return fmt::format(
          R"({{"id":{},"processo":"{}","descricao":"Prazo para {}","vence":"{}","revisao":{}}})",
          i + 1, numeroProcesso(i / 3), escolher(kAssuntos, i + 3), dataDe(i), r);
    };
  } else {  // arquivos
    c->colunas = {"id", "nome", "mimetype", "sha256", "size", "revisao"};
    // The sha256 and size describe conteudoArquivo(i), the same bytes blob returns for that hash.
    // A new revision changes the row but not the file behind it.
    c->linha = [](std::size_t i, int r) {
      std::string conteudo = conteudoArquivo(i);
      return fmt::format(
          R"({{"id":{},"nome":"documento-{:06d}{}","mimetype":"{}","sha256":"{}","size":{},"revisao":{}}})",
          i + 1, i + 1, escolher(kExtensoes, i), escolher(kMimes, i), cripto::shaHex(conteudo),
          conteudo.size(), r);
    };
  }
  return c;
}

// Accepts either a bare list of records, which keeps the default settings, or an object with the
// list under "linhas" and optional settings beside it. The table takes its name from the file name
// without extension.
Resultado<std::unique_ptr<FonteEspelho::Consulta>> doArquivo(const std::filesystem::path& p) {
  auto texto = lerArquivo(p);
  if (!texto) return falha(texto.error());
  // With exceptions turned off, malformed text comes back as a discarded value, which is turned
  // into an error below.
  json doc = json::parse(*texto, nullptr, false);
  if (doc.is_discarded())
    return falha(fmt::format("{}: JSON ilegivel", p.string()), Tipo::Invalido);
  auto c = std::make_unique<FonteEspelho::Consulta>();
  c->nome = p.stem().string();
  const json* linhas = &doc;
  if (doc.is_object()) {
    c->versao = doc.value("versao", 1);
    c->modo = doc.value("modo", std::string("completo"));
    // Absent keeps the default "relogio"; present but not a string, such as null, means no
    // watermark.
    if (doc.contains("watermark")) {
      c->watermark = doc["watermark"].is_string()
                         ? std::optional<std::string>(doc["watermark"].get<std::string>())
                         : std::nullopt;
    }
    c->chaveCampo = doc.value("chave", std::string("id"));
    if (doc.contains("colunas") && doc["colunas"].is_array()) {
      for (auto& col : doc["colunas"]) {
        if (col.is_string()) c->colunas.push_back(col.get<std::string>());
      }
    }
    if (!doc.contains("linhas")) return falha(fmt::format("{}: sem \"linhas\"", p.string()));
    linhas = &doc["linhas"];
  }
  if (!linhas->is_array()) return falha(fmt::format("{}: linhas nao e lista", p.string()));
  // Shared pointers let the lambdas below own the texts and keys after this function returns,
  // while staying copyable as std::function requires.
  auto textos = std::make_shared<std::vector<std::string>>();
  auto chaves = std::make_shared<std::vector<std::string>>();
  for (std::size_t i = 0; i < linhas->size(); ++i) {
    const json& r = (*linhas)[i];
    if (!r.is_object()) return falha(fmt::format("{}: registro {} nao e objeto", p.string(), i));
    textos->push_back(r.dump());
    auto it = r.find(c->chaveCampo);
    // The key is taken from the configured field, then from a field called "chave", then from the
    // 1-based position. A non-string key uses its JSON text, so the number 42 becomes "42".
    if (it == r.end()) it = r.find("chave");
    if (it == r.end()) {
      chaves->push_back(std::to_string(i + 1));
    } else {
      chaves->push_back(it->is_string() ? it->get<std::string>() : it->dump());
    }
  }
  c->n = textos->size();
  c->chave = [chaves](std::size_t i) { return (*chaves)[i]; };
  c->linha = [textos](std::size_t i, int r) {
    // Revision 0 is the record as loaded. Later revisions set "revisao" on a fresh parse, which
    // changes the text, and so the hash, while the stored base stays as it was.
    if (r == 0) return (*textos)[i];
    json j = json::parse((*textos)[i]);
    j["revisao"] = r;
    return j.dump();
  };
  return c;
}

// Cursor: the position to resume at and the clock of the pull's first page, so every page of
// one pull reports the same clock.
std::string fazerCursor(std::size_t pos, std::int64_t relogio) {
  return fmt::format("p{}-r{}", pos, relogio);
}

// Both numbers must fill their parts completely: "p200-r17" gives position 200 and clock 17, while
// "p200x-r17" is refused. The outputs may already be written when it returns false.
bool lerCursor(std::string_view c, std::size_t& pos, std::int64_t& relogio) {
  if (c.size() < 4 || c[0] != 'p') return false;
  auto traco = c.find("-r");
  if (traco == std::string_view::npos) return false;
  auto a = std::from_chars(c.data() + 1, c.data() + traco, pos);
  auto b = std::from_chars(c.data() + traco + 2, c.data() + c.size(), relogio);
  return a.ec == std::errc() && a.ptr == c.data() + traco && b.ec == std::errc() &&
         b.ptr == c.data() + c.size();
}

}  // namespace

FonteEspelho::FonteEspelho(Relogio& relogio, std::int64_t inicio)
    : relogio_(relogio), inicio_(inicio), ultimoTique_(inicio) {}
// Defined here because destroying the owned Consulta objects needs their complete type.
FonteEspelho::~FonteEspelho() = default;

Resultado<std::unique_ptr<FonteEspelho>> FonteEspelho::montar(const OpcoesEspelho& o,
                                                              Relogio& relogio) {
  auto inicio =
      std::chrono::duration_cast<std::chrono::microseconds>(relogio.agoraCivil().time_since_epoch())
          .count();
  std::unique_ptr<FonteEspelho> f(new FonteEspelho(relogio, inicio));
  f->diretorio_ = o.diretorio;
  if (!o.diretorio.empty()) {
    std::lock_guard lk(f->mu_);
    // At start-up a directory that cannot be read is fatal. Later reloads ignore the same error
    // and keep the data already loaded.
    if (auto r = f->lerDiretorio(); !r) return falha(r.error());
  }
  if (o.sintetico > 0) {
    f->nSintetico_ = o.sintetico;
    for (const char* nome : {"processos", "clientes", "prazos", "arquivos"}) {
      // A table from the directory takes precedence over the generated one of the same name.
      bool existe = std::any_of(f->doDiretorio_.begin(), f->doDiretorio_.end(),
                                [&](auto& c) { return c->nome == nome; });
      if (!existe) f->consultas_.push_back(sintetica(nome, o.sintetico));
    }
  }
  return f;
}

namespace {

// Names, sizes and modification times of everything the directory source reads.
std::string assinatura(const std::filesystem::path& dir) {
  std::string s;
  std::vector<std::string> linhas;
  for (const char* sub : {"", "blobs", "blobs-por-nome"}) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir / sub, ec)) {
      std::error_code ec2;
      if (!e.is_regular_file(ec2)) continue;
      auto quando = std::filesystem::last_write_time(e.path(), ec2).time_since_epoch().count();
      linhas.push_back(fmt::format("{}|{}|{}", e.path().string(), e.file_size(ec2), quando));
    }
  }
  // Directory iteration has no guaranteed order; without sorting, an unchanged directory could
  // produce a different signature and be reloaded.
  std::sort(linhas.begin(), linhas.end());
  for (auto& l : linhas) s += l + "\n";
  return s;
}

}  // namespace

// Reloads the directory only when its signature has changed. Everything is built in local
// variables and put in place at the end, so a failure part way leaves the previous tables, blobs
// and signature intact and the next call tries again. Call with mu_ held; a reload destroys the
// old Consulta objects.
Resultado<> FonteEspelho::lerDiretorio() {
  if (diretorio_.empty()) return {};
  // Taken before the files are read, so an edit made during the reading shows up as a different
  // signature on the next call.
  std::string a = assinatura(diretorio_);
  if (a == assinaturaDiretorio_) return {};
  std::error_code ec;
  std::vector<std::filesystem::path> arquivos;
  for (auto& e : std::filesystem::directory_iterator(diretorio_, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".json") arquivos.push_back(e.path());
  }
  if (ec) return falha(fmt::format("listar {}: {}", diretorio_.string(), ec.message()));
  std::sort(arquivos.begin(), arquivos.end());
  std::vector<std::unique_ptr<Consulta>> consultas;
  for (auto& p : arquivos) {
    auto c = doArquivo(p);
    if (!c) return falha("dados do espelho", c.error());
    consultas.push_back(std::move(*c));
  }
  std::map<std::string, std::filesystem::path> blobs;
  // Both blob folders are optional: if one cannot be opened the iterator is simply at its end, and
  // ec is not checked again. Only the paths are kept; the bytes are read again on request.
  for (auto& e : std::filesystem::directory_iterator(diretorio_ / "blobs", ec)) {
    if (!e.is_regular_file()) continue;
    auto bytes = lerArquivo(e.path());
    if (!bytes) return falha("blob do espelho", bytes.error());
    blobs[cripto::shaHex(*bytes)] = e.path();
  }
  for (auto& e : std::filesystem::directory_iterator(diretorio_ / "blobs-por-nome", ec)) {
    // Here the file name itself is the lookup key, whatever the contents hash to. It replaces an
    // entry with the same key from "blobs".
    if (e.is_regular_file()) blobs[e.path().filename().string()] = e.path();
  }
  // A query that keeps its version keeps its overlay of changes and deletions.
  for (auto& nova : consultas) {
    for (auto& velha : doDiretorio_) {
      if (velha->nome == nova->nome && velha->versao == nova->versao) {
        nova->revisoes = std::move(velha->revisoes);
        nova->apagados = std::move(velha->apagados);
      }
    }
  }
  doDiretorio_ = std::move(consultas);
  blobsDiretorio_ = std::move(blobs);
  assinaturaDiretorio_ = std::move(a);
  return {};
}

// Strictly increasing even when the system clock stands still or steps back: with the last tick at
// 100 and the clock at 98, it returns 101. Two events therefore never share a value, which the
// "later than" test in pagina relies on. Call with mu_ held.
std::int64_t FonteEspelho::tique() {
  auto agora = std::chrono::duration_cast<std::chrono::microseconds>(
                   relogio_.agoraCivil().time_since_epoch())
                   .count();
  ultimoTique_ = std::max(ultimoTique_ + 1, agora);
  return ultimoTique_;
}

// The caller must hold mu_ and keep it while using the pointer, since a later reload may free the
// table.
FonteEspelho::Consulta* FonteEspelho::achar(const std::string& nome) {
  (void)lerDiretorio();  // a directory caught mid-edit keeps serving what it had
  for (auto* v : {&doDiretorio_, &consultas_}) {
    for (auto& c : *v) {
      if (c->nome == nome) return c.get();
    }
  }
  return nullptr;
}

std::string FonteEspelho::manifesto() {
  std::lock_guard lk(mu_);
  (void)lerDiretorio();
  json consultas = json::array();
  std::vector<Consulta*> todas;
  for (auto& c : doDiretorio_) todas.push_back(c.get());
  for (auto& c : consultas_) todas.push_back(c.get());
  for (auto* c : todas) {
    json q = {{"nome", c->nome}, {"versao", c->versao},  {"chave", c->chaveCampo},
              {"modo", c->modo}, {"watermark", nullptr}, {"colunas", c->colunas}};
    if (c->watermark) q["watermark"] = *c->watermark;
    consultas.push_back(std::move(q));
  }
  return json{{"manifestoVersao", "referencia-1"}, {"consultas", std::move(consultas)}}.dump();
}

// Returns up to limite live records whose clock is later than desde, or all live ones when desde
// is empty. Deleted records are just left out, with no marker.
Resultado<std::string> FonteEspelho::pagina(const std::string& nome, std::size_t limite,
                                            std::string_view desde, std::string_view cursor) {
  std::lock_guard lk(mu_);
  Consulta* c = achar(nome);
  if (c == nullptr) return falha("consulta desconhecida", Tipo::NaoEncontrado);
  std::optional<std::int64_t> apos;
  if (!desde.empty()) {
    apos = lerRelogio(desde);
    if (!apos) return falha("desde ilegivel", Tipo::Invalido);
  }
  std::size_t pos = 0;
  std::int64_t relogio = 0;
  if (!cursor.empty()) {
    if (!lerCursor(cursor, pos, relogio)) return falha("cursor ilegivel", Tipo::Invalido);
  } else {
    // Taken before any record is read. A change made between two pages of this pull gets a later
    // clock, so the next pull from this clock still picks it up.
    relogio = tique();
  }
  // A limit of 0 would otherwise return an empty page whose cursor points to the same place, and
  // the pull would never advance.
  limite = std::clamp<std::size_t>(limite, 1, 5000);
  const std::int64_t base = inicio_;
  std::string saida = R"({"linhas":[)";
  std::size_t postas = 0;
  std::size_t i = pos;
  bool mais = false;
  for (; i < c->n; ++i) {
    if (c->apagados.count(i)) continue;
    int rev = 0;
    // An untouched record counts as changed at start-up. Ticks are always later than that, so a
    // pull from any reported clock skips untouched records.
    std::int64_t rel = base;
    if (auto it = c->revisoes.find(i); it != c->revisoes.end()) {
      rev = it->second.first;
      rel = it->second.second;
    }
    if (apos && rel <= *apos) continue;
    // Tested after the filters, so a next cursor is given only when another matching record
    // exists. With 5 matching records and a limit of 2, the pages hold 2, 2 and 1, and the last
    // has a null cursor.
    if (postas == limite) {
      mais = true;
      break;
    }
    std::string linha = c->linha(i, rev);
    if (postas > 0) saida += ',';
    saida += R"({"chave":)";
    saida += json(c->chave(i)).dump();
    saida += R"(,"hash":")";
    // The hash covers exactly the row text embedded below, so the row must be inserted unchanged
    // and not parsed and written again.
    saida += cripto::shaHex(linha);
    saida += R"(","linha":)";
    saida += linha;
    saida += '}';
    ++postas;
  }
  saida += R"(],"proximoCursor":)";
  saida += mais ? json(fazerCursor(i, relogio)).dump() : "null";
  saida += R"(,"relogio":)";
  saida += json(textoRelogio(relogio)).dump();
  saida += '}';
  return saida;
}

Resultado<std::string> FonteEspelho::chaves(const std::string& nome) {
  std::lock_guard lk(mu_);
  Consulta* c = achar(nome);
  if (c == nullptr) return falha("consulta desconhecida", Tipo::NaoEncontrado);
  std::string saida = R"({"chaves":[)";
  bool primeira = true;
  for (std::size_t i = 0; i < c->n; ++i) {
    if (c->apagados.count(i)) continue;
    if (!primeira) saida += ',';
    primeira = false;
    saida += json(c->chave(i)).dump();
  }
  saida += "]}";
  return saida;
}

std::optional<std::string> FonteEspelho::blob(const std::string& sha) {
  std::lock_guard lk(mu_);
  (void)lerDiretorio();
  if (auto it = blobsDiretorio_.find(sha); it != blobsDiretorio_.end()) {
    auto b = lerArquivo(it->second);
    if (b) return *b;
    return std::nullopt;
  }
  if (nSintetico_ == 0) return std::nullopt;
  // The hash index is built on the first request that needs it, by generating every file once. It
  // keeps only indexes; the contents are generated again when served.
  if (blobsSinteticos_.empty()) {
    for (std::size_t i = 0; i < nSintetico_; ++i) {
      blobsSinteticos_[cripto::shaHex(conteudoArquivo(i))] = i;
    }
  }
  auto it = blobsSinteticos_.find(sha);
  if (it == blobsSinteticos_.end()) return std::nullopt;
  return conteudoArquivo(it->second);
}

// Gives up to n live records a new revision and clock, going round the table. With 5 records and n
// = 3, the first call changes indexes 0, 1, 2 and the second 3, 4, 0. Returns how many were
// changed.
Resultado<std::size_t> FonteEspelho::alterar(const std::string& nome, std::size_t n) {
  std::lock_guard lk(mu_);
  Consulta* c = achar(nome);
  if (c == nullptr) return falha("consulta desconhecida", Tipo::NaoEncontrado);
  std::size_t feitas = 0;
  // At most one lap, so the loop ends even when n exceeds the live records or all are deleted. An
  // empty table never enters it, which keeps the modulo below from dividing by zero.
  for (std::size_t tentativas = 0; feitas < n && tentativas < c->n; ++tentativas) {
    std::size_t i = c->proximaAlteracao;
    c->proximaAlteracao = (c->proximaAlteracao + 1) % c->n;
    if (c->apagados.count(i)) continue;
    auto& r = c->revisoes[i];
    r.first += 1;
    r.second = tique();
    ++feitas;
  }
  return feitas;
}

// Deletes from the end: with 5 records and n = 2, indexes 4 and 3 go first, then 2 and 1 on the
// next call. Records already deleted are not counted, so the result can be less than n.
Resultado<std::size_t> FonteEspelho::apagar(const std::string& nome, std::size_t n) {
  std::lock_guard lk(mu_);
  Consulta* c = achar(nome);
  if (c == nullptr) return falha("consulta desconhecida", Tipo::NaoEncontrado);
  std::size_t feitas = 0;
  for (std::size_t i = c->n; i > 0 && feitas < n; --i) {
    if (c->apagados.insert(i - 1).second) ++feitas;
  }
  return feitas;
}

std::string FonteEspelho::textoRelogio(std::int64_t micros) {
  // Rounded down, so that a clock before 1970 (a "desde" of year 0266, say) keeps positive
  // microseconds and prints back to itself.
  std::int64_t segundos = micros / 1000000, resto = micros % 1000000;
  // Division truncates toward zero, so -1 microsecond starts as 0 seconds and -1; this makes it
  // second -1 with 999999, printed as 1969-12-31T23:59:59.999999.
  if (resto < 0) {
    resto += 1000000;
    --segundos;
  }
  std::time_t s = static_cast<std::time_t>(segundos);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, resto);
}

std::optional<std::int64_t> FonteEspelho::lerRelogio(std::string_view t) {
  // Only the exact form textoRelogio writes: 2026-12-15T12:00:00.123456+00:00
  if (t.size() != 32 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || t.substr(26) != "+00:00") {
    return std::nullopt;
  }
  auto num = [&](std::size_t a, std::size_t n, int& v) {
    // Digits are checked first because from_chars would accept a minus sign in a signed field.
    for (std::size_t i = a; i < a + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    auto r = std::from_chars(t.data() + a, t.data() + a + n, v);
    return r.ec == std::errc() && r.ptr == t.data() + a + n;
  };
  int ano, mes, dia, h, m, s, us;
  if (!num(0, 4, ano) || !num(5, 2, mes) || !num(8, 2, dia) || !num(11, 2, h) || !num(14, 2, m) ||
      !num(17, 2, s) || !num(20, 6, us)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = ano - 1900;
  tm.tm_mon = mes - 1;
  tm.tm_mday = dia;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, matching gmtime_r in textoRelogio; a local-time conversion
  // would shift the value by the machine's time zone.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000000 + us;
}

}  // namespace zelto::referencia
