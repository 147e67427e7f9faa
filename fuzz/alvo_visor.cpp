// The viewer reads request heads from any local process and search texts typed by anyone: any
// bytes must give a request or a refusal, and every search expression made from them must be
// one the full-text index accepts (no operator of its own syntax slips through).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "visor/visor.h"
#include <sqlite3.h>

namespace {

sqlite3* indice() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d,
                 "CREATE VIRTUAL TABLE busca USING fts5(consulta, chave, texto);"
                 "INSERT INTO busca VALUES ('clientes', 'c1', 'Ação de despejo')",
                 nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

void buscar(const std::string& texto) {
  const std::string e = zelto::visor::expressaoDeBusca(texto);
  if (e.empty()) return;
  const std::string fts = "{chave texto} : (" + e + ")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(indice(), "SELECT count(*) FROM busca WHERE busca MATCH ?", -1, &st,
                         nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_bind_text(st, 1, fts.data(), static_cast<int>(fts.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) {
    std::fprintf(stderr, "expressao recusada pelo indice: [%s] %s\n", fts.c_str(),
                 sqlite3_errmsg(indice()));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace v = zelto::visor;
  const std::string entrada(reinterpret_cast<const char*>(data), size);
  buscar(entrada);
  (void)v::realcar(entrada);
  (void)v::nomeParaBaixar(entrada, "reserva");
  (void)v::tipoDeMidia(entrada);
  if (auto d = v::digest(entrada.substr(0, 64))) (void)v::arquivoDoDigest(entrada, *d);
  auto l = v::lerPedido(entrada);
  if (l.estado != v::Leitura::Pronta) return 0;
  (void)v::decodificar(l.pedido.caminho, false);
  for (const auto& [nome, valor] : v::parametros(l.pedido.consulta)) buscar(valor);
  (void)v::cookie(v::campo(l.pedido, "cookie").value_or(""), "visor_1");
  return 0;
}
