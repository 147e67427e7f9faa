#pragma once
// What the mirror tests share: the reference service with a directory of office data that a test
// rewrites between passes, a device paired with it whose key sits in a private HOME's file vault,
// a pass run in process, and reads of the resulting store.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "identidade/cofre.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/cripto.h"
#include "base/log.h"
#include "espelho/espelho.h"
#include "espelho/sqlite.h"
#include "fakes/cliente_http.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/log_capturado.h"
#include "fakes/temporario.h"
#include "referencia/referencia.h"

namespace zelto::teste {

class EspelhoTest : public ::testing::Test {
 protected:
  static std::filesystem::path emMemoria() {
    return ::access("/dev/shm", W_OK | X_OK) == 0 ? std::filesystem::path("/dev/shm")
                                                  : std::filesystem::temp_directory_path();
  }

  // Records of each synthetic query the reference serves; 0: only the directory's queries.
  virtual std::size_t sintetico() const { return 0; }

  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(fonte() / "blobs");
    std::filesystem::create_directories(fonte() / "blobs-por-nome");
    amb_.definir("HOME", (tmp_ / "home").string());
    amb_.definir("PATH", (tmp_ / "bin").string());
    amb_.definir("ZELTO_VIDUDO_COFRE", "arquivo");
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      amb_.apagar(v);
    }
    referencia::Opcoes o;
    o.dados = tmp_ / "ref";
    o.dirEspelho = fonte();
    o.espelhoSintetico = sintetico();
    auto r = iniciarReferenciaPareada(o);
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(r->ref);
    disp_ = std::move(r->disp);
    ASSERT_TRUE(instalarNoHome(tmp_ / "home", disp_));
  }
  void TearDown() override { ref_.reset(); }

  std::filesystem::path fonte() const { return tmp_ / "fonte"; }
  std::filesystem::path raiz() const { return memoria_ / "espelho"; }
  // The office directory: the reference gives the first office the id 1.
  std::filesystem::path dirEscritorio() const { return raiz() / "1"; }
  const identidade::Config& cfg() const { return disp_.cfg; }

  // <fonte>/<nome>.json
  void escreverConsulta(const std::string& nome, const nlohmann::json& conteudo) {
    ASSERT_TRUE(gravarAtomico(fonte() / (nome + ".json"), conteudo.dump()));
  }
  // A file the reference serves under its digest; returns the digest.
  std::string escreverBlob(const std::string& bytes) {
    const std::string sha = cripto::shaHex(bytes);
    EXPECT_TRUE(gravarAtomico(fonte() / "blobs" / sha, bytes));
    return sha;
  }

  espelho::OpcoesEspelho opcoes() {
    espelho::OpcoesEspelho o;
    o.raiz = raiz();
    o.cofre = &cofre_;
    return o;
  }
  Resultado<espelho::PlacarEspelho> passar(const std::string& somente = "") {
    return espelho::sincronizarEspelho(clienteHttp(), cfg(), somente, opcoes());
  }

  // Every row of a query on the office's store, columns joined by "|".
  std::vector<std::string> linhas(const std::string& sql) {
    std::vector<std::string> v;
    auto b = espelho::Banco::abrir(dirEscritorio() / "espelho.db");
    EXPECT_TRUE(b) << b.error().mensagem();
    if (!b) return v;
    auto c = b->preparar(sql);
    EXPECT_TRUE(c) << c.error().mensagem();
    if (!c) return v;
    for (;;) {
      auto p = c->passo();
      EXPECT_TRUE(p) << p.error().mensagem();
      if (!p || !*p) break;
      std::string l;
      for (int i = 0; i < c->colunas(); ++i) {
        if (i > 0) l += '|';
        l += c->nulo(i) ? std::string("<null>") : std::string(c->texto(i));
      }
      v.push_back(std::move(l));
    }
    return v;
  }
  std::string um(const std::string& sql) {
    auto v = linhas(sql);
    return v.empty() ? std::string("<nenhuma>") : v.front();
  }

  // What a store holds, in an order that does not depend on how it was filled: records, search
  // rows, query states, meta pairs, file rows and the files with their mode and digest. Times
  // that are the clock's (download, last pass, query update) only as present.
  std::vector<std::string> conteudo() {
    std::vector<std::string> v;
    for (const char* sql :
         {"SELECT 'L', consulta, chave, hash, dados FROM linha",
          "SELECT 'B', consulta, chave, texto FROM busca",
          "SELECT 'C', nome, versao, linhas, atualizado IS NOT NULL FROM espelho_consulta",
          "SELECT 'M', chave, valor FROM espelho_meta WHERE chave <> 'ultimaPassada'",
          "SELECT 'A', sha256, arquivo, tamanho, mimetype, baixado_em LIKE '%Z' FROM "
          "blob_arquivo"}) {
      for (auto& l : linhas(sql)) v.push_back(std::move(l));
    }
    for (auto& e : std::filesystem::directory_iterator(dirEscritorio() / "blobs")) {
      const auto modo = static_cast<unsigned>(std::filesystem::status(e.path()).permissions());
      v.push_back(fmt::format("F {} {:o} {}", e.path().filename().string(), modo,
                              cripto::shaHex(lerArquivo(e.path()).value_or("?"))));
    }
    std::sort(v.begin(), v.end());
    return v;
  }

  std::vector<std::string> log() const { return log_.linhas(); }
  int linhasDeLogCom(std::string_view trecho) const {
    int n = 0;
    for (const auto& l : log()) n += l.find(trecho) != std::string::npos;
    return n;
  }

  DiretorioTemporario tmp_;
  // The mirror itself in memory where the machine has a tmpfs: the file step flushes every file
  // it stores, and what a disk's flush costs (milliseconds each) is the benchmark's business. The
  // calls the pass makes are the same either way.
  DiretorioTemporario memoria_{emMemoria()};
  Ambiente amb_;
  identidade::CofreArquivo cofre_{tmp_ / "home" /
                                  ".zelto-agente"};  // where instalarNoHome puts the key
  std::unique_ptr<referencia::Referencia> ref_;
  DispositivoPareado disp_;

 private:
  teste::LogCapturado log_;
};

}  // namespace zelto::teste
