// Document sessions through a real channel session with the in-process reference gateway: the
// operator opens a document, real files are saved the ways editors save them, and the gateway's
// answers decide what stays on disk. The watcher runs on the real clock with short periods.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "canal/canal.h"
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/base64.h"
#include "base/cripto.h"
#include "base/log.h"
#include "base/processo.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/servicos_canal.h"
#include "fakes/temporario.h"
#include "rede/websocket.h"
#include "referencia/referencia.h"
#include "word/word.h"

namespace zelto::word {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class WordE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    referencia::Opcoes o;
    o.dados = tmp_ / "ref";
    o.limiteHandshake = 5s;
    o.limiteResposta = esperaResposta_;
    auto r = teste::iniciarReferenciaPareada(o);
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(r->ref);
    disp_ = std::move(r->disp);
    ASSERT_TRUE(teste::instalarEm(dirConfig(), disp_));

    servicos_.fn.lerChave = [this](std::string_view) -> Resultado<std::string> {
      return disp_.chavePem;
    };
    servicos_.fn.wordTratar = [this](std::string_view op, const json* dados) {
      RespostaWord w = word_->tratar(op, dados);
      return canal::RespostaPedido{w.status, std::move(w.corpo)};
    };
    servicos_.fn.wordResultado = [this](const json& m) { word_->resultado(m); };
    canal_ = std::make_unique<canal::Canal>(laco_, servicos_.interfaces(), opcoesCanal_);
    word_ = std::make_unique<EstadoWord>(
        [this](std::string m) { return canal_->enviarTextoPeloCanal(std::move(m)); },
        OpcoesWord{.dirConfig = dirConfig(),
                   .abridor = "zelto-abridor-inexistente",
                   .intervaloVigia = 20ms,
                   .esperaAssentar = 10ms,
                   .esperaResposta = esperaResposta_},
        lancador_);
    conectar();
  }

  void TearDown() override {
    if (word_) word_->parar();
    if (canal_) canal_->fecharCanalEChromium();
    if (sessao_.valid()) sessao_.wait();
    canal_.reset();
    word_.reset();
    ref_.reset();
  }

  fs::path dirConfig() const { return tmp_ / "config"; }
  fs::path doc(const std::string& id, const std::string& nome = "Peticao.docx") const {
    return dirConfig() / "word" / id / nome;
  }

  void conectar() {
    sessao_ = std::async(std::launch::async, [this] { return canal_->rodar(disp_.cfg, ""); });
    ASSERT_TRUE(teste::esperarAte([&] { return canal_->temCanal(); }));
    ASSERT_TRUE(teste::esperarAte([&] {
      auto ds = ref_->dispositivos();
      return ds && !ds->empty() && (*ds)[0].online;
    }));
  }

  json abrir(const std::string& id, const std::string& conteudo) {
    auto r = ref_->enviarWord(disp_.cfg.DeviceID, "abrir",
                              {{"sessionId", id},
                               {"nome", "Peticao.docx"},
                               {"conteudoBase64", codificarBase64(conteudo)},
                               {"fileId", 7}});
    EXPECT_TRUE(r) << (r ? "" : r.error().mensagem());
    return r ? *r : json();
  }

  // The contents the gateway received for one session, oldest first.
  std::vector<std::string> salvos(const std::string& id) {
    std::vector<std::string> v;
    for (const auto& m : teste::mensagensDoTipo(*ref_, disp_.cfg.DeviceID, "word.salvo")) {
      if (m.value("sessionId", "") == id) {
        v.push_back(*decodificarBase64(m.value("conteudoBase64", "")));
      }
    }
    return v;
  }
  int logs(const std::string& comeco) { return log_.contarComeco(comeco); }
  bool esperarLog(const std::string& comeco, int n = 1) {
    return teste::esperarAte([&] { return logs(comeco) >= n; });
  }
  // A change of time alone: once its "nada a enviar" line is logged, the watcher has looked at
  // the document again after everything before it.
  bool marcarEEsperar(const std::string& id) {
    const std::string linha = fmt::format("[WORD] sessao={} alvo mexeu", id);
    const int antes = logs(linha);
    fs::last_write_time(doc(id), fs::last_write_time(doc(id)) + 100s);
    return esperarLog(linha, antes + 1);
  }

  // Set by a derived fixture's constructor.
  std::chrono::milliseconds esperaResposta_ = 5s;  // the operator's and the upload's
  canal::OpcoesCanal opcoesCanal_;

  teste::DiretorioTemporario tmp_;
  const Lancador lancador_{Variaveis()};
  std::unique_ptr<referencia::Referencia> ref_;
  teste::DispositivoPareado disp_;
  ::zelto::teste::ServicosDeTeste servicos_;  // outlives canal_, which calls it
  rede::LacoRede laco_;
  std::unique_ptr<canal::Canal> canal_;
  std::unique_ptr<EstadoWord> word_;
  std::future<Erro> sessao_;
  teste::LogCapturado log_;
};

void gravar(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

TEST_F(WordE2eTest, CadaJeitoDeSalvarSobeUmaVezSoODocumento) {
  struct Caso {
    std::string id;
    std::string forma;  // empty: not asserted
    std::function<void(const fs::path& doc, const std::string& bytes)> salvar;
  } casos[] = {
      {"no-lugar", "IN-PLACE (mesmo inode, conteudo reescrito)",
       [](const fs::path& d, const std::string& b) { gravar(d, b); }},
      {"rename-por-cima", "REPLACE (rename por cima — o caminho virou outro arquivo)",
       [](const fs::path& d, const std::string& b) {
         // A lock file beside the document, a temporary written whole, renamed over the path.
         gravar(d.parent_path() / (".~lock." + d.filename().string() + "#"), "lock");
         const fs::path tmp = d.parent_path() / "lu1234abcd.tmp";
         gravar(tmp, b);
         fs::rename(tmp, d);
         fs::remove(d.parent_path() / (".~lock." + d.filename().string() + "#"));
       }},
      {"apaga-e-cria", "REPLACE (rename por cima — o caminho virou outro arquivo)",
       [](const fs::path& d, const std::string& b) {
         // An owner file that stays, the document deleted and written anew. The editor still
         // holds the old file open, so the new one cannot reuse its inode number.
         gravar(d.parent_path() / ("~$" + d.filename().string()), "dono");
         const int antigo = ::open(d.c_str(), O_RDONLY | O_CLOEXEC);
         fs::remove(d);
         gravar(d, b);
         ::close(antigo);
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.id);
    const json r = abrir(c.id, "versao 1 de " + c.id);
    ASSERT_EQ(r["status"], 200) << r;
    EXPECT_EQ(r["body"]["deviceId"], disp_.cfg.DeviceID);
    EXPECT_EQ(r["body"]["caminho"], doc(c.id).string());
    ASSERT_TRUE(esperarLog(fmt::format("[WORD] sessao={} nao consegui abrir o aplicativo", c.id)));

    const std::string novo = "versao 2, mais longa, de " + c.id;
    c.salvar(doc(c.id), novo);
    ASSERT_TRUE(esperarLog(fmt::format("[WORD] sessao={} salvo no ZELTO (200) sha={}…", c.id,
                                       cripto::shaHex(novo).substr(0, 12))));
    ASSERT_TRUE(marcarEEsperar(c.id));
    EXPECT_EQ(salvos(c.id), std::vector<std::string>{novo});
    EXPECT_EQ(logs(fmt::format("[WORD] sessao={} SALVO detectado por {}", c.id, c.forma)), 1);
  }
  // Lock and owner files were never read: every upload is a document's content.
  for (const auto& m : teste::mensagensDoTipo(*ref_, disp_.cfg.DeviceID, "word.salvo")) {
    EXPECT_TRUE(decodificarBase64(m.value("conteudoBase64", ""))->starts_with("versao 2"));
  }
}

TEST_F(WordE2eTest, ORetornoDoGatewayDecideOParPendente) {
  struct Caso {
    int status;
    std::string linha;  // the outcome's log line, without the session prefix
    bool guardado;      // the pending pair stays on disk
    bool reenviaIgual;  // the current sha stayed: the same bytes saved again go up again
  } casos[] = {
      {200, "salvo no ZELTO (200)", false, false},
      {409, "CONFLITO (409): o canonico mudou no ZELTO. Arquivo local preservado em", false, true},
      {403, "ZELTO recusou (403): ", false, true},
      {500, "ZELTO respondeu 500 — edicao guardada em disco para re-tentar", true, true},
  };
  for (const auto& c : casos) {
    const std::string id = fmt::format("status-{}", c.status);
    SCOPED_TRACE(id);
    ref_->statusWordSalvo(c.status);
    // A stale pair the outcome replaces or clears; its bytes are empty, so the opening's retry
    // pass leaves it alone.
    const fs::path dir = doc(id).parent_path();
    ASSERT_TRUE(criarDiretorio(dir));
    gravar(dir / "pendente.bin", "");
    gravar(dir / "pendente.json", codificarPendente({.sha = cripto::shaHex("outra")}));
    ASSERT_EQ(abrir(id, "original")["status"], 200);
    gravar(doc(id), "editado");
    ASSERT_TRUE(esperarLog(fmt::format("[WORD] sessao={} {}", id, c.linha)));
    EXPECT_EQ(*lerArquivo(doc(id)), "editado");  // the local file is never touched
    // A refusal is logged before the pair is cleared.
    EXPECT_TRUE(teste::esperarAte([&] {
      return fs::exists(dir / "pendente.bin") == c.guardado &&
             fs::exists(dir / "pendente.json") == c.guardado;
    }));
    if (c.guardado) {
      EXPECT_EQ(*lerArquivo(dir / "pendente.bin"), "editado");
      EXPECT_EQ(decodificarPendente(*lerArquivo(dir / "pendente.json"))->sha,
                cripto::shaHex("editado"));
    }
    const int detectados = logs(fmt::format("[WORD] sessao={} SALVO detectado", id));
    gravar(doc(id), "editado");
    fs::last_write_time(doc(id), fs::last_write_time(doc(id)) + 100s);
    if (c.reenviaIgual) {
      ASSERT_TRUE(esperarLog(fmt::format("[WORD] sessao={} SALVO detectado", id), detectados + 1));
      ASSERT_TRUE(esperarLog(fmt::format("[WORD] sessao={} {}", id, c.linha), 2));
    } else {
      ASSERT_TRUE(esperarLog(fmt::format("[WORD] sessao={} alvo mexeu", id)));
    }
  }
  EXPECT_EQ(logs("[WORD] sessao=status-403 ZELTO recusou (403): map[bytes:7 sha256:" +
                 cripto::shaHex("editado") + "]"),
            2);
}

TEST_F(WordE2eTest, EdicaoSemCanalChegaQuandoOGatewayVoltaEODocumentoReabre) {
  ASSERT_EQ(abrir("s1", "original")["status"], 200);
  ASSERT_TRUE(ref_->fecharSessao(disp_.cfg.DeviceID));
  ASSERT_EQ(sessao_.wait_for(10s), std::future_status::ready);
  (void)sessao_.get();

  gravar(doc("s1"), "escrito sem rede");
  ASSERT_TRUE(esperarLog(
      "[WORD] sessao=s1 ZELTO inalcancavel (sem canal com o servidor) — edicao guardada em disco "
      "para quando a rede voltar"));
  EXPECT_EQ(*lerArquivo(doc("s1").parent_path() / "pendente.bin"), "escrito sem rede");

  // Back online nothing is sent by itself; reopening the document re-sends the stored edit.
  conectar();
  EXPECT_TRUE(salvos("s1").empty());
  ASSERT_EQ(abrir("s1", "original")["status"], 200);
  ASSERT_TRUE(esperarLog("[WORD] sessao=s1 re-tentando a edicao guardada (16 bytes, salva em "));
  ASSERT_TRUE(esperarLog("[WORD] sessao=s1 salvo no ZELTO (200)"));
  EXPECT_EQ(salvos("s1"), std::vector<std::string>{"escrito sem rede"});
  EXPECT_FALSE(fs::exists(doc("s1").parent_path() / "pendente.bin"));

  const auto fechar = ref_->enviarWord(disp_.cfg.DeviceID, "encerrar", {{"sessionId", "s1"}});
  ASSERT_TRUE(fechar);
  EXPECT_EQ((*fechar)["body"], (json{{"sessionId", "s1"}, {"status", "fechada"}}));
  EXPECT_FALSE(fs::exists(doc("s1").parent_path()));
}

// A helper that stores two undelivered saves, one over the other, is killed just before each of
// its file-changing calls; the session is then opened again through the gateway. The gateway
// receives the newest save whose bytes reached the disk whole (none, the first, the second),
// byte for byte and once, and no temporary is left behind.
TEST_F(WordE2eTest, MortoAoGuardarAEdicaoAReaberturaEnviaAUltimaInteiraUmaVez) {
  const std::string primeira = "primeira edicao sem rede";
  const std::string segunda = "segunda edicao sem rede, mais longa";
  struct Ponto {
    std::string id;
    std::string chamada;  // empty: not killed
  };
  std::vector<Ponto> pontos;
  for (int n = 1; n <= 60; ++n) {
    const std::string id = fmt::format("p{}", n);
    auto f =
        executar({.programa = ZELTO_BINARIOS "/tests/word/pendente_interrompido",
                  .argumentos = {dirConfig().string(), id, std::to_string(n), primeira, segunda},
                  .juntarErros = true});
    ASSERT_TRUE(f) << f.error().mensagem();
    if (f->status == 0) {
      EXPECT_NE(f->saida.find(fmt::format("escritas: {}\n", n - 1)), std::string::npos) << f->saida;
      pontos.push_back({id, ""});
      break;
    }
    ASSERT_EQ(f->status, 128 + SIGKILL) << f->saida;
    const std::size_t em = f->saida.find("morte antes de ");
    ASSERT_NE(em, std::string::npos) << f->saida;
    std::string chamada = f->saida.substr(em + 15, f->saida.find('\n', em) - em - 15);
    const std::string dir = doc(id).parent_path().string();
    for (std::size_t i; (i = chamada.find(dir)) != std::string::npos;) {
      const bool dentro = chamada.compare(i + dir.size(), 1, "/") == 0;
      chamada.replace(i, dir.size() + (dentro ? 1 : 0), dentro ? "" : "<sessao>");
    }
    pontos.push_back({id, chamada});
  }
  ASSERT_FALSE(pontos.empty());
  ASSERT_TRUE(pontos.back().chamada.empty()) << "the helper never finished";

  auto temporarios = [&](const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
      n += temporarioDeGravacao(e.path().filename().string());
    return n;
  };
  std::vector<std::string> resultados;
  for (const Ponto& p : pontos) {
    SCOPED_TRACE(p.chamada.empty() ? "sem corte" : "SIGKILL antes de " + p.chamada);
    const fs::path dir = doc(p.id).parent_path();
    ASSERT_EQ(abrir(p.id, "original")["status"], 200);
    // Settled once the retry pass has dealt with the leftovers: no temporary, no whole pair.
    ASSERT_TRUE(teste::esperarAte([&] {
      return temporarios(dir) == 0 &&
             !(fs::exists(dir / "pendente.json") && fs::exists(dir / "pendente.bin"));
    }));
    const auto recebidos = salvos(p.id);
    ASSERT_LE(recebidos.size(), 1u);
    resultados.push_back(recebidos.empty()          ? "nada"
                         : recebidos[0] == primeira ? "primeira"
                         : recebidos[0] == segunda  ? "segunda"
                                                    : "OUTRA: " + recebidos[0]);
    std::printf("%3zu %-60s %s\n", resultados.size(), p.chamada.c_str(), resultados.back().c_str());
  }
  // In the order of the calls: nothing until the first save's bytes are whole, then the first
  // until the second's are, then the second; never anything else.
  const std::vector<std::string> ordem = {"nada", "primeira", "segunda"};
  std::size_t fase = 0;
  for (std::size_t i = 0; i < resultados.size(); ++i) {
    const auto it = std::find(ordem.begin(), ordem.end(), resultados[i]);
    ASSERT_NE(it, ordem.end()) << resultados[i];
    const auto agora = static_cast<std::size_t>(it - ordem.begin());
    EXPECT_GE(agora, fase) << "ponto " << i + 1 << ": " << pontos[i].chamada;
    fase = std::max(fase, agora);
  }
  EXPECT_EQ(resultados.front(), "nada");
  EXPECT_EQ(resultados.back(), "segunda");
  // Killed with the bytes written but not yet renamed, a save is already the one sent: its
  // temporary hashes to the record beside it.
  int renomeacoes = 0;
  for (std::size_t i = 0; i < pontos.size(); ++i) {
    if (!pontos[i].chamada.starts_with("rename pendente.bin.tmp-")) continue;
    EXPECT_EQ(resultados[i], ordem[++renomeacoes]) << pontos[i].chamada;
  }
  EXPECT_EQ(renomeacoes, 2);
}

}  // namespace
}  // namespace zelto::word

namespace zelto::word {
namespace {

// Documents of tens of megabytes, with time for them to cross the loopback under the sanitizers.
class WordGrandeE2eTest : public WordE2eTest {
 protected:
  WordGrandeE2eTest() { esperaResposta_ = 60s; }
};

TEST_F(WordGrandeE2eTest, DocumentoDe64MiBAbreESuaEdicaoSobeInteira) {
  constexpr std::size_t kTamanho = 64u << 20;
  std::string conteudo(kTamanho, '\0');
  for (std::size_t i = 0; i < kTamanho; ++i) conteudo[i] = static_cast<char>((i * 131) ^ (i >> 11));
  std::string sha = cripto::shaHex(conteudo);
  {
    json dados = {{"sessionId", "autos"},
                  {"nome", "Autos.docx"},
                  {"conteudoBase64", codificarBase64(conteudo)},
                  {"fileId", 1}};
    const auto r = ref_->enviarWord(disp_.cfg.DeviceID, "abrir", std::move(dados));
    ASSERT_TRUE(r) << r.error().mensagem();
    ASSERT_EQ((*r)["status"], 200) << (*r)["body"];
  }
  const fs::path arquivo = doc("autos", "Autos.docx");
  EXPECT_EQ(cripto::shaHex(*lerArquivo(arquivo)), sha);

  // An edit in the middle, in place: the whole document goes back.
  const std::string trecho = "clausula revista";
  conteudo.replace(kTamanho / 2, trecho.size(), trecho);
  sha = cripto::shaHex(conteudo);
  conteudo = std::string();
  {
    std::fstream f(arquivo, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(kTamanho / 2));
    f << trecho;
  }
  fs::last_write_time(arquivo, fs::last_write_time(arquivo) + 100s);
  ASSERT_TRUE(teste::esperarAte(
      [&] {
        return logs(fmt::format("[WORD] sessao=autos salvo no ZELTO (200) sha={}…",
                                sha.substr(0, 12))) == 1;
      },
      60s))
      << [&] {
           std::string t;
           for (const auto& l : log_.mensagens()) t += l + "\n";
           return t;
         }();
  // The gateway keeps a large upload as the size and digest of what it decoded.
  const auto salvos = teste::mensagensDoTipo(*ref_, disp_.cfg.DeviceID, "word.salvo");
  ASSERT_EQ(salvos.size(), 1u);
  EXPECT_EQ(salvos[0]["conteudoBytes"], kTamanho);
  EXPECT_EQ(salvos[0]["conteudoSha256"], sha);
}

// Limits small enough that a request over them is quick to send.
class WordLimiteE2eTest : public WordE2eTest {
 protected:
  WordLimiteE2eTest() {
    opcoesCanal_.limiteMensagem = 256 * 1024;
    opcoesCanal_.limiteDocumento = 1u << 20;
  }
};

TEST_F(WordLimiteE2eTest, DocumentoAcimaDoLimiteERecusadoEOCanalSegue) {
  const auto r = ref_->enviarWord(disp_.cfg.DeviceID, "abrir",
                                  {{"sessionId", "grande"},
                                   {"nome", "Autos.docx"},
                                   {"conteudoBase64", std::string(2u << 20, 'A')},
                                   {"fileId", 1}});
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ((*r)["status"], 413);
  EXPECT_THAT((*r)["body"]["message"].get<std::string>(),
              ::testing::MatchesRegex("mensagem de [0-9]+ bytes maior que o limite de 1 MiB"));
  EXPECT_FALSE(fs::exists(doc("grande", "Autos.docx").parent_path()));
  // The same session goes on: pings are answered and a document within the limit opens.
  EXPECT_TRUE(ref_->ping(disp_.cfg.DeviceID));
  EXPECT_EQ(abrir("pequeno", "cabe")["status"], 200);
  EXPECT_EQ(sessao_.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace zelto::word
