// The file step: every file that a record of "arquivos" names is fetched once and stored under its
// digest as received; files that no record names any more are removed.

#include <string>
#include <unordered_set>

#include "identidade/backend.h"
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "espelho/interno.h"

namespace zelto::espelho {

std::string extensaoDe(std::string_view nome) {
  const std::size_t barra = nome.rfind('/');
  const std::string_view base = barra == std::string_view::npos ? nome : nome.substr(barra + 1);
  const std::size_t ponto = base.rfind('.');
  if (ponto == std::string_view::npos) return {};
  std::string ext(base.substr(ponto));
  if (ext.size() > 10) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

namespace {

struct Alvo {
  std::string sha;
  std::string mime;
  std::string nome;
};

// The size member: a whole number, or a text of digits.
bool tamanhoLegivel(const Comando& c, int coluna) {
  if (c.nulo(coluna) || c.inteiro(coluna)) return true;
  if (c.real(coluna)) return false;
  std::string_view t = c.texto(coluna);
  if (t.empty()) return false;
  std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// An open transaction committed every kTamanhoPagina rows and when it goes; its failures are
// ignored like those of the rows themselves.
class LoteDeRegistros {
 public:
  explicit LoteDeRegistros(Loja& loja) : loja_(loja) { abrir(); }
  ~LoteDeRegistros() { fechar(); }
  void contar() {
    if (++n_ < kTamanhoPagina) return;
    fechar();
    abrir();
  }
  void fechar() {
    if (!aberto_) return;
    aberto_ = false;
    auto c = loja_.comando(kConfirmar);
    if (c && (*c)->rodar()) return;
    if (auto d = loja_.comando(kDesfazer)) (void)(*d)->rodar();
  }

 private:
  void abrir() {
    n_ = 0;
    auto c = loja_.comando(kComecar);
    aberto_ = c && (*c)->rodar();
  }
  Loja& loja_;
  std::size_t n_ = 0;
  bool aberto_ = false;
};

// Whether blob_arquivo already says that `arquivo`, of `tamanho` bytes, holds the digest.
bool registrado(Loja& loja, const std::string& sha, const std::string& arquivo,
                std::int64_t tamanho) {
  auto c = loja.comando(kBlobRegistrado);
  if (!c) return true;  // nothing to compare with: leave the row as it is
  (*c)->ligar(1, sha);
  auto p = (*c)->passo();
  const bool igual = p && *p && (*c)->texto(0) == arquivo && (*c)->numero(1) == tamanho;
  (*c)->reiniciar();
  return igual;
}

// Errors are ignored, as for every write of blob_arquivo.
void registrar(Loja& loja, const Alvo& a, const std::string& arquivo, std::int64_t tamanho,
               InstanteCivil baixado) {
  auto b = loja.comando(kGravarBlob);
  if (!b) return;
  (void)(*b)
      ->ligar(1, a.sha)
      .ligar(2, arquivo)
      .ligar(3, tamanho)
      .ligar(4, a.mime)
      .ligar(5, rfc3339Utc(baixado))
      .rodar();
}

}  // namespace

void removerParciais(const std::filesystem::path& dirBlobs) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dirBlobs, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (temporarioDeGravacao(it->path().filename().string())) {
      ::unlink(it->path().c_str());
    }
  }
}

ResultadoBlobs sincronizarBlobs(Contexto& x) {
  ResultadoBlobs saida;
  ContagemBlobs& n = saida.contagem;
  auto terminar = [&](Erro e) {
    saida.erro = std::move(e);
    saida.contagem.apagados = 0;
    return saida;
  };

  std::vector<Alvo> alvos;
  {
    auto q = x.loja.comando(kArquivosATer);
    if (!q) return terminar(q.error());
    for (;;) {
      auto p = (*q)->passo();
      if (!p) return terminar(p.error());
      if (!*p) break;
      if (!tamanhoLegivel(**q, 3)) {
        (*q)->reiniciar();
        return terminar(Erro("size ilegivel num registro de arquivos", Tipo::Invalido));
      }
      Alvo a{std::string((*q)->texto(0)), std::string((*q)->texto(1)), std::string((*q)->texto(2))};
      // The digest names a file inside blobs/: it must be one plain name.
      if (a.sha.empty() || !nomeSimples(a.sha)) continue;
      alvos.push_back(std::move(a));
    }
    (*q)->reiniciar();
  }

  const std::filesystem::path dir = x.loja.dir() / "blobs";
  std::unordered_set<std::string> tratados;
  // The download rows are committed a batch at a time: one commit per file would cost a sync of
  // the journal per file, and still leave the moment between rename and commit. A file whose row
  // a crash took gets it back below, when the next pass finds the file present.
  LoteDeRegistros lote(x.loja);
  for (const Alvo& a : alvos) {
    if (!tratados.insert(a.sha).second) continue;
    const std::string arquivo = a.sha + extensaoDe(a.nome);
    struct stat st {};
    if (::stat((dir / arquivo).c_str(), &st) == 0 && st.st_size > 0) {
      if (!registrado(x.loja, a.sha, arquivo, st.st_size)) {
        // Only ever renamed into place whole, so the file is the body it was downloaded as, at
        // the time it was written.
        const auto baixado = modificadoEm(dir / arquivo);
        registrar(x.loja, a, arquivo, st.st_size, baixado ? *baixado : x.relogio.agoraCivil());
        lote.contar();
      }
      ++n.jaTinha;
      if (x.progresso != nullptr) x.progresso->arquivos(1);
      continue;
    }
    auto r = x.sessao.get("/api/agentes/espelho/blob/" + identidade::escaparSegmento(a.sha));
    if (!r) return terminar(r.error());
    if (r->status != 200) {
      logf("espelho: blob {} recusado (HTTP {}): {}", cortar(a.sha, 12), r->status,
           cortar(r->corpo, 200));
      continue;
    }
    // The mirror keeps what the office's backend holds under that name, even when it does not
    // hash to it; whoever reads the mirror is told once, here.
    if (cripto::shaHex(r->corpo) != minusculas(a.sha)) {
      logf("espelho: blob {} guardado como recebido, mas o sha256 nao confere ({} bytes)",
           cortar(a.sha, 12), r->corpo.size());
    }
    // Flushed before the rename: a file under a digest's name is always whole.
    if (auto g = gravarAtomico(dir / arquivo, r->corpo); !g) return terminar(g.error());
    registrar(x.loja, a, arquivo, static_cast<std::int64_t>(r->corpo.size()),
              x.relogio.agoraCivil());
    lote.contar();
    ++n.novos;
    if (x.progresso != nullptr) x.progresso->arquivos(1);
  }

  lote.fechar();

  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return saida;
  std::vector<std::string> nomes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (it->is_directory(ec2)) continue;
    nomes.push_back(it->path().filename().string());
  }
  for (const std::string& nome : nomes) {
    const std::size_t ponto = nome.find('.');
    const std::string chave =
        (ponto == std::string::npos || ponto == 0) ? nome : nome.substr(0, ponto);
    if (tratados.contains(chave)) continue;
    // The row goes first: a crash in between leaves a file without a row, which the next pass
    // removes as an orphan, never a row for a file that is gone.
    if (auto e = x.loja.comando(kEsquecerBlob)) (void)(*e)->ligar(1, chave).rodar();
    if (::unlink((dir / nome).c_str()) != 0) continue;
    ++n.apagados;
  }
  return saida;
}

}  // namespace zelto::espelho
