// Whole passes against the reference service: records new, changed and deleted, cursors,
// incremental pulls, version changes, a narrowed pass, files, every failure text, a pass killed
// mid-page, the store read by the sqlite3 program, and the built executable.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

#include "tests/espelho/espelho_apoio.h"
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "base/processo.h"
#include "espelho/interno.h"
#include "fakes/cliente_http.h"

namespace zelto::teste {
namespace {

using espelho::PlacarConsulta;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The JSON library sorts members by name, so dump() starts with "cidade". In the search text "c1"
// and "SP" fall under the three-character minimum, which leaves "Campinas Ana Souza " for the
// first client.
json cliente(const std::string& id, const std::string& nome) {
  return {{"id", id}, {"nome", nome}, {"cidade", "Campinas"}, {"uf", "SP"}};
}

// Describes a query as the reference service reads it. Without a watermark a pass receives the
// full set of records again; with one, later passes receive what changed since the stored clock.
// "chave" names the member that identifies a record.
json consulta(int versao, std::optional<std::string> watermark, json linhas) {
  return {{"versao", versao},
          {"modo", "completo"},
          {"watermark", watermark ? json(*watermark) : json(nullptr)},
          {"chave", "id"},
          {"colunas", {"id", "nome"}},
          {"linhas", std::move(linhas)}};
}

TEST_F(EspelhoTest, RegistrosNovosAlteradosEApagados) {
  escreverConsulta("clientes", consulta(1, std::nullopt,
                                        {cliente("c1", "Ana Souza"), cliente("c2", "Bruno Lima"),
                                         cliente("c3", "Carla Terceira")}));
  // Against an empty store each record is an insertion. The numbers after the name are received,
  // inserted, updated, unchanged and deleted.
  auto p1 = passar();
  ASSERT_TRUE(p1) << p1.error().mensagem();
  EXPECT_THAT(p1->Consultas, ElementsAre(PlacarConsulta{"clientes", 3, 3, 0, 0, 0}));
  EXPECT_EQ(um("SELECT chave FROM busca WHERE busca MATCH 'Terceira'"), "c3");

  // One record per outcome: c1 is unchanged, c2 changes, c4 is new and c3 is gone. That gives 1 +
  // 1 + 1 = 3 received plus one deletion, which no received record could announce.
  escreverConsulta("clientes", consulta(1, std::nullopt,
                                        {cliente("c1", "Ana Souza"), cliente("c2", "Bruno Mudado"),
                                         cliente("c4", "Daniel Novo")}));
  auto p2 = passar();
  ASSERT_TRUE(p2) << p2.error().mensagem();
  EXPECT_THAT(p2->Consultas, ElementsAre(PlacarConsulta{"clientes", 3, 1, 1, 1, 1}));
  // Columns come back joined by "|". The stored data must equal the service's text byte for byte,
  // not merely as equivalent JSON.
  EXPECT_THAT(linhas("SELECT chave, dados FROM linha ORDER BY chave"),
              ElementsAre("c1|" + cliente("c1", "Ana Souza").dump(),
                          "c2|" + cliente("c2", "Bruno Mudado").dump(),
                          "c4|" + cliente("c4", "Daniel Novo").dump()));
  // One search row per record, with the text of its current version.
  EXPECT_THAT(linhas("SELECT chave, texto FROM busca ORDER BY chave"),
              ElementsAre("c1|Campinas Ana Souza ", "c2|Campinas Bruno Mudado ",
                          "c4|Campinas Daniel Novo "));
  // "<nenhuma>" stands for a result without rows. Deleting c3 must also take its words out of the
  // full-text index, or a search would lead to a record that no longer exists.
  EXPECT_EQ(um("SELECT chave FROM busca WHERE busca MATCH 'Terceira'"), "<nenhuma>");
  EXPECT_THAT(um("SELECT nome, versao, modo, linhas FROM espelho_consulta"),
              "clientes|1|completo|3");
  // buscaPorRowid marks a store whose search rows share their record's rowid.
  EXPECT_THAT(linhas("SELECT chave FROM espelho_meta ORDER BY chave"),
              ElementsAre("buscaPorRowid", "escritorioid", "manifestoVersao", "officeKey",
                          "ultimaPassada"));
  EXPECT_EQ(um("SELECT valor FROM espelho_meta WHERE chave = 'officeKey'"), cfg().OfficeKey);
  // No query here points at files, so the file step transfers nothing.
  EXPECT_EQ(p2->BytesBlobs, 0);
  EXPECT_GT(p2->BytesLinhas, 0);
}

// A version change means that the stored records can no longer be compared with the new ones. The
// local copy and the stored clock both have to go: with the old clock, the service would send only
// recent changes into an emptied query.
TEST_F(EspelhoTest, VersaoNovaDescartaTudoEPuxaSemDesde) {
  escreverConsulta("prazos",
                   consulta(3, "relogio", {cliente("p1", "Prazo Um"), cliente("p2", "Dois")}));
  // This pass stores the clock that the next one sends back.
  ASSERT_TRUE(passar());
  // Same version, incremental: nothing changed since the stored clock, nothing comes.
  auto igual = passar();
  ASSERT_TRUE(igual) << igual.error().mensagem();
  EXPECT_THAT(igual->Consultas, ElementsAre(PlacarConsulta{"prazos", 0, 0, 0, 0, 0}));

  // p1 keeps its content, p2 disappears and p3 is new. In the tally p1 still counts as inserted
  // and p2 not as deleted, since both were discarded before the pull began.
  escreverConsulta("prazos",
                   consulta(4, "relogio", {cliente("p1", "Prazo Um"), cliente("p3", "Tres")}));
  auto nova = passar();
  ASSERT_TRUE(nova) << nova.error().mensagem();
  // Everything pulled again, every record new: the old copy was thrown away, no "desde" went out.
  EXPECT_THAT(nova->Consultas, ElementsAre(PlacarConsulta{"prazos", 2, 2, 0, 0, 0}));
  EXPECT_THAT(linhas("SELECT chave FROM linha ORDER BY chave"), ElementsAre("p1", "p3"));
  EXPECT_THAT(linhas("SELECT chave FROM busca ORDER BY chave"), ElementsAre("p1", "p3"));
  EXPECT_EQ(um("SELECT versao FROM espelho_consulta"), "4");
}

// A query that holds nothing takes plain insertions; a key sent twice in one pull still counts
// and stores as it would into a query that held records, and search rows left without their
// records (a version discard cut between its two deletions) do not block the new ones.
TEST_F(EspelhoTest, ConsultaVaziaComChaveRepetidaEBuscaSemRegistro) {
  // The four records are tallied in order: c1 and c2 are inserted, the second c1 differs and is an
  // update, the second c2 is identical and unchanged. That makes 2 + 1 + 1 = 4, with the last
  // version of c1 stored.
  escreverConsulta("clientes",
                   consulta(1, std::nullopt,
                            {cliente("c1", "Ana Souza"), cliente("c2", "Bruno Lima"),
                             cliente("c1", "Ana Segunda"), cliente("c2", "Bruno Lima")}));
  auto p = passar();
  ASSERT_TRUE(p) << p.error().mensagem();
  EXPECT_THAT(p->Consultas, ElementsAre(PlacarConsulta{"clientes", 4, 2, 1, 1, 0}));
  const std::vector<std::string> esperado = {"c1|Campinas Ana Segunda ", "c2|Campinas Bruno Lima "};
  EXPECT_EQ(linhas("SELECT chave, texto FROM busca ORDER BY chave"), esperado);
  EXPECT_THAT(linhas("SELECT chave, json_extract(dados, '$.nome') FROM linha ORDER BY chave"),
              ElementsAre("c1|Ana Segunda", "c2|Bruno Lima"));

  {
    // Imitates the cut discard: the records go while their search rows and the query's state stay.
    // The scope closes this connection before the next pass opens the store.
    auto b = espelho::Banco::abrir(dirEscritorio() / "espelho.db");
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->executar("DELETE FROM linha"));
  }
  // The tally equals that of the first pass, so the leftover search rows influence neither the
  // counts nor the stored text.
  auto depois = passar();
  ASSERT_TRUE(depois) << depois.error().mensagem();
  EXPECT_THAT(depois->Consultas, ElementsAre(PlacarConsulta{"clientes", 4, 2, 1, 1, 0}));
  EXPECT_EQ(linhas("SELECT chave, texto FROM busca ORDER BY chave"), esperado);
  // A search row is tied to its record by a shared rowid. Two matches mean that the stale rows
  // were replaced, not left beside the new ones under other rowids.
  EXPECT_EQ(um("SELECT count(*) FROM linha JOIN busca ON busca.rowid = linha.rowid"), "2");
}

TEST_F(EspelhoTest, ConsultaUnicaEConsultaForaDoManifesto) {
  escreverConsulta("clientes", consulta(1, std::nullopt, {cliente("c1", "Ana Souza")}));
  const std::string sha = escreverBlob("conteudo do arquivo");
  escreverConsulta("arquivos",
                   consulta(1, std::nullopt, {{{"id", "a1"}, {"nome", "a.txt"}, {"sha256", sha}}}));
  // Naming a query narrows the pass to its records and skips the file step altogether. The file
  // exists at the service and still must be neither downloaded nor counted.
  auto so = passar("clientes");
  ASSERT_TRUE(so) << so.error().mensagem();
  EXPECT_THAT(so->Consultas, ElementsAre(PlacarConsulta{"clientes", 1, 1, 0, 0, 0}));
  EXPECT_EQ(so->BlobsNovos + so->BlobsJaTinha + so->BlobsApagados + so->BytesBlobs, 0);
  EXPECT_THAT(so->String(), HasSubstr("\nblobs: 0 baixados, 0 ja tinha"));
  EXPECT_FALSE(std::filesystem::exists(dirEscritorio() / "blobs" / (sha + ".txt")));
  EXPECT_EQ(um("SELECT count(*) FROM linha WHERE consulta = 'arquivos'"), "0");

  // An unknown name is not an error. The manifest is still read, no query matches, and the pass
  // ends normally, writing its meta pairs and the read-me.
  auto nenhuma = passar("nao-existe");
  ASSERT_TRUE(nenhuma) << nenhuma.error().mensagem();
  EXPECT_TRUE(nenhuma->Consultas.empty());
  EXPECT_GT(nenhuma->BytesLinhas, 0);  // the manifest
  EXPECT_NE(um("SELECT valor FROM espelho_meta WHERE chave = 'ultimaPassada'"), "<nenhuma>");
  EXPECT_TRUE(std::filesystem::exists(raiz() / "LEIA-ME.txt"));
}

TEST_F(EspelhoTest, ArquivosPresentesFaltandoRecusadosEComDigestErrado) {
  const std::string bom = "o contrato assinado";
  const std::string shaBom = escreverBlob(bom);
  const std::string vazio = "conteudo que estava vazio no disco";
  const std::string shaVazio = escreverBlob(vazio);
  // Never stored at the service, so asking for it gives a 404.
  const std::string shaFalta = cripto::shaHex("ninguem serve isto");
  const std::string shaRecusado = escreverBlob("arquivo que o backend recusa");
  const std::string shaTrocado = cripto::shaHex("o que deveria vir");
  // The service holds this file under a digest that its bytes do not have.
  ASSERT_TRUE(gravarAtomico(fonte() / "blobs-por-nome" / shaTrocado, "outra coisa"));
  // Record 3 gives its size as a string and record 1 as a number; both are accepted. Records 7 to
  // 9 have no digest, a path in its place and an empty one: they cause no download and get no row
  // in blob_arquivo, and the pass goes on.
  escreverConsulta(
      "arquivos",
      consulta(1, std::nullopt,
               {{{"id", "1"},
                 {"nome", "Contrato.PDF"},
                 {"mimetype", "application/pdf"},
                 {"sha256", shaBom},
                 {"size", bom.size()}},
                {{"id", "2"}, {"nome", "copia.pdf"}, {"sha256", shaBom}},  // same digest
                {{"id", "3"}, {"nome", "nota.txt"}, {"sha256", shaVazio}, {"size", "34"}},
                {{"id", "4"}, {"nome", "sumiu.doc"}, {"sha256", shaFalta}},
                {{"id", "5"}, {"nome", "negado"}, {"sha256", shaRecusado}},
                {{"id", "6"}, {"nome", "trocado.bin"}, {"sha256", shaTrocado}},
                {{"id", "7"}, {"nome", "sem digest"}},
                {{"id", "8"}, {"nome", "fuga"}, {"sha256", "../fora"}},
                {{"id", "9"}, {"nome", "vazio"}, {"sha256", ""}}}));
  const auto blobs = dirEscritorio() / "blobs";
  // Orphan removal deals with files; a directory found in blobs/ must survive it.
  ASSERT_TRUE(criarDiretorio(blobs / "subpasta"));
  // A zero-byte file under the right name does not count as already held. It is downloaded again
  // and replaced.
  ASSERT_TRUE(gravarAtomico(blobs / (shaVazio + ".txt"), ""));
  ASSERT_TRUE(gravarAtomico(blobs / shaFalta, ""));  // refused below: not an orphan
  ASSERT_TRUE(gravarAtomico(blobs / "notas.txt", "de ninguem"));
  ASSERT_TRUE(gravarAtomico(blobs / ".parcial-abc123", "resto de uma passada cortada"));
  // The refusal must last through both passes; otherwise the second one would download this file
  // and count it as new.
  ref_->falharRota({.metodo = "GET",
                    .caminho = "/api/agentes/espelho/blob/" + shaRecusado,
                    .status = 403,
                    .corpo = "proibido",
                    .vezes = 0});

  // Refused files are logged and passed over, and do not fail the pass.
  auto p1 = passar();
  ASSERT_TRUE(p1) << p1.error().mensagem();
  // The three are shaBom, shaVazio and shaTrocado. Records 1 and 2 share a digest, so they cost
  // one download, stored with the first one's extension, and the repetition does not count as a
  // file already held.
  EXPECT_EQ(p1->BlobsNovos, 3);
  EXPECT_EQ(p1->BlobsJaTinha, 0);
  EXPECT_EQ(p1->BlobsApagados, 2);  // notas.txt and the leftover partial file
  EXPECT_EQ(lerArquivo(blobs / (shaBom + ".pdf")).value_or(""), bom);
  EXPECT_EQ(lerArquivo(blobs / (shaVazio + ".txt")).value_or(""), vazio);
  struct stat st {};
  ASSERT_EQ(::stat((blobs / (shaBom + ".pdf")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(blobs / shaFalta));
  EXPECT_TRUE(std::filesystem::is_directory(blobs / "subpasta"));
  EXPECT_FALSE(std::filesystem::exists(blobs / "notas.txt"));
  // Kept as the backend sent it, under the name it was asked for.
  EXPECT_EQ(lerArquivo(blobs / (shaTrocado + ".bin")).value_or(""), "outra coisa");
  EXPECT_FALSE(std::filesystem::exists(blobs / shaRecusado));
  // Log lines carry the first twelve digits of the digest, so a test that looks for them has to
  // cut it the same way.
  EXPECT_EQ(
      linhasDeLogCom(fmt::format("espelho: blob {} recusado (HTTP 404): ", shaFalta.substr(0, 12))),
      1);
  EXPECT_EQ(linhasDeLogCom(fmt::format("espelho: blob {} recusado (HTTP 403): proibido",
                                       shaRecusado.substr(0, 12))),
            1);
  EXPECT_EQ(linhasDeLogCom(fmt::format("espelho: blob {} guardado como recebido, mas o sha256 nao "
                                       "confere (11 bytes)",
                                       shaTrocado.substr(0, 12))),
            1);
  // Rows exist for files that were stored, not for refused ones. The size is that of the stored
  // bytes: record 6 gives none and its row says 11, the length of "outra coisa". A missing
  // mimetype is stored empty. The match is unordered because the files sort by digest, an order
  // the test does not know.
  EXPECT_THAT(
      linhas("SELECT sha256, arquivo, tamanho, mimetype FROM blob_arquivo ORDER BY arquivo"),
      ::testing::UnorderedElementsAre(
          fmt::format("{}|{}.pdf|{}|application/pdf", shaBom, shaBom, bom.size()),
          fmt::format("{}|{}.txt|{}|", shaVazio, shaVazio, vazio.size()),
          fmt::format("{}|{}.bin|11|", shaTrocado, shaTrocado)));

  // A non-empty file under the expected name is enough to be held. The one whose digest does not
  // match is therefore among the three and is not fetched again.
  auto p2 = passar();
  ASSERT_TRUE(p2) << p2.error().mensagem();
  EXPECT_EQ(p2->BlobsNovos, 0);
  EXPECT_EQ(p2->BlobsJaTinha, 3);
  EXPECT_EQ(p2->BlobsApagados, 0);
  // Refusals are read too: their bodies count as file-step bytes.
  EXPECT_GT(p2->BytesBlobs, 0);
  EXPECT_THAT(p2->String(), HasSubstr("blobs: 0 baixados, 3 ja tinha (dedup por sha256), 0 "
                                      "orfaos apagados\n"));
}

// A SIGKILL just before each file-changing call of the file step (the files' writes, flushes and
// renames, SQLite's writes of their rows, the orphan's removal, up to the read-me): the next pass
// leaves rows and files exactly as a pass that was never cut.
TEST_F(EspelhoTest, MortaEmCadaEscritaDosArquivosAProximaPassadaDeixaTudoComoSemCorte) {
  // A mimetype made from the id shows which record a row in blob_arquivo came from.
  auto arquivo = [](const std::string& id, const std::string& nome, const std::string& sha) {
    return json{{"id", id}, {"nome", nome}, {"mimetype", "application/x-" + id}, {"sha256", sha}};
  };
  const std::string mantido = escreverBlob("fica como estava");
  const std::string orfao = escreverBlob("ninguem mais aponta para este");
  escreverConsulta(
      "arquivos",
      consulta(1, std::nullopt, {arquivo("1", "a.pdf", mantido), arquivo("2", "b", orfao)}));
  // This pass builds the state that the kills start from: two files with their rows, one of which
  // becomes an orphan when the query is rewritten below.
  ASSERT_TRUE(passar());
  const std::string trocado = cripto::shaHex("o nome diz outra coisa");
  ASSERT_TRUE(gravarAtomico(fonte() / "blobs-por-nome" / trocado, "corpo que nao confere"));
  // The file step now has one file to keep, three to download, one of them with a digest that does
  // not match, and the orphan to remove.
  escreverConsulta("arquivos", consulta(1, std::nullopt,
                                        {arquivo("1", "a.pdf", mantido),
                                         arquivo("3", "c.TXT", escreverBlob("c")),
                                         arquivo("4", "d", escreverBlob(std::string(70000, 'd'))),
                                         arquivo("5", "e.odt", trocado)}));
  // Kept outside the mirror's root, so that each round can restore the same starting state after
  // the previous one changed it.
  const std::filesystem::path inicio = memoria_ / "inicio";
  std::filesystem::copy(raiz(), inicio, std::filesystem::copy_options::recursive);

  struct Ponto {
    std::string chamada;
    std::vector<std::string> depois;
  };
  std::vector<Ponto> pontos;
  std::vector<std::string> semCorte;
  // The sweep moves the kill one call later each round and ends when the program finishes
  // unharmed, which happens once n exceeds the number of calls. The limit of 200 stops a runaway
  // sweep; semCorte is then still empty and the check after the loop fails.
  for (int n = 1; n <= 200 && semCorte.empty(); ++n) {
    std::filesystem::remove_all(raiz());
    std::filesystem::copy(inicio, raiz(), std::filesystem::copy_options::recursive);
    // The pass runs in a process of its own because SIGKILL cannot be caught: inside the test it
    // would end the test itself. Joined errors bring the death message into the output.
    auto f = executar({.programa = ZELTO_BINARIOS "/tests/espelho/espelho_interrompido",
                       .argumentos = {raiz().string(), "escrita", std::to_string(n)},
                       .juntarErros = true});
    ASSERT_TRUE(f) << f.error().mensagem();
    if (f->status == 0) {
      // A run that survives kill point n has made n - 1 calls. With 30 calls, n = 31 is the first
      // to finish and prints 30.
      EXPECT_THAT(f->saida, HasSubstr(fmt::format("escritas: {}\n", n - 1)));
      // The surviving run was never cut, so what it leaves is the reference for the earlier
      // rounds.
      semCorte = conteudo();
      break;
    }
    // A death by signal is reported as 128 plus the signal's number, so SIGKILL gives 137.
    ASSERT_EQ(f->status, 128 + SIGKILL) << f->saida;
    const std::size_t em = f->saida.find("morte antes de ");
    ASSERT_NE(em, std::string::npos) << f->saida;
    // "morte antes de " is 15 characters long; what follows, up to the end of the line, describes
    // the call that was about to run.
    std::string chamada = f->saida.substr(em + 15, f->saida.find('\n', em) - em - 15);
    // The office's directory lies under the root, so the longer prefix has to go first. Removing
    // the root first would leave the office number in front of the names.
    for (const std::string& dir : {dirEscritorio().string() + "/", raiz().string() + "/"}) {
      for (std::size_t i; (i = chamada.find(dir)) != std::string::npos;)
        chamada.erase(i, dir.size());
    }
    auto p = passar();
    ASSERT_TRUE(p) << chamada << ": " << p.error().mensagem();
    // Stored rather than compared at once, because the reference is known only when the sweep
    // ends.
    pontos.push_back({chamada, conteudo()});
  }
  ASSERT_FALSE(semCorte.empty());
  // Guards against a sweep that passes because it hardly killed anything.
  EXPECT_GT(pontos.size(), 20u);
  // Four files and their rows; the orphan gone with its row.
  EXPECT_EQ(std::count_if(semCorte.begin(), semCorte.end(),
                          [](const std::string& l) { return l.starts_with("A|"); }),
            4);
  EXPECT_EQ(std::count_if(semCorte.begin(), semCorte.end(),
                          [](const std::string& l) { return l.starts_with("F "); }),
            4);
  for (std::size_t i = 0; i < pontos.size(); ++i) {
    EXPECT_EQ(pontos[i].depois, semCorte) << "SIGKILL antes de " << pontos[i].chamada;
    // A digest has 64 hex digits; the printed line keeps the first 8 and drops the other 56.
    const std::string curta =
        std::regex_replace(pontos[i].chamada, std::regex("([0-9a-f]{8})[0-9a-f]{56}"), "$1…");
    std::printf("%3zu %-60s %s\n", i + 1, curta.c_str(),
                pontos[i].depois == semCorte ? "igual" : "DIFERENTE");
  }
}

// A SIGKILL just before file-changing calls of the records step, from the first page's write to
// the read-me: pages stored, updated and deleted, a version thrown away, the queries' states and
// the meta pairs. Every kill is followed by a whole pass, which must leave rows, search rows,
// query states and meta pairs exactly as a pass that was never cut. The calls run to a couple of
// hundred (SQLite writes each page of a transaction on its own), so an even sample of them is
// killed, the first and last few included.
TEST_F(EspelhoTest, MortaEmCadaTransacaoDosRegistrosAProximaPassadaDeixaTudoComoSemCorte) {
  // The range is half open, and ids are padded to five digits, as in c00042, so that they sort as
  // text in numeric order.
  auto registros = [](int de, int ate, const std::string& sufixo) {
    json v = json::array();
    for (int i = de; i < ate; ++i) {
      v.push_back(cliente(fmt::format("c{:05}", i), fmt::format("Cliente {} {}", i, sufixo)));
    }
    return v;
  };
  escreverConsulta("clientes", consulta(1, std::nullopt, registros(0, 1100, "antigo")));
  escreverConsulta("prazos", consulta(1, std::nullopt, registros(0, 40, "prazo")));
  ASSERT_TRUE(passar());
  // Changed, new and vanished records over three pages; a version raised.
  json clientes = registros(100, 700, "antigo");
  for (auto& r : registros(700, 1000, "mudado")) clientes.push_back(r);
  for (auto& r : registros(1100, 1150, "novo")) clientes.push_back(r);
  escreverConsulta("clientes", consulta(1, std::nullopt, clientes));
  // Version 2 makes the pass throw away the 40 stored records before it pulls these 20, so kills
  // can also fall inside the discard.
  escreverConsulta("prazos", consulta(2, std::nullopt, registros(10, 30, "prazo novo")));
  const std::filesystem::path inicio = memoria_ / "inicio";
  std::filesystem::copy(raiz(), inicio, std::filesystem::copy_options::recursive);
  auto recomecar = [&] {
    std::filesystem::remove_all(raiz());
    std::filesystem::copy(inicio, raiz(), std::filesystem::copy_options::recursive);
  };
  auto interromper = [&](std::uint64_t n) {
    auto f = executar({.programa = ZELTO_BINARIOS "/tests/espelho/espelho_interrompido",
                       .argumentos = {raiz().string(), "registros", std::to_string(n)},
                       .juntarErros = true});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // lambda that returns one. A failed launch yields a default result.
    EXPECT_TRUE(f) << f.error().mensagem();
    return f ? *f : Execucao{};
  };

  recomecar();
  // With N = 0 the program counts its calls and is never killed. This one run gives both the size
  // of the range to sample and the reference content.
  const Execucao contagem = interromper(0);
  ASSERT_EQ(contagem.status, 0) << contagem.saida;
  const std::size_t em = contagem.saida.find("escritas: ");
  ASSERT_NE(em, std::string::npos) << contagem.saida;
  // The marker "escritas: " is 10 characters long, and the number starts right after it.
  const std::uint64_t total = std::stoull(contagem.saida.substr(em + 10));
  const std::vector<std::string> semCorte = conteudo();
  EXPECT_EQ(std::count_if(semCorte.begin(), semCorte.end(),
                          [](const std::string& l) { return l.starts_with("L|clientes|"); }),
            950);
  // With too few calls the sample would say little about kills between transactions.
  ASSERT_GT(total, 100u);

  // ZELTO_VARREDURA_COMPLETA=1 kills at every call, for a run by hand.
  const bool completa = std::getenv("ZELTO_VARREDURA_COMPLETA") != nullptr;
  // A set, so that points chosen by more than one of the rules below are killed once, in ascending
  // order.
  std::set<std::uint64_t> amostra;
  // Takes both ends: with 200 calls, n = 1 gives 1 and 200, and n = 3 gives 3 and 198.
  for (std::uint64_t n = 1; n <= 3; ++n) amostra.insert({n, total + 1 - n});
  constexpr std::uint64_t kPontos = 30;
  // Multiplying before dividing spreads the rounding over the range. With 200 calls, i = 1 gives 1
  // + 199 / 30 = 7 and i = 29 gives 1 + 5771 / 30 = 193; a step rounded first would stop at 175.
  for (std::uint64_t i = 0; i < kPontos; ++i) amostra.insert(1 + i * (total - 1) / kPontos);
  for (std::uint64_t n = 1; completa && n <= total; ++n) amostra.insert(n);
  std::printf("%llu chamadas que mudam arquivos; %zu mortas\n",
              static_cast<unsigned long long>(total), amostra.size());
  for (std::uint64_t n : amostra) {
    recomecar();
    const Execucao f = interromper(n);
    // No sampled point exceeds the counted total, so the child has to die. A normal exit would
    // mean that this run made fewer calls than the counting run.
    ASSERT_EQ(f.status, 128 + SIGKILL) << n << ": " << f.saida;
    const std::size_t m = f.saida.find("morte antes de ");
    ASSERT_NE(m, std::string::npos) << f.saida;
    std::string chamada = f.saida.substr(m + 15, f.saida.find('\n', m) - m - 15);
    for (const std::string& dir : {dirEscritorio().string() + "/", raiz().string() + "/"}) {
      for (std::size_t i; (i = chamada.find(dir)) != std::string::npos;)
        chamada.erase(i, dir.size());
    }
    auto p = passar();
    ASSERT_TRUE(p) << chamada << ": " << p.error().mensagem();
    // Compared at once, unlike in the file sweep, because the reference already exists.
    const bool igual = conteudo() == semCorte;
    EXPECT_TRUE(igual) << "SIGKILL antes da chamada " << n << ": " << chamada;
    std::printf("%5llu %-40s %s\n", static_cast<unsigned long long>(n), chamada.c_str(),
                igual ? "igual" : "DIFERENTE");
  }
}

// An unreadable size is not treated like a refused file: it ends the pass with an error. The
// last-pass mark stays unwritten, so the store does not claim a pass that never finished. The
// digest has a full 64 digits, which leaves the size as the faulty part.
TEST_F(EspelhoTest, TamanhoFracionarioFalhaAPassada) {
  escreverConsulta(
      "arquivos",
      consulta(1, std::nullopt, {{{"id", "1"}, {"sha256", std::string(64, 'a')}, {"size", 1.5}}}));
  auto p = passar();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().mensagem(), "size ilegivel num registro de arquivos");
  EXPECT_EQ(um("SELECT valor FROM espelho_meta WHERE chave = 'ultimaPassada'"), "<nenhuma>");
}

TEST_F(EspelhoTest, TextosDeFalha) {
  escreverConsulta("clientes", consulta(1, std::nullopt, {cliente("c1", "Ana Souza")}));
  ASSERT_TRUE(passar());
  // The clock and time stored by the good pass, compared again after the failures.
  const std::string antes = um("SELECT relogio, atualizado FROM espelho_consulta");
  // Longer than the messages allow, so it shows where they cut the body: at 200 characters for the
  // challenge, at 300 for the session and the manifest.
  const std::string longo(400, 'x');
  const std::string desafio = "/api/agentes/dispositivo/" + cfg().DeviceID + "/desafio";
  const std::string sessao = "/api/agentes/espelho/" + cfg().DeviceID + "/sessao";
  // The cases follow the order of a pass: challenge, session, manifest, a query's page, its keys.
  // Most routes fail once by status and once with a 200 whose body cannot be used, since the two
  // give different texts.
  struct Caso {
    std::string caminho;
    int status;
    std::string corpo;
    std::string erro;
  } casos[] = {
      {desafio, 500, longo, "desafio recusado (HTTP 500): " + longo.substr(0, 200)},
      {desafio, 200, "{}", "desafio ilegivel: {}"},
      {sessao, 403, longo, "sessao de espelho recusada (HTTP 403): " + longo.substr(0, 300)},
      {sessao, 200, R"({"result":{"data":{"escritorioid":1}}})",
       R"(sessao ilegivel: {"result":{"data":{"escritorioid":1}}})"},
      {"/api/agentes/espelho/manifesto", 503, "fora", "manifesto recusado (HTTP 503): fora"},
      {"/api/agentes/espelho/manifesto", 200, longo, "manifesto ilegivel: " + longo.substr(0, 300)},
      {"/api/agentes/espelho/consulta/clientes", 502, "gw", "consulta clientes: HTTP 502: gw"},
      {"/api/agentes/espelho/consulta/clientes", 200, "[1,2",
       "consulta clientes: pagina ilegivel: [1,2"},
      {"/api/agentes/espelho/chaves/clientes", 404, "nao",
       "consulta clientes: chaves HTTP 404: nao"},
      {"/api/agentes/espelho/chaves/clientes", 200, R"({"result":{"data":{}}})",
       "consulta clientes: chaves ausentes na resposta"},
  };
  for (const Caso& c : casos) {
    // Clears the previous case's fault. Left in place, an earlier step would keep failing and the
    // later ones would never be reached.
    ref_->limparFalhas();
    ref_->falharRota({.metodo = "", .caminho = c.caminho, .status = c.status, .corpo = c.corpo});
    auto p = passar();
    ASSERT_FALSE(p) << c.erro;
    EXPECT_EQ(p.error().mensagem(), c.erro);
  }
  ref_->limparFalhas();
  // A query that failed keeps its previous state, so its next pass starts from the old clock.
  EXPECT_EQ(um("SELECT relogio, atualizado FROM espelho_consulta"), antes);

  identidade::Config longe = cfg();
  // A port where nothing is expected to listen, so the first request fails before any HTTP status
  // exists. Only the prefix is checked, as the rest is the transport's own text.
  longe.BackendURL = "http://127.0.0.1:1";
  auto semBackend = espelho::sincronizarEspelho(clienteHttp(), longe, "", opcoes());
  ASSERT_FALSE(semBackend);
  EXPECT_THAT(semBackend.error().mensagem(), StartsWith("pedir desafio do espelho: "));

  // Without the device's private key the challenge cannot be signed; the error names the vault,
  // not the backend, which works again by now.
  std::filesystem::remove(tmp_ / "home" / ".zelto-agente" /
                          fmt::format("chave-{}.pem", cfg().DeviceID));
  auto semChave = passar();
  ASSERT_FALSE(semChave);
  EXPECT_THAT(semChave.error().mensagem(), StartsWith("ler chave do cofre: "));
}

// Runs against generated queries of 1203 records each. Pages hold 500, so a query takes three of
// them, 500 + 500 + 203, and the cursor has to be followed twice.
class EspelhoSinteticoTest : public EspelhoTest {
 protected:
  std::size_t sintetico() const override { return 1203; }

  // Reads the store with the system's own program, independently of the agent's code. Errors are
  // joined to the output, so a failed command cannot pass for an "ok" answer.
  Execucao sqlite3(const std::string& sql) {
    auto r = executar({.programa = "/usr/bin/sqlite3",
                       .argumentos = {(dirEscritorio() / "espelho.db").string(), sql},
                       .juntarErros = true});
    EXPECT_TRUE(r) << r.error().mensagem();
    return r ? *r : Execucao{};
  }
};

TEST_F(EspelhoSinteticoTest, IncrementalPorCursorEmVariasPaginas) {
  auto p1 = passar();
  ASSERT_TRUE(p1) << p1.error().mensagem();
  ASSERT_EQ(p1->Consultas.size(), 4u);
  for (const auto& c : p1->Consultas) {
    // The expected value borrows the name from the row itself, so this checks the numbers of the
    // four queries and not their order.
    EXPECT_EQ(c, (PlacarConsulta{c.Nome, 1203, 1203, 0, 0, 0}));
  }
  // The generated files have distinct digests, so none of the 1203 is saved by deduplication.
  EXPECT_EQ(p1->BlobsNovos, 1203);
  const std::string relogio = um("SELECT relogio FROM espelho_consulta WHERE nome = 'processos'");
  // Microseconds and a numeric offset are part of the clock, and they bring in the characters that
  // need escaping.
  EXPECT_THAT(relogio, ::testing::MatchesRegex(R"(....-..-..T..:..:..\.......\+00:00)"));

  // value_or(0) makes a failed request compare as zero and stop the test here, instead of
  // confusing the counts below.
  ASSERT_EQ(ref_->alterarEspelho("processos", 5).value_or(0), 5u);
  ASSERT_EQ(ref_->apagarEspelho("processos", 2).value_or(0), 2u);
  auto p2 = passar();
  ASSERT_TRUE(p2) << p2.error().mensagem();
  // Only what changed since the stored clock comes, which needs ":" and "+" escaped in "desde".
  EXPECT_EQ(p2->Consultas[0], (PlacarConsulta{"processos", 5, 0, 5, 0, 2}));
  EXPECT_EQ(p2->Consultas[1], (PlacarConsulta{"clientes", 0, 0, 0, 0, 0}));
  EXPECT_EQ(p2->BlobsNovos, 0);
  EXPECT_EQ(p2->BlobsJaTinha, 1203);
  // 1203 - 2 = 1201. The query's stored count, the records and the search rows have to shrink
  // together.
  EXPECT_EQ(um("SELECT linhas FROM espelho_consulta WHERE nome = 'processos'"), "1201");
  EXPECT_EQ(um("SELECT count(*) FROM busca WHERE consulta = 'processos'"), "1201");
  // The clock moved on, so the next pass will not ask for these five changes again.
  EXPECT_NE(um("SELECT relogio FROM espelho_consulta WHERE nome = 'processos'"), relogio);
}

TEST_F(EspelhoSinteticoTest, MortaNoMeioDeUmaPaginaRecomecaSemEstragos) {
  // Record 750 is the 250th of the second page, so the kill falls in the middle of that page's
  // transaction.
  auto filho = executar({.programa = ZELTO_BINARIOS "/tests/espelho/espelho_interrompido",
                         .argumentos = {raiz().string(), "750"},
                         .juntarErros = true});
  ASSERT_TRUE(filho) << filho.error().mensagem();
  ASSERT_EQ(filho->status, 128 + 9) << filho->saida;

  auto integridade = sqlite3("PRAGMA integrity_check");
  EXPECT_EQ(integridade.saida, "ok\n");
  // The first page committed, the second lost whole; the query's state never written.
  EXPECT_EQ(um("SELECT count(*) FROM linha"), "500");
  EXPECT_EQ(um("SELECT count(*) FROM busca"), "500");
  EXPECT_EQ(um("SELECT count(*) FROM espelho_consulta"), "0");

  auto depois = passar();
  ASSERT_TRUE(depois) << depois.error().mensagem();
  // The cut pass stored no state for the query, so there is no clock to send and the 1203 records
  // come again. The 500 already committed match and count as unchanged; the other 703 are
  // inserted.
  EXPECT_EQ(depois->Consultas[0], (PlacarConsulta{"processos", 1203, 703, 0, 500, 0}));
  EXPECT_EQ(sqlite3("PRAGMA integrity_check").saida, "ok\n");
  const auto retomada = conteudo();

  // The same service is mirrored again from nothing. Equal content shows that the resumed store
  // carries no trace of the interruption.
  std::filesystem::remove_all(raiz());
  ASSERT_TRUE(passar());
  EXPECT_EQ(conteudo(), retomada);

  // Anyone with the sqlite3 program can search the mirror.
  auto busca = sqlite3(
      "SELECT consulta, chave FROM busca WHERE busca MATCH 'despejo AND Campinas' ORDER BY 2 "
      "LIMIT 1");
  EXPECT_TRUE(busca.ok()) << busca.saida;
  // The last alternative is empty, so a search without matches is accepted too. What this pins is
  // that the query runs and that any hit is a client.
  EXPECT_THAT(busca.saida, ::testing::MatchesRegex("clientes\\|[0-9]+\n|"));
  auto honorarios = sqlite3("SELECT count(*) FROM busca WHERE busca MATCH 'honorarios'");
  EXPECT_NE(honorarios.saida, "0\n");
}

TEST_F(EspelhoTest, ExecutavelImprimeSoOPlacar) {
  escreverConsulta("clientes", consulta(1, std::nullopt, {cliente("c1", "Ana Souza")}));
  // The executable takes its root from the environment it inherits, which points it at the
  // directory this test inspects.
  amb_.definir("ZELTO_ESPELHO_DIR", raiz().string());
  // Errors are not joined here, so the output compared is standard output alone. The expression
  // must match it whole, and a stray line would fail the test.
  auto r = executar({.programa = ZELTO_BINARIOS "/zelto-vidudo", .argumentos = {"-espelho-agora"}});
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->status, 0);
  EXPECT_THAT(r->saida,
              ::testing::MatchesRegex(
                  "ESPELHO — placar da passada \\([0-9]+\\.[0-9]s\\)\n"
                  "consulta         recebidas inseridas atualizadas inalteradas  apagadas\n"
                  "clientes                 1         1           0           0         0\n"
                  "blobs: 0 baixados, 0 ja tinha \\(dedup por sha256\\), 0 orfaos apagados\n"
                  "bytes trafegados: [0-9]+ em linhas \\+ 0 em blobs = [0-9]+ total\n"));
  EXPECT_EQ(um("SELECT chave FROM linha"), "c1");
  // The viewer built beside the agent goes beside the read-me.
  EXPECT_EQ(lerArquivo(raiz() / "abrir-espelho").value_or("a"),
            lerArquivo(ZELTO_BINARIOS "/abrir-espelho").value_or("b"));

  ref_->falharRota({.metodo = "GET",
                    .caminho = "/api/agentes/espelho/manifesto",
                    .status = 500,
                    .corpo = "quebrado"});
  // Errors are joined this time, so the failure text is found whichever stream it is written to.
  // The exit status of 1 is what tells a calling script that the pass failed.
  auto f = executar({.programa = ZELTO_BINARIOS "/zelto-vidudo",
                     .argumentos = {"-espelho-agora", "-espelho-consulta", "clientes"},
                     .juntarErros = true});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 1);
  EXPECT_THAT(f->saida, HasSubstr("ESPELHO: manifesto recusado (HTTP 500): quebrado\n"));
}

}  // namespace
}  // namespace zelto::teste
