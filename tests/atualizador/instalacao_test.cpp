// Installing a release in process: the download checked against the signed digest, the swap,
// the attempts of scripted new versions, the rollback, and the state files the two processes
// share.

#include "atualizador/instalacao.h"

#include <filesystem>
#include <string>

#include "apoio.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "fakes/cliente_http.h"
#include "fakes/temporario.h"

namespace zelto::atualizador {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::Ato;
using ::testing::HasSubstr;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
// 0100755 becomes 0755. A missing file gives 0, which matches none of the modes expected below.
mode_t modo(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The installed program is a small text file in a temporary directory; the scripted children take
// the place of running it. Comparing its content therefore tells which version is on disk.
class InstalacaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    ASSERT_TRUE(gravarAtomico(exe(), "versao antiga", fs::perms(0755)));
  }
  fs::path dirConfig() const { return tmp_ / "config"; }
  fs::path bin() const { return tmp_ / "bin"; }
  fs::path exe() const { return bin() / "zelto-vidudo"; }
  // The marker lets a missing file show up as an ordinary mismatch in a comparison instead of an
  // exception.
  std::string ler(const fs::path& p) { return lerArquivo(p).value_or("<ausente>"); }

  // `alvo` is what the scripted children confirm, while the version installed comes from the
  // manifest given to aplicar. The time limits are real time: a child that never confirms costs
  // 300ms, and confirmation is checked every 5ms. The installer keeps pointers to the fixture and
  // to `filhos` and `disco`, so all of them must outlive it.
  Instalador instalador(teste::FilhosFalsos* filhos, const std::string& alvo,
                        Disco* disco = nullptr) {
    return Instalador(OpcoesInstalacao{
        .dirConfig = dirConfig(),
        .disco = disco,
        .iniciarFilho = filhos != nullptr ? filhos->iniciador(alvo) : IniciarFilho{},
        .executavel = [this]() -> Resultado<fs::path> { return exe(); },
        .argumentos = std::vector<std::string>{"-sem-bandeja", "-update-intervalo", "1s"},
        .emAtualizacao = &emAtualizacao_,
        .limiteTentativa = 300ms,
        .intervaloConfirmacao = 5ms,
    });
  }
  // The manifest takes the whole route of publishing, fetching and signature check rather than
  // being filled in by hand. The artefact is the text "versao nova " plus the version, which the
  // tests later look for in the program file.
  Manifesto manifesto(const std::string& versao) {
    canal_.publicar(versao, "versao nova " + versao);
    return buscarManifesto(zelto::teste::clienteHttp(), canal_.cfg(), canal_.chaveTexto())
        .value()
        .manifesto;
  }

  zelto::teste::DiretorioTemporario tmp_;
  teste::CanalFalso canal_;
  teste::LogCapturado log_;
  std::atomic<bool> emAtualizacao_{false};
};

TEST_F(InstalacaoTest, ConfirmadaNaPrimeiraTentativa) {
  teste::DiscoVigiado disco;
  teste::FilhosFalsos filhos(dirConfig(), {Ato::Confirma});
  auto inst = instalador(&filhos, "0.9.0", &disco);
  auto r =
      inst.aplicar(zelto::teste::clienteHttp(), canal_.cfg(), manifesto("0.9.0"), "release-teste");
  ASSERT_TRUE(r) << r.error().mensagem() << log_.texto();
  // The flag must be down again after a success as well as after a failure, because the
  // reconnection loop opens no session while it is set.
  EXPECT_FALSE(emAtualizacao_.load());
  EXPECT_EQ(ler(exe()), "versao nova 0.9.0");
  EXPECT_EQ(modo(exe()), 0755u);
  EXPECT_EQ(ler(bin() / "zelto-vidudo.anterior"), "versao antiga");
  EXPECT_FALSE(fs::exists(bin() / "zelto-vidudo.novo"));
  auto e = inst.lerEstadoAtualizacao();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Confirmado);
  EXPECT_EQ(e->Alvo, "0.9.0");
  EXPECT_EQ(e->Anterior, "0.8.0");
  EXPECT_EQ(e->AnteriorBin, (bin() / "zelto-vidudo.anterior").string());
  EXPECT_EQ(e->Tentativas, 1);
  EXPECT_EQ(modo(inst.caminhoEstadoAtualizacao()), 0600u);
  EXPECT_EQ(filhos.argumentosDoPrimeiro(),
            (std::vector<std::string>{"-sem-bandeja", "-update-intervalo", "1s"}));
  const std::string l = log_.texto();
  // The size is that of the published text: "versao nova " has 12 characters and "0.9.0" has 5,
  // which makes 17 bytes.
  EXPECT_THAT(l, HasSubstr("artefato baixado: zelto-vidudo-linux-amd64 (17 bytes) sha256=" +
                           cripto::shaHex("versao nova 0.9.0") + " CONFERE com o manifesto"));
  EXPECT_THAT(l, HasSubstr("BINARIO TROCADO: 0.8.0 -> 0.9.0 (backup em zelto-vidudo.anterior, "
                           "chaveId=release-teste)"));
  EXPECT_THAT(l, HasSubstr("subindo a versao 0.9.0 (tentativa 1 de 2)"));
  EXPECT_THAT(l, HasSubstr("ATUALIZACAO CONFIRMADA: versao 0.9.0 no ar e falando com o gateway "
                           "(anterior 0.8.0)"));
  EXPECT_THAT(l, HasSubstr("ATUALIZACAO OK: 0.8.0 -> 0.9.0 confirmada na tentativa 1; o processo "
                           "0.8.0 sai agora"));

  // The artefact had no execute bit until every byte was written and its digest matched.
  const auto chamadas = disco.chamadas();
  const std::string novo = (bin() / "zelto-vidudo.novo").string();
  // The list's size means "not seen". If .novo was never created, `criado` keeps that value and
  // the ASSERT_LT below fails.
  std::size_t criado = chamadas.size(), executavel = chamadas.size(), ultimaEscrita = 0;
  for (std::size_t i = 0; i < chamadas.size(); ++i) {
    if (chamadas[i].op == "criar" && chamadas[i].caminho == novo) {
      EXPECT_EQ(chamadas[i].modo, 0600u);
      criado = i;
    }
    if (chamadas[i].op == "escrever" && executavel == chamadas.size()) ultimaEscrita = i;
    if (chamadas[i].op == "mudarModo" && chamadas[i].caminho == novo) executavel = i;
  }
  ASSERT_LT(criado, executavel);
  EXPECT_EQ(chamadas[executavel].modo, 0755u);
  EXPECT_LT(ultimaEscrita, executavel);
}

// The two attempts fail in different ways, one child ending early and one start refused, and both
// use up an attempt. Ending with status 0 still counts as dying, because only a confirmation makes
// a success. The rollback then clears the backup and the update state, and leaves the version in
// the refused list.
TEST_F(InstalacaoTest, VersaoQueMorreDuasVezesVoltaERecusada) {
  teste::FilhosFalsos filhos(dirConfig(), {Ato::Morre, Ato::NaoInicia});
  auto inst = instalador(&filhos, "0.9.0");
  auto r = inst.aplicar(zelto::teste::clienteHttp(), canal_.cfg(), manifesto("0.9.0"), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "versao 0.9.0 recusada por nao subir");
  EXPECT_FALSE(emAtualizacao_.load());
  EXPECT_EQ(ler(exe()), "versao antiga");
  EXPECT_EQ(modo(exe()), 0755u);
  EXPECT_FALSE(fs::exists(bin() / "zelto-vidudo.anterior"));
  EXPECT_FALSE(fs::exists(inst.caminhoEstadoAtualizacao()));
  EXPECT_EQ(inst.lerRecusadas(), std::set<std::string>{"0.9.0"});
  // Compares the exact text, so a change of key name or indentation in the stored list shows up
  // here.
  EXPECT_EQ(ler(inst.caminhoRecusadas()), "{\n  \"versoes\": [\n    \"0.9.0\"\n  ]\n}");
  const std::string l = log_.texto();
  EXPECT_THAT(l, HasSubstr("tentativa 1: a versao 0.9.0 morreu antes de confirmar (<nil>)"));
  EXPECT_THAT(l, HasSubstr("tentativa 2: nem executou (fork/exec: permission denied)"));
  EXPECT_THAT(l, HasSubstr("ROLLBACK: a versao 0.9.0 nao subiu em 2 tentativas — restaurando "
                           "0.8.0"));
  EXPECT_THAT(l, HasSubstr("ROLLBACK OK: binario voltou para a versao 0.8.0; a versao 0.9.0 fica "
                           "na lista de recusadas e nao sera tentada de novo"));
}

TEST_F(InstalacaoTest, ConfirmacaoDeOutraVersaoNaoContaEOLimiteMataOFilho) {
  teste::FilhosFalsos filhos(dirConfig(), {Ato::ConfirmaOutra, Ato::Confirma});
  auto inst = instalador(&filhos, "0.9.0");
  // A confirmed state of an earlier update must not count for this one either.
  ASSERT_TRUE(inst.gravarEstadoAtualizacao({.Alvo = "0.9.0.1", .Confirmado = true}));
  // aplicar has to replace the state stored above before the first start. If the old confirmation
  // counted, the update would succeed at attempt 1 and nobody would be killed.
  auto r = inst.aplicar(zelto::teste::clienteHttp(), canal_.cfg(), manifesto("0.9.0"), "k");
  ASSERT_TRUE(r) << r.error().mensagem() << log_.texto();
  // Only the first child is killed. The second is left running after its confirmation and is
  // released when `filhos` is destroyed.
  EXPECT_EQ(filhos.mortosPorSinal(), 1);
  EXPECT_THAT(log_.texto(),
              HasSubstr("tentativa 1: a versao 0.9.0 nao confirmou handshake em 300ms"));
  EXPECT_THAT(log_.texto(), HasSubstr("confirmada na tentativa 2"));
  EXPECT_EQ(inst.lerEstadoAtualizacao()->Tentativas, 2);
}

TEST_F(InstalacaoTest, FalhasAntesDaTrocaDeixamOProgramaIntacto) {
  struct Caso {
    const char* nome;
    std::string opFalha;  // the disk call that fails, by operation and path suffix
    std::string sufixo;
    std::string erro;
  } casos[] = {
      {"novo nao pode ser criado", "criar", ".novo", "disco cheio"},
      {"backup falha", "criar", ".anterior.tmp", "guardar versao anterior: disco cheio"},
      {"troca falha", "renomear", "zelto-vidudo", "trocar binario: disco cheio"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::DiscoVigiado disco;
    // A rename is recorded as "source -> target", so the suffix zelto-vidudo selects the swap onto
    // the program. The backup's target ends in .anterior and passes through.
    disco.antes = [&](int, const teste::DiscoVigiado::Chamada& ch) -> std::optional<Erro> {
      if (ch.op == c.opFalha && ch.caminho.ends_with(c.sufixo)) return Erro("disco cheio");
      return std::nullopt;
    };
    // With an empty script any start would throw, so reaching the checks already implies that no
    // child was launched.
    teste::FilhosFalsos filhos(dirConfig(), {});
    auto inst = instalador(&filhos, "0.9.0", &disco);
    auto r = inst.aplicar(zelto::teste::clienteHttp(), canal_.cfg(), manifesto("0.9.0"), "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), c.erro);
    EXPECT_EQ(ler(exe()), "versao antiga");
    EXPECT_FALSE(fs::exists(bin() / "zelto-vidudo.novo"));
    EXPECT_EQ(filhos.inicios(), 0u);
    // A disk error says nothing about the release itself, so the version must stay out of the
    // refused list and remain available for a later try.
    EXPECT_TRUE(inst.lerRecusadas().empty());
    EXPECT_FALSE(emAtualizacao_.load());
  }
}

TEST_F(InstalacaoTest, RollbackQueFalhaDeixaANovaVersaoQueSeConfirmaNaProximaPartida) {
  teste::DiscoVigiado disco;
  bool trocado = false;
  // Reads have to work until the swap, because the backup is copied from the old program. The flag
  // goes up when the swapping rename is announced, and from then on opening a file for reading
  // fails, which stops the rollback from reading the backup.
  disco.antes = [&](int, const teste::DiscoVigiado::Chamada& ch) -> std::optional<Erro> {
    if (ch.op == "renomear" && ch.caminho.ends_with(".novo -> " + exe().string())) trocado = true;
    if (trocado && ch.op == "abrirLeitura") return Erro("permission denied");
    return std::nullopt;
  };
  teste::FilhosFalsos filhos(dirConfig(), {Ato::Morre, Ato::Morre});
  auto inst = instalador(&filhos, "0.9.0", &disco);
  auto r = inst.aplicar(zelto::teste::clienteHttp(), canal_.cfg(), manifesto("0.9.0"), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(),
            "ROLLBACK FALHOU (binario continua 0.9.0 em disco): permission denied");
  EXPECT_EQ(ler(exe()), "versao nova 0.9.0");
  EXPECT_EQ(ler(bin() / "zelto-vidudo.anterior"), "versao antiga");
  // The version is not refused because it is still the program on disk. The backup and the
  // unconfirmed state stay too, which is what lets the next start confirm it.
  EXPECT_TRUE(inst.lerRecusadas().empty());
  auto e = inst.lerEstadoAtualizacao();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Confirmado);
  // The next start runs 0.9.0, which confirms at its first welcome.
  confirmarAtualizacao(dirConfig(), "0.9.0");
  EXPECT_TRUE(inst.lerEstadoAtualizacao()->Confirmado);
}

TEST_F(InstalacaoTest, DigestEmMaiusculasEAceitoESemArtefatoDaPlataformaNao) {
  teste::FilhosFalsos filhos(dirConfig(), {Ato::Confirma});
  auto inst = instalador(&filhos, "0.9.0");
  Manifesto m = manifesto("0.9.0");
  std::string& sha = m.Artefatos.at("linux-amd64").SHA256;
  // Changed after buscarManifesto has checked the signature, so what is tested here is the digest
  // comparison alone, which must ignore letter case.
  std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
  ASSERT_TRUE(inst.aplicar(zelto::teste::clienteHttp(), canal_.cfg(), m, "k"));

  Manifesto sem = m;
  // The same artefact is offered under another platform's name only. The script has no second act,
  // so the refusal must come before any child is started.
  sem.Artefatos.clear();
  sem.Artefatos["windows-amd64"] = m.Artefatos.at("linux-amd64");
  auto r = inst.aplicar(zelto::teste::clienteHttp(), canal_.cfg(), sem, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "manifesto 0.9.0 nao tem artefato para linux-amd64");
}

TEST_F(InstalacaoTest, ArtefatoRecusadoPeloServidor) {
  Manifesto m = manifesto("0.9.0");
  // Has to follow manifesto(), which registers the same route with a 200 answer. The 250-character
  // body is longer than the 200 that the error message quotes.
  canal_.servidor().responder("/api/agentes/release/artefato/0.9.0/zelto-vidudo-linux-amd64",
                              {.status = 404, .corpo = std::string(250, 'n')});
  teste::FilhosFalsos filhos(dirConfig(), {});
  auto inst = instalador(&filhos, "0.9.0");
  auto r = inst.aplicar(zelto::teste::clienteHttp(), canal_.cfg(), m, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "artefato respondeu HTTP 404: " + std::string(200, 'n'));
  EXPECT_FALSE(fs::exists(bin() / "zelto-vidudo.novo"));
}

TEST_F(InstalacaoTest, ConfirmarSoAVersaoAlvoEUmaVez) {
  // Confirming and reading state need nothing but the configuration directory, so the remaining
  // options stay at their defaults.
  Instalador inst(OpcoesInstalacao{.dirConfig = dirConfig()});
  // With no update pending, a confirmation must neither log nor create the state file, as happens
  // at an ordinary start.
  inst.confirmarAtualizacao("0.9.0");
  EXPECT_EQ(log_.texto(), "");
  EXPECT_FALSE(fs::exists(inst.caminhoEstadoAtualizacao()));

  ASSERT_TRUE(inst.gravarEstadoAtualizacao({.Alvo = "0.9.0", .Anterior = "0.8.0"}));
  // The version must match the target exactly; sharing the prefix 0.9.0 is not enough.
  inst.confirmarAtualizacao("0.9.0-rc1");
  EXPECT_FALSE(inst.lerEstadoAtualizacao()->Confirmado);
  inst.confirmarAtualizacao("0.9.0");
  auto e = inst.lerEstadoAtualizacao();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Confirmado);
  EXPECT_TRUE(lerRfc3339(e->ConfirmadoEm));
  EXPECT_TRUE(e->ConfirmadoEm.ends_with("Z"));
  // Cleared so that the check below sees only the second confirmation, which must be silent. The
  // final comparison covers ConfirmadoEm too, so the time of the first one is kept.
  log_.limpar();
  inst.confirmarAtualizacao("0.9.0");
  EXPECT_EQ(log_.texto(), "");
  EXPECT_EQ(*inst.lerEstadoAtualizacao(), *e);
}

TEST_F(InstalacaoTest, ArquivosDeEstadoIlegiveisContamComoAusentes) {
  Instalador inst(OpcoesInstalacao{.dirConfig = dirConfig()});
  fs::create_directories(dirConfig());
  // The inputs fail at different depths: no content, invalid JSON, a wrong top-level type, a wrong
  // field type and a wrong element type. Each must read as an empty list rather than raise an
  // error.
  for (const char* ruim :
       {"", "nao json", "[]", R"({"versoes": "0.9.0"})", R"({"versoes": [1]})"}) {
    SCOPED_TRACE(ruim);
    ASSERT_TRUE(gravarAtomico(inst.caminhoRecusadas(), ruim));
    EXPECT_TRUE(inst.lerRecusadas().empty());
  }
  // The file still holds the last bad input, so the first call must replace it and not give up on
  // it. The second call must not add a duplicate.
  inst.recusarVersao("1.0.0");
  inst.recusarVersao("1.0.0");
  EXPECT_EQ(inst.lerRecusadas(), std::set<std::string>{"1.0.0"});
  EXPECT_EQ(modo(inst.caminhoRecusadas()), 0600u);

  // The same idea for the update state, where one field of the wrong type discards the whole file;
  // a fractional 1.5 is not accepted as a count.
  for (const char* ruim :
       {"", "{", "[]", R"({"alvo": 1})", R"({"confirmado": "sim"})", R"({"tentativas": 1.5})"}) {
    SCOPED_TRACE(ruim);
    ASSERT_TRUE(gravarAtomico(inst.caminhoEstadoAtualizacao(), ruim));
    EXPECT_FALSE(inst.lerEstadoAtualizacao());
  }
  const EstadoAtualizacao e{.Alvo = "1", .Anterior = "0", .AnteriorBin = "/x", .Tentativas = 2};
  ASSERT_TRUE(inst.gravarEstadoAtualizacao(e));
  // Fixes the key names, their order and the layout, since the file passes between two program
  // versions. Unset times are written as empty strings, not left out.
  EXPECT_EQ(ler(inst.caminhoEstadoAtualizacao()),
            "{\n  \"alvo\": \"1\",\n  \"anterior\": \"0\",\n  \"anteriorBin\": \"/x\",\n"
            "  \"tentativas\": 2,\n  \"confirmado\": false,\n  \"iniciadoEm\": \"\",\n"
            "  \"confirmadoEm\": \"\"\n}");
  EXPECT_EQ(*inst.lerEstadoAtualizacao(), e);
}

}  // namespace
}  // namespace zelto::atualizador
