// Mirror pass against its ceiling. For each office size N (records over four synthetic queries,
// a quarter of them pointing to files), the reference service runs in this process and the
// release agent runs `-espelho-agora` as a child: a first pass into an empty mirror, an unchanged
// second pass, and the four queries pulled one by one without the file step. The ceiling is a bare
// SQLite program inserting the same rows and search rows in 500-row transactions, on the same
// machine in the same run. Peak RSS is the child's (wait4).
// Usage: bench_espelho [--so-registros] [N ...]   (--so-registros: no pass with files)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "identidade/cofre.h"
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "espelho/interno.h"
#include "fakes/cliente_http.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/temporario.h"
#include "referencia/espelho_fonte.h"
#include "referencia/referencia.h"

// Measures how fast the agent fills its mirror and sets each rate beside what bare SQLite reaches
// with the same rows. For each size, medir builds a temporary directory with its own reference and
// paired device, then runs in a fixed order: page fetching alone, the agent as child processes,
// and the SQLite ceiling once the reference is gone. rodarAgente turns a child's run into a
// Medida, while linhasDoEscritorio prepares the Linha values that teto inserts. A failed setup
// step or agent pass ends the program before that size's table is printed.
extern char** environ;

namespace {

using Relogio = std::chrono::steady_clock;

struct Medida {
  double segundos = 0;
  long rssKb = 0;
  double cpu = 0;  // the child's user + system seconds
  // Stays -1 until a child has been reaped; medir sets it to 0 by hand for passes it skips or
  // accumulates.
  int status = -1;
  std::string saida;
};

// Runs the agent to its end with exactly the environment in amb, inheriting nothing from this
// process. The arguments are copied because posix_spawn takes mutable char pointers; the copies
// must not change or go away once their pointers are in argv and envp.
Medida rodarAgente(const std::vector<std::string>& args, const std::vector<std::string>& amb) {
  std::vector<char*> argv;
  std::string programa = ZELTO_BINARIOS "/zelto-vidudo";
  argv.push_back(programa.data());
  std::vector<std::string> copia = args;
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> ambiente = amb;
  std::vector<char*> envp;
  for (auto& e : ambiente) envp.push_back(e.data());
  envp.push_back(nullptr);

  int tubo[2];
  if (::pipe(tubo) != 0) std::abort();
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, tubo[1], 1);
  posix_spawn_file_actions_addclose(&acoes, tubo[0]);
  posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  Medida m;
  // The clock covers process start, the work and the exit, so start-up cost is part of each pass
  // and is paid four times when the queries run one by one.
  const auto inicio = Relogio::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, programa.c_str(), &acoes, nullptr, argv.data(), envp.data()) != 0) {
    std::abort();
  }
  ::close(tubo[1]);
  char buf[4096];
  // Reads until the pipe's write end is closed everywhere, which is why the parent closed its own
  // copy first; otherwise this loop would never end. Draining before wait4 also keeps a child with
  // much output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(tubo[0], buf, sizeof buf)) > 0;) m.saida.append(buf, n);
  ::close(tubo[0]);
  int status = 0;
  rusage uso{};
  ::wait4(pid, &status, 0, &uso);
  m.segundos = std::chrono::duration<double>(Relogio::now() - inicio).count();
  // On Linux ru_maxrss is in KiB, hence the division by 1024 in the table.
  m.rssKb = uso.ru_maxrss;
  m.cpu = double(uso.ru_utime.tv_sec + uso.ru_stime.tv_sec) +
          double(uso.ru_utime.tv_usec + uso.ru_stime.tv_usec) / 1e6;
  // Shell convention: exit code 1 stays 1, while a child killed by signal 9 gives 128 + 9 = 137,
  // so death by signal is never taken for success.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&acoes);
  return m;
}

// One mirrored record with its search text: the first four fields feed the linha table, and
// consulta, chave and texto feed busca.
struct Linha {
  std::string consulta, chave, hash, dados, texto;
};

// Every row and search text the reference would send, gathered before the clock starts.
std::vector<Linha> linhasDoEscritorio(std::size_t porConsulta) {
  auto fonte = zelto::referencia::FonteEspelho::montar({{}, porConsulta}, zelto::relogioReal());
  if (!fonte) std::abort();
  std::vector<Linha> v;
  for (const char* nome : {"processos", "clientes", "prazos", "arquivos"}) {
    std::string cursor;
    for (;;) {
      // An empty cursor asks for the first page; the loop ends at the page that brings no next
      // cursor.
      auto texto = (*fonte)->pagina(nome, 500, "", cursor);
      if (!texto) std::abort();
      // The source gives only the inner page, so it is wrapped in the result/data envelope that
      // the agent's own decoder is given over HTTP.
      std::string corpo = R"({"result":{"data":)" + *texto + "}}";
      auto p = zelto::espelho::decodificarPagina(corpo);
      if (!p) std::abort();
      for (auto& l : p->linhas) {
        // The search text is derived here, so its cost counts in the agent's passes but not in the
        // ceiling.
        v.push_back({nome, l.chave, l.hash, l.linha, zelto::espelho::textoDeBusca(l.linha)});
      }
      if (!p->proximoCursor) break;
      cursor = *p->proximoCursor;
    }
  }
  return v;
}

// DONE and ROW are accepted because sqlite3_step reports success with them; an insert ends in
// DONE.
void ok(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The bare program: same schema and pragmas as the agent's store, plain inserts, 500 rows per
// transaction.
double teto(const std::vector<Linha>& linhas, const std::filesystem::path& arquivo) {
  sqlite3* db = nullptr;
  ok(sqlite3_open(arquivo.c_str(), &db), db);
  ok(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
  ok(sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr), db);
  ok(sqlite3_exec(db, std::string(zelto::espelho::kPragmasDeEscrita).c_str(), nullptr, nullptr,
                  nullptr),
     db);
  for (std::string_view s : zelto::espelho::kEsquema) {
    ok(sqlite3_exec(db, std::string(s).c_str(), nullptr, nullptr, nullptr), db);
  }
  sqlite3_stmt* linha = nullptr;
  sqlite3_stmt* busca = nullptr;
  ok(sqlite3_prepare_v2(db, "INSERT INTO linha (consulta, chave, hash, dados) VALUES (?, ?, ?, ?)",
                        -1, &linha, nullptr),
     db);
  ok(sqlite3_prepare_v2(db, "INSERT INTO busca (consulta, chave, texto) VALUES (?, ?, ?)", -1,
                        &busca, nullptr),
     db);
  // Opening, schema creation and statement preparation stay outside the clock, as do the finalize
  // and close after it.
  const auto inicio = Relogio::now();
  // With 1200 rows the transactions hold 500, 500 and 200; the inner bound is cut at the end of
  // the vector.
  for (std::size_t i = 0; i < linhas.size(); i += 500) {
    ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (std::size_t j = i; j < std::min(linhas.size(), i + 500); ++j) {
      const Linha& l = linhas[j];
      // SQLITE_STATIC makes SQLite use the strings in place without copying them, which holds
      // because linhas outlives each step and is not changed.
      sqlite3_bind_text(linha, 1, l.consulta.data(), int(l.consulta.size()), SQLITE_STATIC);
      sqlite3_bind_text(linha, 2, l.chave.data(), int(l.chave.size()), SQLITE_STATIC);
      sqlite3_bind_text(linha, 3, l.hash.data(), int(l.hash.size()), SQLITE_STATIC);
      sqlite3_bind_text(linha, 4, l.dados.data(), int(l.dados.size()), SQLITE_STATIC);
      ok(sqlite3_step(linha), db);
      // A statement must be reset before its parameters can be bound again for the next row.
      sqlite3_reset(linha);
      sqlite3_bind_text(busca, 1, l.consulta.data(), int(l.consulta.size()), SQLITE_STATIC);
      sqlite3_bind_text(busca, 2, l.chave.data(), int(l.chave.size()), SQLITE_STATIC);
      sqlite3_bind_text(busca, 3, l.texto.data(), int(l.texto.size()), SQLITE_STATIC);
      ok(sqlite3_step(busca), db);
      sqlite3_reset(busca);
    }
    ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  const double s = std::chrono::duration<double>(Relogio::now() - inicio).count();
  // Both statements go before the connection, since sqlite3_close refuses to close while any is
  // left unfinalized.
  sqlite3_finalize(linha);
  sqlite3_finalize(busca);
  sqlite3_close(db);
  return s;
}

void medir(std::size_t n, bool comArquivos) {
  namespace z = zelto;
  z::teste::DiretorioTemporario tmp;
  const std::size_t porConsulta = n / 4;
  // Counted from the rounded share, not from n: 10 gives 2 per query and 8 records.
  const double registros = double(porConsulta * 4);

  z::referencia::Opcoes o;
  o.dados = tmp / "ref";
  o.espelhoSintetico = porConsulta;
  auto ref = z::referencia::Referencia::iniciar(o);
  if (!ref) std::abort();
  auto disp = z::teste::parearNaReferencia(**ref);
  if (!disp) std::abort();
  if (!z::teste::instalarNoHome(tmp / "home", *disp)) std::abort();
  // HOME leads the child to the identity just installed, and raiz picks the mirror directory. Runs
  // with the same raiz share a mirror; a new raiz starts empty.
  auto ambiente = [&](const std::string& raiz) {
    return std::vector<std::string>{"HOME=" + (tmp / "home").string(), "ZELTO_VIDUDO_COFRE=arquivo",
                                    "PATH=/nenhum", "ZELTO_ESPELHO_DIR=" + (tmp / raiz).string()};
  };

  // The server's share: the same pages fetched through a mirror session and thrown away.
  double tSoServidor = 0;
  {
    z::identidade::CofreArquivo cofre(tmp / "home/.zelto-agente");
    z::espelho::OpcoesEspelho oe;
    oe.cofre = &cofre;
    auto sessao = z::espelho::abrirSessaoEspelho(zelto::teste::clienteHttp(), disp->cfg, oe);
    if (!sessao) std::abort();
    // The session is opened before the clock starts, so only fetching and decoding pages are
    // timed.
    const auto inicio = Relogio::now();
    for (const char* nome : {"processos", "clientes", "prazos", "arquivos"}) {
      const std::string base = fmt::format("/api/agentes/espelho/consulta/{}?limite=500", nome);
      std::string rota = base;
      for (;;) {
        auto r = sessao->get(rota);
        if (!r || r->status != 200) std::abort();
        auto p = z::espelho::decodificarPagina(r->corpo);
        if (!p) std::abort();
        if (!p->proximoCursor) break;
        // Built from base each time, so the new cursor replaces the previous one instead of piling
        // up in the query string.
        rota = base + "&cursor=" + z::espelho::urlEscapar(*p->proximoCursor);
      }
    }
    tSoServidor = std::chrono::duration<double>(Relogio::now() - inicio).count();
  }

  Medida primeira, segunda;
  // Zero lets skipped passes through the status check below, which looks at all three measures.
  primeira.status = segunda.status = 0;
  if (comArquivos) {
    primeira = rodarAgente({"-espelho-agora"}, ambiente("espelho"));
    // Same directory as the first pass, so this one finds the mirror already filled.
    segunda = rodarAgente({"-espelho-agora"}, ambiente("espelho"));
  }
  Medida semArquivos;
  semArquivos.status = 0;
  for (const char* c : {"processos", "clientes", "prazos", "arquivos"}) {
    // A separate directory keeps these runs from finding rows left by the full passes.
    Medida m = rodarAgente({"-espelho-agora", "-espelho-consulta", c}, ambiente("so-linhas"));
    semArquivos.segundos += m.segundos;
    // The children run one after another, so times add up but the peak memory is the largest
    // single one.
    semArquivos.rssKb = std::max(semArquivos.rssKb, m.rssKb);
    semArquivos.cpu += m.cpu;
    // The OR keeps a failure of any of the four runs, though mixed codes may merge into another
    // non-zero value.
    semArquivos.status |= m.status;
  }
  for (const Medida* m : {&primeira, &segunda, &semArquivos}) {
    if (m->status != 0) {
      std::fprintf(stderr, "passada falhou (status %d)\n", m->status);
      std::exit(1);
    }
  }
  // Destroys the reference service so that it does not compete with the ceiling for the machine.
  ref->reset();

  const auto linhas = linhasDoEscritorio(porConsulta);
  // CPU time spans the whole call to teto, including schema and close, while the seconds it
  // returns cover the inserts alone.
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const double tTeto = teto(linhas, tmp / "teto.db");
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpuTeto =
      double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  // Basis of the /teto column: 10000 records in 0.5 s make 20000 per second, and an agent pass of
  // 2 s makes 5000, shown as 0.25.
  const double rTeto = registros / tTeto;

  std::printf("\n== %zu registros (%zu arquivos) ==\n", porConsulta * 4, porConsulta);
  std::printf("%-44s %9s %12s %8s %10s %8s\n", "", "s", "registros/s", "/teto", "RSS (MB)",
              "CPU s");
  auto linhaTabela = [&](const char* nome, const Medida& m) {
    std::printf("%-44s %9.2f %12.0f %8.2f %10.1f %8.2f\n", nome, m.segundos, registros / m.segundos,
                registros / m.segundos / rTeto, double(m.rssKb) / 1024.0, m.cpu);
  };
  std::printf("%-44s %9.2f %12.0f %8.2f %10s %8.2f\n", "teto: SQLite puro, 500 por transacao",
              tTeto, rTeto, 1.0, "-", cpuTeto);
  // No memory or CPU figures here, because the server and the client share this process.
  std::printf("%-44s %9.2f %12.0f %8.2f %10s %8s\n", "so buscar as paginas (servidor + HTTP)",
              tSoServidor, registros / tSoServidor, registros / tSoServidor / rTeto, "-", "-");
  linhaTabela("primeira passada, so registros (4 consultas)", semArquivos);
  if (!comArquivos) return;
  linhaTabela("primeira passada (com arquivos)", primeira);
  // Inverse ratio of times, equal to the ratio of rates: 2 s without files against 5 s with them
  // gives 0.40.
  std::printf("%-44s %9s %12s %8.2f\n", "  com arquivos / so registros", "", "",
              semArquivos.segundos / primeira.segundos);
  linhaTabela("segunda passada, nada mudou", segunda);
  std::printf("segunda passada %.1fx mais rapida que a primeira\n",
              primeira.segundos / segunda.segundos);
  std::printf("placar da primeira passada:\n%s", primeira.saida.c_str());
  std::printf("placar da segunda passada:\n%s", segunda.saida.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> tamanhos;
  bool comArquivos = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--so-registros") {
      comArquivos = false;
    } else {
      tamanhos.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (tamanhos.empty()) tamanhos = {10000, 100000};
  // Sizes run only after all arguments are read, so --so-registros applies to every size wherever
  // it stands.
  for (std::size_t n : tamanhos) medir(n, comArquivos);
  return 0;
}
