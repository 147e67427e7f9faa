// The mirror viewer on a large office against its ceiling. A store of N records (four synthetic
// queries of N/4 from the reference data, written by the mirror's own page writer; no files) is
// built once and kept; then the release abrir-espelho runs on it as a child:
//   - time from starting the program to the first page served (the address it prints, the
//     token's redirect, the offices page);
//   - search latency over HTTP, per search and over all (median, 95th percentile), against the
//     same two statements (bounded count, then the page) run on the same store through bare
//     SQLite in this process;
//   - the child's resident memory after start, after the searches and after browsing records
//     and deep pages, and its peak.
// Usage: bench_visor [N] [pasta]   (default 1000000 and /tmp/zelto-bench-visor-<N>)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "visor/visor.h"
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/processo.h"
#include "espelho/interno.h"
#include "fakes/cliente_http.h"
#include "fakes/http_cru.h"
#include "referencia/espelho_fonte.h"

namespace {

using Relogio = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace e = zelto::espelho;

double ms(Relogio::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The records of the four synthetic queries, written page by page as a pass writes them.
bool montarLoja(const fs::path& raiz, std::size_t n) {
  // Integer division drops any remainder: N = 1000002 asks for 250000 records per query, so the
  // store holds 1000000.
  auto fonte = zelto::referencia::FonteEspelho::montar({{}, n / 4}, zelto::relogioReal());
  if (!fonte) return false;
  auto loja = e::abrirBanco(raiz, 1);
  if (!loja) return false;
  zelto::identidade::Config cfg;
  e::SessaoEspelho sessao(zelto::teste::clienteHttp(), cfg, "", 1, e::kLimiteGet);
  e::OpcoesEspelho o;
  zelto::PoolTarefas adiante(1, 1);
  e::Contexto x{sessao, **loja, o, zelto::relogioReal(), nullptr, adiante};
  const auto inicio = Relogio::now();
  for (const char* nome : {"processos", "clientes", "prazos", "arquivos"}) {
    // A fresh tally for each query, so the count printed after its pages is that query's alone.
    e::PlacarConsulta p{.Nome = nome};
    std::string cursor;
    // An empty cursor asks for the first page, and each decoded page gives the cursor for the
    // next. The loop ends on a missing or empty cursor, while a page that can't be fetched,
    // decoded or written abandons the whole build.
    for (;;) {
      auto pagina = (*fonte)->pagina(nome, e::kTamanhoPagina, "", cursor);
      if (!pagina) return false;
      // The source yields only the data part, so it is wrapped in the result envelope before going
      // to decodificarPagina.
      std::string corpo = "{\"result\":{\"data\":" + *pagina + "}}";
      auto dec = e::decodificarPagina(corpo);
      if (!dec || !e::gravarPagina(x, dec->linhas, p)) return false;
      if (!dec->proximoCursor || dec->proximoCursor->empty()) break;
      cursor = *dec->proximoCursor;
    }
    std::fprintf(stderr, "loja: %s %lld registros (%.0f s)\n", nome,
                 static_cast<long long>(p.Recebidas), ms(Relogio::now() - inicio) / 1000);
  }
  (void)(*loja)->banco().executar(
      "INSERT INTO espelho_consulta (nome, versao, modo, relogio, linhas, atualizado) SELECT "
      "consulta, 1, 'completo', '', count(*), strftime('%Y-%m-%dT%H:%M:%SZ') FROM linha GROUP "
      "BY consulta");
  e::metaGravar(**loja, "ultimaPassada", "2025-12-15T12:00:00Z");
  return true;
}

// Each request asks the server to close afterwards, so no connection is reused and the measured
// times include the cost of opening one. An empty cookie still sends the header, with no value.
zelto::teste::RespostaHttp pedir(int porta, const std::string& alvo, const std::string& cookie) {
  return zelto::teste::pedirCru(
      porta, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nConnection: "
                         "close\r\n\r\n",
                         alvo, porta, cookie));
}

// Reads one size field of a process, in kB. The field name must include its colon: for "VmRSS:"
// the value starts at offset 7, past the tab, and stol skips the padding and stops before " kB".
// Gives -1 when the process is gone or the field is absent.
long memoria(pid_t pid, const char* campo) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string l; std::getline(f, l);) {
    if (l.starts_with(campo)) return std::stol(l.substr(std::strlen(campo) + 1));
  }
  return -1;
}

// One search case: q is the text as a user would type it, c the query it is limited to, with empty
// meaning all of them.
struct Busca {
  const char* nome;
  std::string q, c;
};

// What the viewer runs for one search page, on a bare connection.
int buscaNua(sqlite3* db, const Busca& b) {
  // An FTS5 column filter, so that words match in chave and texto but not in the name of the
  // query. With q "silva" and c "clientes" the next line puts consulta : "clientes" AND in front,
  // which lets the index narrow the matches itself.
  std::string fts = "{chave texto} : (" + zelto::visor::expressaoDeBusca(b.q) + ")";
  if (!b.c.empty()) fts = "consulta : \"" + b.c + "\" AND " + fts;
  sqlite3_stmt* s = nullptr;
  // The inner limit stops counting at 1001, which is enough to know there are more than 1000
  // matches without walking all of a common word's.
  sqlite3_prepare_v2(db,
                     "SELECT count(*) FROM (SELECT 1 FROM busca WHERE busca MATCH ?1 AND (?2 = '' "
                     "OR consulta = ?2) LIMIT 1001)",
                     -1, &s, nullptr);
  sqlite3_bind_text(s, 1, fts.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, b.c.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(s);
  const auto total = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  // Ordering by rank has to score every match, so it is used only up to 1000. At 1001 the newest
  // rowids come first instead, and SQLite can stop after 20 rows.
  sqlite3_prepare_v2(db,
                     total <= 1000 ? "SELECT consulta, chave, snippet(busca, 2, char(1), char(2), "
                                     "'…', 24) FROM busca WHERE busca MATCH ?1 AND (?2 = '' OR "
                                     "consulta = ?2) ORDER BY rank LIMIT 20"
                                   : "SELECT consulta, chave, snippet(busca, 2, char(1), char(2), "
                                     "'…', 24) FROM busca WHERE busca MATCH ?1 AND (?2 = '' OR "
                                     "consulta = ?2) ORDER BY rowid DESC LIMIT 20",
                     -1, &s, nullptr);
  sqlite3_bind_text(s, 1, fts.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, b.c.c_str(), -1, SQLITE_TRANSIENT);
  // Stepping through the rows makes SQLite do the work of the page, snippets included, though
  // their text is not read here.
  int n = 0;
  while (sqlite3_step(s) == SQLITE_ROW) ++n;
  sqlite3_finalize(s);
  return n;
}

// Takes a copy, so sorting leaves the caller's samples in order. The vector must not be empty.
// With 15 samples the median is index 7 and the 95th percentile index 14, the slowest one; with
// the 135 of all searches they are 67 and 128.
std::pair<double, double> medianaE95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const fs::path raiz =
      argc > 2 ? fs::path(argv[2]) : fs::path(fmt::format("/tmp/zelto-bench-visor-{}", n));
  const fs::path db = raiz / "1" / "espelho.db";
  // An existing database is used as it stands. Delete the folder to have it rebuilt, for instance
  // after a change to the page writer or the source data.
  if (!fs::exists(db)) {
    fs::create_directories(raiz);
    if (!montarLoja(raiz, n)) {
      std::fprintf(stderr, "loja nao montada\n");
      return 1;
    }
  }
  std::printf("loja: %s, %.0f MB\n", db.c_str(), static_cast<double>(fs::file_size(db)) / 1e6);

  const auto t0 = Relogio::now();
  auto p = zelto::Processo::iniciar(
      {.programa = ZELTO_BINARIOS "/abrir-espelho", .argumentos = {raiz.string()}});
  if (!p) return 1;
  std::string linha;
  // Reads a byte at a time up to the first newline, so the wait ends as soon as the address is
  // printed. It also ends if the child closes its output, and the search below then finds no
  // address.
  for (char c; linha.find('\n') == std::string::npos && ::read(p->saida(), &c, 1) == 1;) linha += c;
  const auto inicio = linha.find("http://127.0.0.1:");
  if (inicio == std::string::npos) return 1;
  const std::string endereco = linha.substr(inicio, linha.find('\n') - inicio);
  const int porta = std::stoi(endereco.substr(17));
  const std::string token = endereco.substr(endereco.find("?t=") + 3);
  // The cookie is built here from the port and token rather than taken from the redirect's answer,
  // so its name must match what the viewer expects.
  const std::string cookie = fmt::format("visor_{}={}", porta, token);
  const auto t1 = Relogio::now();
  auto entrada = pedir(porta, "/?t=" + token, "");
  auto primeira = pedir(porta, "/", cookie);
  const auto t2 = Relogio::now();
  std::printf("partida: endereco impresso %.1f ms, primeira pagina %.1f ms (HTTP %d, %d)\n",
              ms(t1 - t0), ms(t2 - t0), entrada.status, primeira.status);
  // The baseline is read after the first page and before any search, so later growth can be told
  // apart.
  const long rssPartida = memoria(p->pid(), "VmRSS:");

  const std::vector<Busca> buscas = {
      {"termo raro", "0001234", ""},
      {"dois termos", "honorarios campinas", ""},
      {"nome e cidade", "silva campinas", ""},
      {"comum (muitos)", "silva", ""},
      {"prefixo", "despe*", ""},
      {"frase", "\"acao de despejo\"", ""},
      {"so numa consulta", "silva", "clientes"},
      {"acento", "cobrança", "processos"},
      {"nada", "xyzzyx", ""},
  };
  sqlite3* nua = nullptr;
  // With immutable set, SQLite skips locking and change checks, which keeps the bare side a true
  // ceiling. The store must not be written while this connection is open.
  sqlite3_open_v2(("file:" + db.string() + "?mode=ro&immutable=1").c_str(), &nua,
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  constexpr int kRodadas = 15;
  std::vector<double> todasVisor, todasNua;
  std::printf("\n%-20s %12s %12s %12s %12s %8s\n", "busca", "visor med", "visor p95", "teto med",
              "teto p95", "razao");
  for (const auto& b : buscas) {
    std::vector<double> visor, teto;
    const std::string alvo = "/busca?e=1&q=" + zelto::visor::codificar(b.q) + "&c=" + b.c;
    // The two sides take turns within each round, so drift in machine load or file cache falls on
    // both. The viewer goes first, so it meets any cold pages of a new search.
    for (int i = 0; i < kRodadas; ++i) {
      auto a = Relogio::now();
      auto r = pedir(porta, alvo, cookie);
      visor.push_back(ms(Relogio::now() - a));
      // A failed answer is reported, but its time still counts in the samples.
      if (r.status != 200) std::fprintf(stderr, "%s: HTTP %d\n", b.nome, r.status);
      a = Relogio::now();
      buscaNua(nua, b);
      teto.push_back(ms(Relogio::now() - a));
    }
    // Raw samples are pooled, so the final line is a percentile over all searches and not an
    // average of the per-search figures.
    todasVisor.insert(todasVisor.end(), visor.begin(), visor.end());
    todasNua.insert(todasNua.end(), teto.begin(), teto.end());
    auto [vm, v95] = medianaE95(visor);
    auto [tm, t95] = medianaE95(teto);
    // The floor of 0.001 ms keeps the ratio finite if the bare time rounds to zero.
    std::printf("%-20s %9.2f ms %9.2f ms %9.2f ms %9.2f ms %8.2f\n", b.nome, vm, v95, tm, t95,
                vm / std::max(tm, 0.001));
  }
  auto [vm, v95] = medianaE95(todasVisor);
  auto [tm, t95] = medianaE95(todasNua);
  std::printf("%-20s %9.2f ms %9.2f ms %9.2f ms %9.2f ms %8.2f\n", "todas", vm, v95, tm, t95,
              vm / std::max(tm, 0.001));
  const long rssBuscas = memoria(p->pid(), "VmRSS:");

  // Browsing: records, a query's deep pages, the offices page, again and again.
  const auto b0 = Relogio::now();
  int paginas = 0;
  for (int i = 0; i < 200; ++i) {
    // Steps of 7919 scatter the keys over the range 1 to n/4, which needs N of at least 4. With N
    // = 1000000, i = 1 asks for 7920 and i = 32 wraps round to 3409.
    pedir(porta, fmt::format("/registro?e=1&c=processos&k={}", 1 + (i * 7919) % (n / 4)), cookie);
    pedir(porta, fmt::format("/busca?e=1&c=clientes&p={}", (i * 97) % 5000), cookie);
    pedir(porta, "/", cookie);
    paginas += 3;
  }
  const double porPagina = ms(Relogio::now() - b0) / paginas;
  std::printf("\nnavegacao: %d paginas, %.2f ms por pagina\n", paginas, porPagina);
  // The last two readings must come before the child is killed, since its status goes with it.
  // Dividing kB by 1024 gives MB.
  std::printf(
      "memoria do visor (RSS): partida %.1f MB, depois das buscas %.1f MB, depois da "
      "navegacao %.1f MB, pico %.1f MB\n",
      rssPartida / 1024.0, rssBuscas / 1024.0, memoria(p->pid(), "VmRSS:") / 1024.0,
      memoria(p->pid(), "VmHWM:") / 1024.0);
  sqlite3_close(nua);
  p->matar();
  p->esperar();
  return 0;
}
