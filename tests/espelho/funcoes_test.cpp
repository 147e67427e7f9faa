// The mirror's pure pieces: searchable text, escaping, extensions, the scoreboard and read-me
// texts, the decoders of the backend's answers, and the store's opening.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "espelho/interno.h"
#include "fakes/temporario.h"

namespace zelto::espelho {
namespace {

using ::testing::HasSubstr;

// The searchable text is built from an object's direct string members. A value counts from three
// characters up: "abc" and "fim" stay, "ok" is dropped. Numbers, booleans, nulls, arrays and
// nested objects add nothing, so "aninhado" and "lista" are lost. A space follows each value kept,
// the last one included. Input that is not an object, or not JSON, gives an empty text and no
// error.
TEST(TextoDeBusca, MembrosTextoOrdenadosPorNome) {
  struct Caso {
    const char* dados;
    const char* texto;
  } casos[] = {
      {R"({"b":"texto longo","a":"abc","c":"ok","d":5})", "abc texto longo "},
      {R"({"z":"fim","n":{"x":"aninhado"},"l":["lista"],"t":true,"v":null})", "fim "},
      {R"({"a":"a\u00e7\u00e3o","b":"x\"y"})", "ação x\"y "},  // decoded before measured
      {R"({"a":"um","a":"repetido"})", "repetido "},           // the last value of a name wins
      {R"({"a":"primeiro","a":7})", ""},
      {R"({"B":"maiuscula","a":"minuscula"})", "maiuscula minuscula "},  // byte order
      {R"(["nao","objeto"])", ""},
      {R"("texto")", ""},
      {"nao e json", ""},
      {"{}", ""},
  };
  for (const Caso& c : casos) EXPECT_EQ(textoDeBusca(c.dados), c.texto) << c.dados;
}

// Three characters are escaped: space, colon and plus. The timestamp has the shape of the stored
// clock that incremental pulls send back, where a bare "+" in a query string would commonly be
// decoded as a space.
TEST(UrlEscapar, SoBrancoDoisPontosEMais) {
  EXPECT_EQ(urlEscapar("2026-12-15T10:00:00.000001+00:00"),
            "2026-12-15T10%3A00%3A00.000001%2B00%3A00");
  // Pins the other side of the set: "&", "=", "/" and "%" come out as they went in.
  EXPECT_EQ(urlEscapar("a b&c=d/e%"), "a%20b&c=d/e%");
}

// The extension keeps its dot, is lowercased, and becomes the tail of a blob's file name. It may
// have ten characters, dot included: ".abcdefghi" passes and ".abcdefghij" gives none. The dot in
// "pasta.v2/arquivo" belongs to the directory and does not count, while a name that is just a
// leading dot and letters is taken whole.
TEST(ExtensaoDe, UltimoPontoDepoisDaUltimaBarra) {
  struct Caso {
    const char* nome;
    const char* ext;
  } casos[] = {{"Contrato.PDF", ".pdf"},   {"arquivo", ""},
               {"foto.JPEG", ".jpeg"},     {"pasta.v2/arquivo", ""},
               {"pasta/nota.Txt", ".txt"}, {"a.tar.gz", ".gz"},
               {"x.abcdefghij", ""},       {"x.abcdefghi", ".abcdefghi"},
               {".bashrc", ".bashrc"},     {"", ""}};
  for (const Caso& c : casos) EXPECT_EQ(extensaoDe(c.nome), c.ext) << c.nome;
}

TEST(Placar, TextoExato) {
  PlacarEspelho p;
  // After the name come received, inserted, updated, unchanged and deleted. Received is the sum of
  // the next three, 1200 + 2 + 1 = 1203; deletions stand apart because a deleted record is not
  // received. A name over 16 characters is not cut and pushes its numbers right; "ação" is padded
  // by characters, not by its six bytes.
  p.Consultas = {{"processos", 1203, 1200, 2, 1, 4},
                 {"um-nome-bem-maior-que-dezesseis", 0, 0, 0, 0, 0},
                 {"ação", 1, 1, 0, 0, 0}};
  p.BlobsNovos = 3;
  p.BlobsJaTinha = 2;
  p.BlobsApagados = 1;
  p.BytesLinhas = 1000;
  p.BytesBlobs = 234;
  // Printed in seconds with one decimal, so 12340 ms reads 12.3s.
  p.Duracao = std::chrono::milliseconds(12340);
  EXPECT_EQ(
      p.String(),
      "ESPELHO — placar da passada (12.3s)\n"
      "consulta         recebidas inseridas atualizadas inalteradas  apagadas\n"
      "processos             1203      1200           2           1         4\n"
      "um-nome-bem-maior-que-dezesseis         0         0           0           0         0\n"
      "ação                     1         1           0           0         0\n"
      "blobs: 3 baixados, 2 ja tinha (dedup por sha256), 1 orfaos apagados\n"
      "bytes trafegados: 1000 em linhas + 234 em blobs = 1234 total\n");
  // A scoreboard with nothing filled in must still print, with zero for its duration.
  EXPECT_THAT(PlacarEspelho{}.String(), HasSubstr("(0.0s)\n"));
}

// A null and an empty variable both fall back to "espelho" under the agent's directory. A value
// that is set is used as it stands, with nothing appended. The office number then names a
// directory below that root, zero included.
TEST(RaizEspelho, AmbienteVazioEhComoAusente) {
  EXPECT_EQ(raizEspelho(nullptr, "/h/.zelto-agente"), "/h/.zelto-agente/espelho");
  EXPECT_EQ(raizEspelho("", "/h/.zelto-agente"), "/h/.zelto-agente/espelho");
  EXPECT_EQ(raizEspelho("/srv/espelho", "/h/.zelto-agente"), "/srv/espelho");
  EXPECT_EQ(dirDoEscritorio("/r", 0), "/r/0");
}

TEST(LeiaMe, TextoEModo) {
  teste::DiretorioTemporario tmp;
  teste::Ambiente amb;
  // The zone is fixed so that the 14:03:09 expected below does not depend on the machine running
  // the test.
  amb.definir("TZ", "UTC");
  // The C library may keep the zone it read earlier, so changing the variable alone is not enough.
  tzset();
  const auto quando = std::chrono::sys_days(std::chrono::year(2024) / 5 / 31) +
                      std::chrono::hours(14) + std::chrono::minutes(3) + std::chrono::seconds(9);
  ASSERT_TRUE(gravarLeiaMe(tmp.raiz(), 7, quando));
  auto texto = lerArquivo(tmp / "LEIA-ME.txt");
  ASSERT_TRUE(texto);
  // The whole text is compared, the agent's version included, so a change to either has to be made
  // here too.
  EXPECT_EQ(*texto,
            "ESPELHO DO ESCRITORIO 7 — copia local do acervo (ZELTO)\n"
            "\n"
            "Esta pasta e uma copia SOMENTE-LEITURA dos seus dados. Ela nao precisa do ZELTO nem "
            "do agente para\n"
            "ser aberta.\n"
            "\n"
            "  espelho.db        indice (SQLite, com busca de texto)\n"
            "  blobs/            os arquivos, nomeados pelo sha256 do conteudo\n"
            "  abrir-espelho     programa que abre o indice no navegador desta maquina\n"
            "\n"
            "COMO ABRIR\n"
            "  1. copie esta pasta inteira para a maquina onde quer consultar\n"
            "  2. rode:  ./abrir-espelho\n"
            "  3. abra no navegador o endereco que ele imprimir (127.0.0.1)\n"
            "\n"
            "Gerado em 2024-05-31 14:03:09 pelo agente ZELTO 0.8.0.\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "LEIA-ME.txt").c_str(), &st), 0);
  // The mask drops the file-type bits. The read-me is readable by everyone, unlike the store
  // (0600) and its blobs directory (0700).
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Decodificar, PaginaGuardaOsBytesDoRegistro) {
  std::string corpo =
      R"({"result":{"data":{"relogio":"R1","linhas":[)"
      R"({"linha":{"x": 1, "y" : [1,2], "n":"a\u00e9"}  ,"hash":"h1","chave":"k\"1"},)"
      R"({"chave":"k2","hash":"h2","linha":"so texto"},{"chave":"k3","hash":null}],)"
      R"("proximoCursor":"c2"}}})";
  auto p = decodificarPagina(corpo);
  ASSERT_TRUE(p) << p.error().mensagem();
  ASSERT_EQ(p->linhas.size(), 3u);
  EXPECT_EQ(p->linhas[0].chave, "k\"1");
  EXPECT_EQ(p->linhas[0].hash, "h1");
  EXPECT_EQ(p->linhas[0].linha, R"({"x": 1, "y" : [1,2], "n":"a\u00e9"})");
  // A string keeps its quotes, so the stored value is still JSON text.
  EXPECT_EQ(p->linhas[1].linha, R"("so texto")");
  EXPECT_EQ(p->linhas[2].hash, "");
  // A record without "linha" yields the JSON word null rather than an empty string, which would
  // not parse as JSON.
  EXPECT_EQ(p->linhas[2].linha, "null");
  EXPECT_EQ(p->proximoCursor, "c2");
  EXPECT_EQ(p->relogio, "R1");
}

// A missing or null member at any level reads as an empty page with no cursor. A member that is
// present with the wrong type fails the whole page, even when a single record is at fault.
TEST(Decodificar, AusenteEhVazioTipoErradoEhErro) {
  for (std::string vazio : {"{}", R"({"result":null})", R"({"result":{"data":{}}})",
                            R"({"result":{"data":{"linhas":null,"proximoCursor":null}}})"}) {
    auto p = decodificarPagina(vazio);
    ASSERT_TRUE(p) << vazio;
    EXPECT_TRUE(p->linhas.empty());
    EXPECT_FALSE(p->proximoCursor);
  }
  for (std::string ruim :
       {"", "lixo", "[]", R"({"result":[]})", R"({"result":{"data":{"linhas":{}}}})",
        R"({"result":{"data":{"linhas":[{"chave":5}]}}})", R"({"result":{"data":{"linhas":[7]}}})",
        R"({"result":{"data":{"relogio":1}}})"}) {
    EXPECT_FALSE(decodificarPagina(ruim)) << ruim;
  }
  std::string m =
      R"({"result":{"data":{"manifestoVersao":"v9","consultas":[{"nome":"a","versao":3,)"
      R"("modo":"completo","watermark":null,"colunas":["x"]},{"nome":"b","watermark":"w"}]}}})";
  auto man = decodificarManifesto(m);
  ASSERT_TRUE(man) << man.error().mensagem();
  EXPECT_EQ(man->manifestoVersao, "v9");
  ASSERT_EQ(man->consultas.size(), 2u);
  EXPECT_EQ(man->consultas[0].versao, 3);
  EXPECT_FALSE(man->consultas[0].watermark);
  EXPECT_EQ(man->consultas[1].watermark, "w");
  // A fraction must not be rounded to 1: a changed version is what makes a pass discard its local
  // copy.
  std::string versaoFracionaria =
      R"({"result":{"data":{"consultas":[{"nome":"a","versao":1.5}]}}})";
  EXPECT_FALSE(decodificarManifesto(versaoFracionaria));
}

// Here, unlike in a page, absence is an error. Records whose keys are missing from this list are
// deleted locally, so reading an absent list as empty would wipe the query. An explicit empty list
// is valid and does mean that nothing is left.
TEST(Decodificar, ChavesAusentesNaoApagamNada) {
  std::string boas = R"({"result":{"data":{"chaves":["a","b","a"]}}})";
  auto c = decodificarChaves(boas);
  ASSERT_TRUE(c);
  // Three keys arrive, and the repeated "a" collapses in the set.
  EXPECT_EQ(c->size(), 2u);
  std::string nenhuma = R"({"result":{"data":{"chaves":[]}}})";
  ASSERT_TRUE(decodificarChaves(nenhuma));
  // Other members at any depth pass by; only the first "result" counts.
  std::string outras =
      R"({"x":{"chaves":[1]},"result":{"y":[{"chaves":2}],"data":{"z":null,"chaves":["k"]}},)"
      R"("result":5})";
  auto o = decodificarChaves(outras);
  ASSERT_TRUE(o) << o.error().mensagem();
  EXPECT_EQ(*o, (std::unordered_set<std::string>{"k"}));
  // Null, non-string and nested keys, a second "chaves" inside "data", and text after the document
  // are refused too, rather than yielding a partial list.
  for (std::string ruim :
       {"{}", R"({"result":{"data":{}}})", R"({"result":{"data":{"chaves":null}}})",
        R"({"result":{"data":{"chaves":[1]}}})", R"({"result":{"data":{"chaves":[["a"]]}}})",
        R"({"result":{"data":{"chaves":["a"],"chaves":["b"]}}})", R"({"result":[]})",
        R"({"result":{"data":{"chaves":["a"]}}} x)"}) {
    EXPECT_FALSE(decodificarChaves(ruim)) << ruim;
  }
}

class BancoTest : public ::testing::Test {
 protected:
  teste::DiretorioTemporario tmp_;
  std::filesystem::path db() const { return tmp_ / "5" / "espelho.db"; }
};

TEST_F(BancoTest, AbrirDuasVezesGuardaOsDadosEDeixaOArquivo0600) {
  {
    // The inner scope closes this connection before the mode is loosened, so the second opening
    // has to tighten a file that already exists.
    auto l = abrirBanco(tmp_.raiz(), 5);
    ASSERT_TRUE(l) << l.error().mensagem();
    metaGravar(**l, "officeKey", "esc-1");
    // Writing a key again replaces its value.
    metaGravar(**l, "officeKey", "esc-2");
  }
  ::chmod(db().c_str(), 0644);
  auto l = abrirBanco(tmp_.raiz(), 5);
  ASSERT_TRUE(l) << l.error().mensagem();
  auto c = (*l)->banco().preparar("SELECT valor FROM espelho_meta WHERE chave = 'officeKey'");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->passo(), true);
  EXPECT_EQ(c->texto(0), "esc-2");
  auto modo = (*l)->banco().preparar("PRAGMA journal_mode");
  ASSERT_TRUE(modo);
  ASSERT_EQ(modo->passo(), true);
  EXPECT_EQ(modo->texto(0), "wal");
  // WAL mode is stored in the database file, but the busy timeout belongs to a connection, so it
  // must be set at each opening. The value is in milliseconds.
  auto espera = (*l)->banco().preparar("PRAGMA busy_timeout");
  ASSERT_TRUE(espera);
  ASSERT_EQ(espera->passo(), true);
  EXPECT_EQ(espera->numero(0), 5000);
  // The -wal file exists while a connection is open, so "l" must still be alive here. SQLite gives
  // it the database file's permissions.
  for (const char* arquivo : {"espelho.db", "espelho.db-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp_ / "5" / arquivo).c_str(), &st), 0) << arquivo;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << arquivo;
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "5" / "blobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BancoTest, FalhaDoEsquemaCitaOComando) {
  ASSERT_TRUE(criarDiretorio(tmp_ / "5"));
  {
    // A view already named "linha" makes CREATE TABLE IF NOT EXISTS a silent no-op, so the first
    // statement to fail is the index on it. The message quotes the first 60 characters of that
    // statement, which is why it stops at "consul".
    auto b = Banco::abrir(db());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->executar("CREATE VIEW linha AS SELECT 1 AS consulta"));
  }
  auto l = abrirBanco(tmp_.raiz(), 5);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().mensagem(),
            "esquema do espelho (CREATE INDEX IF NOT EXISTS ix_linha_consulta ON linha(consul): "
            "views may not be indexed");
}

}  // namespace
}  // namespace zelto::espelho
