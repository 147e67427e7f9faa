// Document sessions with an in-memory channel: requests and their answers, what lands on disk,
// the watcher stepped through a clock the test moves, the answer wait, the pending pair and the
// retry pass. Uploads against the real gateway are in word_e2e_test.cpp.

#include "word/word.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "identidade/config.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/base64.h"
#include "base/cripto.h"
#include "base/log.h"
#include "base/processo.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/relogio_falso.h"
#include "fakes/temporario.h"

namespace zelto::word {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// The fake clock, plus the deadlines its sleepers wait for: a test moves time to the deadline a
// thread is known to sleep until, so each step lands where the watcher is.
class RelogioPasso final : public Relogio {
 public:
  Instante agora() const override { return base_.agora(); }
  InstanteCivil agoraCivil() const override { return base_.agoraCivil(); }
  bool dormirAte(std::stop_token parada, Instante prazo) override {
    {
      std::lock_guard lk(mu_);
      prazos_.insert(prazo);
      cv_.notify_all();
    }
    const bool r = base_.dormirAte(parada, prazo);
    std::lock_guard lk(mu_);
    prazos_.erase(prazos_.find(prazo));
    return r;
  }
  // Waits until some thread sleeps until `t` (at most 5 s of real time): whatever it did before
  // that sleep is done.
  bool esperar(Duracao t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return prazos_.contains(Instante{} + t); });
  }
  // esperar(t), then moves time to t, which wakes that sleeper.
  bool ir(Duracao t) {
    if (!esperar(t)) return false;
    base_.avancar(Instante{} + t - base_.agora());
    return true;
  }

 private:
  teste::RelogioFalso base_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<Instante> prazos_;  // protegido por mu_
};

class WordTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (word_) word_->parar();  // a watcher may be inside the fake channel, which uses word_
    word_.reset();
  }

  EstadoWord& novo(OpcoesWord o = {}) {
    o.dirConfig = tmp_.raiz();
    if (o.relogio == nullptr) o.relogio = &relogio_;
    if (o.abridor == "xdg-open") o.abridor = "zelto-abridor-inexistente";
    word_ = std::make_unique<EstadoWord>(
        [this](std::string texto) -> Resultado<> {
          const ordered_json m = ordered_json::parse(texto);
          int status;
          {
            std::lock_guard lk(mu_);
            if (semCanal_) return falha("sem canal com o servidor", Tipo::Temporario);
            enviadas_.push_back(m);
            if (!responder_) return {};
            status = status_;
          }
          word_->resultado(json{{"type", "word.salvo.resultado"},
                                {"opId", m["opId"]},
                                {"status", status},
                                {"body", {{"motivo", "teste"}}}});
          return {};
        },
        o, lancador_);
    return *word_;
  }

  static json dados(const std::string& id, const std::string& conteudo,
                    const std::string& nome = "Peticao.docx") {
    return {{"sessionId", id},
            {"nome", nome},
            {"conteudoBase64", codificarBase64(conteudo)},
            {"fileId", 42}};
  }
  RespostaWord abrir(const json& d) { return word_->tratar("abrir", &d); }

  fs::path doc(const std::string& id, const std::string& nome = "Peticao.docx") {
    return tmp_.raiz() / "word" / id / nome;
  }
  // Rewrites the file in place and gives it a modification time of its own.
  static void gravarNoLugar(const fs::path& p, const std::string& bytes, int segundos) {
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << bytes;
    }
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(segundos));
  }

  std::vector<ordered_json> enviadas() {
    std::lock_guard lk(mu_);
    return enviadas_;
  }
  std::string conteudoEnviado(std::size_t i) {
    auto e = enviadas();
    if (i >= e.size()) return "";
    return *decodificarBase64(e[i]["conteudoBase64"].get<std::string>());
  }
  bool logou(const std::string& linha) { return log_.logou(linha); }
  int logsComecando(const std::string& comeco) { return log_.contarComeco(comeco); }

  teste::DiretorioTemporario tmp_;
  const Lancador lancador_{Variaveis()};
  RelogioPasso relogio_;
  std::mutex mu_;
  std::vector<ordered_json> enviadas_;  // protegido por mu_
  bool semCanal_ = false;               // protegido por mu_
  bool responder_ = true;               // protegido por mu_
  int status_ = 200;                    // protegido por mu_
  teste::LogCapturado log_;
  std::unique_ptr<EstadoWord> word_;
};

TEST(NomeSeguroTest, Tabela) {
  struct Caso {
    std::string entrada, esperado;
  } casos[] = {
      {" Peticao inicial ", "Peticao inicial.docx"},
      {"a/b\\c.docx", "a_b_c.docx"},
      {"<nil>", "documento.docx"},
      {"  \t ", "documento.docx"},
      {"relatorio.final", "relatorio.final"},
      {"planilha.xlsx", "planilha.xlsx"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"..", ".."},  // kept here; the opening refuses it as a file name
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.entrada);
    EXPECT_EQ(nomeSeguro(c.entrada), c.esperado);
  }
}

TEST_F(WordTest, PedidosRuinsDao400ENadaEscrevem) {
  novo();
  const std::string b64 = codificarBase64("x");
  struct Caso {
    std::string nome;
    json dados;
    std::string mensagem;
  } casos[] = {
      {"sem sessionId", {{"conteudoBase64", b64}}, "sessionId e conteudoBase64 sao obrigatorios"},
      {"sessionId vazio",
       {{"sessionId", ""}, {"conteudoBase64", b64}},
       "sessionId e conteudoBase64 sao obrigatorios"},
      {"sessionId null",
       {{"sessionId", nullptr}, {"conteudoBase64", b64}},
       "sessionId e conteudoBase64 sao obrigatorios"},
      {"conteudo vazio",
       {{"sessionId", "s"}, {"conteudoBase64", ""}},
       "sessionId e conteudoBase64 sao obrigatorios"},
      {"conteudo nao texto",
       {{"sessionId", "s"}, {"conteudoBase64", 12}},
       "sessionId e conteudoBase64 sao obrigatorios"},
      {"id sobe",
       {{"sessionId", "../x"}, {"conteudoBase64", b64}},
       R"(sessionId "../x" nao e um nome simples de diretorio)"},
      {"id ponto",
       {{"sessionId", "."}, {"conteudoBase64", b64}},
       R"(sessionId "." nao e um nome simples de diretorio)"},
      {"id ponto ponto",
       {{"sessionId", ".."}, {"conteudoBase64", b64}},
       R"(sessionId ".." nao e um nome simples de diretorio)"},
      {"id com barra",
       {{"sessionId", "a/b"}, {"conteudoBase64", b64}},
       R"(sessionId "a/b" nao e um nome simples de diretorio)"},
      {"id com NUL",
       {{"sessionId", std::string("a\0b", 3)}, {"conteudoBase64", b64}},
       R"(sessionId "a\x00b" nao e um nome simples de diretorio)"},
      {"id com quebra",
       {{"sessionId", "a\nb"}, {"conteudoBase64", b64}},
       R"(sessionId "a\nb" nao e um nome simples de diretorio)"},
      {"nome ponto ponto",
       {{"sessionId", "s"}, {"nome", ".."}, {"conteudoBase64", b64}},
       R"(nome ".." nao serve como nome de arquivo)"},
      {"nome com controle",
       {{"sessionId", "s"}, {"nome", "a\x01.docx"}, {"conteudoBase64", b64}},
       R"(nome "a\x01.docx" nao serve como nome de arquivo)"},
      {"nome com NUL",
       {{"sessionId", "s"}, {"nome", std::string("a\0.docx", 7)}, {"conteudoBase64", b64}},
       R"(nome "a\x00.docx" nao serve como nome de arquivo)"},
      {"nome dos arquivos da sessao",
       {{"sessionId", "s"}, {"nome", "pendente.bin"}, {"conteudoBase64", b64}},
       R"(nome "pendente.bin" nao serve como nome de arquivo)"},
      {"base64 invalido",
       {{"sessionId", "s"}, {"conteudoBase64", "ab$d"}},
       "base64 invalido: illegal base64 data at input byte 2"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    RespostaWord r = abrir(c.dados);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.corpo, (json{{"message", c.mensagem}}));
  }
  EXPECT_FALSE(fs::exists(tmp_.raiz() / "word"));
  EXPECT_EQ(word_->sessoesAbertas(), 0u);

  // Ending follows the same rule and removes nothing beside the sessions.
  fs::create_directories(tmp_.raiz() / "x");
  const json sobe = {{"sessionId", "../x"}};
  RespostaWord r = word_->tratar("encerrar", &sobe);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(fs::exists(tmp_.raiz() / "x"));

  r = word_->tratar("listar", nullptr);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.corpo, (json{{"message", "operacao desconhecida: listar"}}));
  r = word_->tratar("Abrir", nullptr);
  EXPECT_EQ(r.status, 404);
}

TEST_F(WordTest, AbrirGravaASessaoPrivadaEChamaOAbridorSemShell) {
  // The opener is a script that records its arguments; a name a shell would split stays whole.
  const fs::path registro = tmp_.raiz() / "abridor.txt";
  const fs::path script = tmp_.raiz() / "abridor.sh";
  gravarNoLugar(script,
                fmt::format("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > {}\n", registro.string()), 0);
  fs::permissions(script, fs::perms::owner_all);
  identidade::Config cfg;
  cfg.DeviceID = "dev-7";
  ASSERT_TRUE(gravarAtomico(tmp_.raiz() / "config.json", identidade::codificarConfig(cfg)));
  novo({.abridor = script.string()});

  RespostaWord r = abrir(dados("s1", "conteudo", " a; touch x "));
  const fs::path p = doc("s1", "a; touch x.docx");
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(
      r.corpo,
      (json{{"sessionId", "s1"}, {"caminho", p.string()}, {"deviceId", "dev-7"}, {"abriu", true}}));
  EXPECT_EQ(*lerArquivo(p), "conteudo");
  struct stat st {};
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((p.parent_path() / "sessao.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string sha = cripto::shaHex("conteudo");
  EXPECT_EQ(*lerArquivo(p.parent_path() / "sessao.json"),
            fmt::format("{{\n  \"caminho\": \"{}\",\n  \"fileId\": \"42\",\n  \"nome\": \"a; touch "
                        "x.docx\",\n  \"sessionId\": \"s1\",\n  \"sha\": \"{}\"\n}}",
                        p.string(), sha));
  ASSERT_TRUE(teste::esperarAte([&] { return fs::exists(registro); }));
  ASSERT_TRUE(teste::esperarAte([&] { return lerArquivo(registro)->ends_with("|"); }));
  EXPECT_EQ(*lerArquivo(registro), "1|" + p.string() + "|");
  EXPECT_TRUE(
      logou(fmt::format("[WORD] sessao=s1 aberta em {} (sha={}…)", p.string(), sha.substr(0, 12))));
  EXPECT_FALSE(fs::exists(tmp_.raiz() / "word" / "s1" / "x.docx"));
}

TEST_F(WordTest, SemAbridorInstaladoASessaoFicaAbertaEVigiada) {
  novo({.abridor = "zelto-abridor-inexistente"});
  RespostaWord r = abrir(dados("s1", "v1"));
  ASSERT_EQ(r.status, 200);
  const std::string motivo =
      R"(exec: "zelto-abridor-inexistente": executable file not found in $PATH)";
  EXPECT_EQ(r.corpo["abriu"], false);
  EXPECT_EQ(r.corpo["motivo"], motivo);
  EXPECT_EQ(r.corpo["caminho"], doc("s1").string());
  EXPECT_EQ(r.corpo["deviceId"], "");  // no config.json here
  EXPECT_TRUE(logou("[WORD] sessao=s1 nao consegui abrir o aplicativo: " + motivo));
  EXPECT_EQ(word_->sessoesAbertas(), 1u);

  gravarNoLugar(doc("s1"), "v2", 5);
  ASSERT_TRUE(relogio_.ir(700ms));
  ASSERT_TRUE(relogio_.ir(950ms));
  ASSERT_TRUE(relogio_.esperar(1400ms));
  ASSERT_EQ(enviadas().size(), 1u);
  EXPECT_EQ(conteudoEnviado(0), "v2");
}

TEST_F(WordTest, EncerrarRemoveTudoEUmIdDesconhecidoTambemFecha) {
  novo();
  ASSERT_EQ(abrir(dados("s1", "v1")).status, 200);
  gravarNoLugar(doc("s1").parent_path() / "pendente.bin", "x", 0);
  const json d = {{"sessionId", "s1"}};
  RespostaWord r = word_->tratar("encerrar", &d);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, (json{{"sessionId", "s1"}, {"status", "fechada"}}));
  EXPECT_FALSE(fs::exists(doc("s1").parent_path()));
  EXPECT_EQ(word_->sessoesAbertas(), 0u);
  EXPECT_TRUE(logou("[WORD] sessao=s1 encerrada e copia local removida"));

  const json nunca = {{"sessionId", "nunca-aberta"}};
  r = word_->tratar("encerrar", &nunca);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo["status"], "fechada");
}

TEST_F(WordTest, ArquivoCrescendoSoSobeQuandoParaDeCrescer) {
  novo();
  ASSERT_EQ(abrir(dados("s1", "v1")).status, 200);
  gravarNoLugar(doc("s1"), "parte", 5);
  ASSERT_TRUE(relogio_.ir(700ms));  // change seen; settle test looks again at 950 ms
  ASSERT_TRUE(relogio_.esperar(950ms));
  {
    std::ofstream f(doc("s1"), std::ios::binary | std::ios::app);
    f << " e mais";
  }
  ASSERT_TRUE(relogio_.ir(950ms));  // sizes differ: not settled
  ASSERT_TRUE(relogio_.esperar(1400ms));
  EXPECT_TRUE(enviadas().empty());
  ASSERT_TRUE(relogio_.ir(1400ms));  // seen again, settles at 1650
  ASSERT_TRUE(relogio_.ir(1650ms));
  ASSERT_TRUE(relogio_.esperar(2100ms));
  ASSERT_EQ(enviadas().size(), 1u);
  EXPECT_EQ(conteudoEnviado(0), "parte e mais");
  const auto m = enviadas()[0];
  EXPECT_EQ(m["type"], "word.salvo");
  EXPECT_EQ(m["sessionId"], "s1");
  EXPECT_TRUE(m["opId"].get<std::string>().starts_with("s1-"));
  EXPECT_TRUE(logou(fmt::format(
      "[WORD] sessao=s1 SALVO detectado por IN-PLACE (mesmo inode, conteudo reescrito): 12 bytes, "
      "sha={}… (o ~$/.~lock e o temporario nunca entram aqui)",
      cripto::shaHex("parte e mais").substr(0, 12))));
  EXPECT_TRUE(logou(fmt::format("[WORD] sessao=s1 salvo no ZELTO (200) sha={}…",
                                cripto::shaHex("parte e mais").substr(0, 12))));
}

TEST_F(WordTest, SoAHoraMudouOuArquivoVazioNadaSobe) {
  novo();
  ASSERT_EQ(abrir(dados("s1", "v1")).status, 200);
  gravarNoLugar(doc("s1"), "v1", 5);  // same bytes, new time
  ASSERT_TRUE(relogio_.ir(700ms));
  ASSERT_TRUE(relogio_.ir(950ms));
  ASSERT_TRUE(relogio_.esperar(1400ms));
  EXPECT_TRUE(logou(
      "[WORD] sessao=s1 alvo mexeu (IN-PLACE (mesmo inode, conteudo reescrito)) mas o sha e o "
      "mesmo — nada a enviar"));

  gravarNoLugar(doc("s1"), "", 10);  // an empty file never settles, tick after tick
  for (int t = 1400; t < 4000; t += 700) {
    ASSERT_TRUE(relogio_.ir(std::chrono::milliseconds(t)));
    ASSERT_TRUE(relogio_.ir(std::chrono::milliseconds(t + 250)));
  }
  ASSERT_TRUE(relogio_.esperar(4200ms));
  EXPECT_TRUE(enviadas().empty());
}

TEST_F(WordTest, RespostaDepoisDoPrazoNaoChegaAoUploadSeguinte) {
  {
    std::lock_guard lk(mu_);
    responder_ = false;
  }
  novo();
  ASSERT_EQ(abrir(dados("s1", "v1")).status, 200);
  gravarNoLugar(doc("s1"), "v2", 5);
  ASSERT_TRUE(relogio_.ir(700ms));
  ASSERT_TRUE(relogio_.ir(950ms));
  const Duracao prazo = 950ms + 120s;
  ASSERT_TRUE(relogio_.ir(prazo));
  // The missed tick came at once; the next is a period later, back on the sessions' common
  // 700 ms ticks.
  const Duracao proximoTick = 174 * 700ms;
  ASSERT_TRUE(relogio_.esperar(proximoTick));
  EXPECT_TRUE(logou(
      "[WORD] sessao=s1 ZELTO inalcancavel (sem resposta do ZELTO em 120s) — edicao guardada em "
      "disco para quando a rede voltar"));
  EXPECT_EQ(*lerArquivo(doc("s1").parent_path() / "pendente.bin"), "v2");
  EXPECT_EQ(word_->uploadsEsperando(), 0u);

  // The late answer says 409; nobody waits for it any more.
  const std::string opAntigo = enviadas()[0]["opId"];
  word_->resultado(json{{"type", "word.salvo.resultado"}, {"opId", opAntigo}, {"status", 409}});
  EXPECT_TRUE(
      logou(fmt::format("[WORD] resultado sem upload esperando (opId={}) — ignorado", opAntigo)));

  // The next save, on the same (frozen) civil clock, waits under an opId of its own and takes
  // its own answer.
  gravarNoLugar(doc("s1"), "v3", 15);
  ASSERT_TRUE(relogio_.ir(proximoTick));
  ASSERT_TRUE(relogio_.ir(proximoTick + 250ms));
  ASSERT_TRUE(relogio_.esperar(proximoTick + 250ms + 120s));
  ASSERT_EQ(enviadas().size(), 2u);
  const std::string opNovo = enviadas()[1]["opId"];
  EXPECT_NE(opNovo, opAntigo);
  word_->resultado(json{{"type", "word.salvo.resultado"}, {"opId", opAntigo}, {"status", 409}});
  word_->resultado(json{{"type", "word.salvo.resultado"}, {"opId", opNovo}, {"status", 200}});
  ASSERT_TRUE(
      teste::esperarAte([&] { return logsComecando("[WORD] sessao=s1 salvo no ZELTO") == 1; }));
  EXPECT_EQ(logsComecando("[WORD] sessao=s1 CONFLITO"), 0);
  EXPECT_FALSE(fs::exists(doc("s1").parent_path() / "pendente.bin"));
}

TEST_F(WordTest, SemCanalGuardaOParNaHoraEAProximaAberturaReenvia) {
  {
    std::lock_guard lk(mu_);
    semCanal_ = true;
  }
  novo();
  ASSERT_EQ(abrir(dados("s1", "v1")).status, 200);
  gravarNoLugar(doc("s1"), "edicao offline", 5);
  ASSERT_TRUE(relogio_.ir(700ms));
  ASSERT_TRUE(relogio_.ir(950ms));
  ASSERT_TRUE(relogio_.esperar(1400ms));  // no 120 s wait without a channel
  EXPECT_TRUE(logou(
      "[WORD] sessao=s1 ZELTO inalcancavel (sem canal com o servidor) — edicao guardada em disco "
      "para quando a rede voltar"));
  const fs::path dir = doc("s1").parent_path();
  EXPECT_EQ(*lerArquivo(dir / "pendente.bin"), "edicao offline");
  auto reg = decodificarPendente(*lerArquivo(dir / "pendente.json"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->sessionId, "s1");
  EXPECT_EQ(reg->sha, cripto::shaHex("edicao offline"));
  EXPECT_EQ(reg->nome, "Peticao.docx");
  EXPECT_EQ(reg->caminho, doc("s1").string());
  EXPECT_EQ(reg->fileId, "42");
  EXPECT_TRUE(
      lerArquivo(dir / "pendente.json")->starts_with("{\n  \"sessionId\": \"s1\",\n  \"sha\""));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pendente.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The channel is back; opening any session re-sends every open session's pending edit.
  {
    std::lock_guard lk(mu_);
    semCanal_ = false;
  }
  ASSERT_EQ(abrir(dados("s2", "outro")).status, 200);
  ASSERT_TRUE(teste::esperarAte([&] { return !fs::exists(dir / "pendente.bin"); }));
  ASSERT_EQ(enviadas().size(), 1u);
  EXPECT_EQ(enviadas()[0]["sessionId"], "s1");
  EXPECT_EQ(conteudoEnviado(0), "edicao offline");
  EXPECT_TRUE(
      logou(fmt::format("[WORD] sessao=s1 re-tentando a edicao guardada (14 bytes, salva "
                        "em {})",
                        reg->em)));
  EXPECT_FALSE(fs::exists(dir / "pendente.json"));
}

// What a crash while storing the pair can leave, this version's order (record, then bytes) or an
// older one's (bytes, then record): the retry sends the newest edit whose bytes are whole, once,
// and never a temporary that is not.
TEST_F(WordTest, RestosDeUmaGravacaoCortadaEnviamAUltimaEdicaoInteira) {
  const std::string velha = "edicao velha";
  const std::string nova = "edicao nova, mais longa";
  struct Caso {
    std::string id;
    std::string registro;      // the edit pendente.json describes; empty: no record
    std::string bytes;         // pendente.bin; empty: none
    std::string temporarioDe;  // "pendente.bin" or "pendente.json"
    std::string temporario;    // its content
    std::string enviada;       // empty: nothing is sent
  } casos[] = {
      // Bytes-first writers died between the renames: the bytes are the newer edit.
      {"antiga-ordem", velha, nova, "pendente.json", "{\"sessionId\"", nova},
      // Record first, then died before the bytes' rename: whole in the temporary...
      {"temporario-inteiro", nova, velha, "pendente.bin", nova, nova},
      // ...or cut short in it: the older edit is the newest whole one.
      {"temporario-cortado", nova, velha, "pendente.bin", nova.substr(0, 5), velha},
      // Died before the first edit's bytes, or while clearing an accepted edit.
      {"so-registro", nova, "", "pendente.bin", nova.substr(0, 5), ""},
      {"so-bytes", "", nova, "pendente.json", "{", ""},
  };
  novo();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.id);
    const fs::path dir = tmp_.raiz() / "word" / c.id;
    ASSERT_TRUE(criarDiretorio(dir));
    if (!c.registro.empty()) {
      ASSERT_TRUE(gravarAtomico(dir / "pendente.json",
                                codificarPendente({.sessionId = c.id,
                                                   .sha = cripto::shaHex(c.registro),
                                                   .em = "2026-01-01T10:00:00-03:00"})));
    }
    if (!c.bytes.empty()) {
      ASSERT_TRUE(gravarAtomico(dir / "pendente.bin", c.bytes));
    }
    const fs::path temporario = dir / (c.temporarioDe + ".tmp-Ab12Cd");
    gravarNoLugar(temporario, c.temporario, 0);
    const std::size_t antes = enviadas().size();

    ASSERT_EQ(abrir(dados(c.id, "v1")).status, 200);
    ASSERT_TRUE(teste::esperarAte([&] {
      return !fs::exists(temporario) &&
             !(fs::exists(dir / "pendente.json") && fs::exists(dir / "pendente.bin"));
    }));
    const auto e = enviadas();
    if (c.enviada.empty()) {
      EXPECT_EQ(e.size(), antes);
      continue;
    }
    ASSERT_EQ(e.size(), antes + 1);
    EXPECT_EQ(e.back()["sessionId"], c.id);
    EXPECT_EQ(conteudoEnviado(antes), c.enviada);
    EXPECT_TRUE(teste::esperarAte([&] {
      return logsComecando(fmt::format("[WORD] sessao={} salvo no ZELTO (200) sha={}", c.id,
                                       cripto::shaHex(c.enviada).substr(0, 12))) == 1;
    }));
  }
  // A record made again for the bytes it did not describe says so, and dates them by their file.
  EXPECT_EQ(logsComecando("[WORD] sessao=antiga-ordem edicao guardada sem o registro dela "
                          "(gravacao interrompida): registro refeito para os 23 bytes"),
            1);
  EXPECT_EQ(logsComecando("[WORD] sessao=temporario-cortado re-tentando a edicao guardada (12 "
                          "bytes, salva em 20"),
            1);
  EXPECT_EQ(logsComecando("[WORD] sessao=temporario-cortado re-tentando a edicao guardada (12 "
                          "bytes, salva em 2026-01-01T10:00:00-03:00)"),
            0);
}

TEST_F(WordTest, MesmoIdDuasVezesUmSoVigiaEUmaSegundaRetomada) {
  novo();
  ASSERT_EQ(abrir(dados("s1", "v1", "antigo.docx")).status, 200);
  ASSERT_EQ(abrir(dados("s1", "v1")).status, 200);
  EXPECT_EQ(word_->sessoesAbertas(), 1u);
  EXPECT_TRUE(fs::exists(doc("s1", "antigo.docx")));  // the directory is reused as it is
  gravarNoLugar(doc("s1"), "v2", 5);
  gravarNoLugar(doc("s1", "antigo.docx"), "nao vigiado", 5);
  ASSERT_TRUE(relogio_.ir(700ms));
  ASSERT_TRUE(relogio_.ir(950ms));
  ASSERT_TRUE(relogio_.esperar(1400ms));
  ASSERT_EQ(enviadas().size(), 1u);
  EXPECT_EQ(conteudoEnviado(0), "v2");
}

// pendente.json as the agent has always written it: every member, in this order.
TEST(PendenteTest, RegistroIdaEVoltaContraTextoFixo) {
  const RegistroPendente r{.sessionId = "s1",
                           .sha = "ab12",
                           .nome = "Contrato \"final\".docx",
                           .caminho = "/home/u/Contrato.docx",
                           .fileId = "f-9",
                           .em = "2025-12-15T09:00:00-03:00"};
  const std::string texto = R"({
  "sessionId": "s1",
  "sha": "ab12",
  "nome": "Contrato \"final\".docx",
  "caminho": "/home/u/Contrato.docx",
  "fileId": "f-9",
  "em": "2025-12-15T09:00:00-03:00"
})";
  EXPECT_EQ(codificarPendente(r), texto);
  auto lido = decodificarPendente(texto);
  ASSERT_TRUE(lido) << lido.error().mensagem();
  EXPECT_EQ(codificarPendente(*lido), texto);
  auto ruim = decodificarPendente(R"({"fileId": 7})");
  ASSERT_FALSE(ruim);
  EXPECT_EQ(ruim.error().mensagem(), "registro pendente: fileId nao e texto");
}

TEST(PendenteTest, RegistroTruncadoOuCorrompidoERecusado) {
  const std::string bom = codificarPendente({.sessionId = "s", .sha = "ab", .em = "x"});
  ASSERT_TRUE(decodificarPendente(bom));
  for (std::size_t n = 0; n < bom.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decodificarPendente(bom.substr(0, n)));
  }
  for (const char* ruim : {"[]", R"({"sha": 1})", R"({"em": {}})", "null"}) {
    SCOPED_TRACE(ruim);
    EXPECT_FALSE(decodificarPendente(ruim));
  }
}

}  // namespace
}  // namespace zelto::word
