// The file step: every file that a record of "arquivos" names is fetched once and stored under its
// digest as received; files that no record names any more are removed.

#include <algorithm>
#include <deque>
#include <future>
#include <string>

#include "identidade/backend.h"
#include <fcntl.h>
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

namespace {

// The digest a stored file is named after: its name up to the extension.
std::string_view digestDoArquivo(std::string_view nome) {
  const std::size_t ponto = nome.find('.');
  return ponto == std::string_view::npos || ponto == 0 ? nome : nome.substr(0, ponto);
}

// A file downloaded into its temporary beside its final name, not yet flushed nor renamed.
struct Baixado {
  Alvo alvo;
  std::string arquivo;
  std::string temporario;
  std::int64_t tamanho = 0;
};

// What a download gave: a file to make durable, a refusal to log, or the error that ends the
// step.
struct Download {
  Alvo alvo;
  std::string arquivo;
  std::optional<Baixado> baixado;
  long status = 0;
  std::string trechoRecusa;  // the first 200 bytes of a refusal's body
  bool digestConfere = true;
  std::int64_t tamanho = 0;
  std::optional<Erro> erro;
};

// Runs on a download worker: the GET, and for a 200 the body written beside its final name.
Download baixar(SessaoEspelho& sessao, const std::filesystem::path& dir, Alvo a,
                std::string arquivo) {
  Download d{std::move(a), std::move(arquivo)};
  auto r = sessao.get("/api/agentes/espelho/blob/" + identidade::escaparSegmento(d.alvo.sha));
  if (!r) {
    d.erro = r.error();
    return d;
  }
  d.status = r->status;
  if (r->status != 200) {
    d.trechoRecusa = cortar(r->corpo, 200);
    return d;
  }
  d.tamanho = static_cast<std::int64_t>(r->corpo.size());
  d.digestConfere = cripto::shaHex(r->corpo) == minusculas(d.alvo.sha);
  // Not flushed here: the batch is, before its renames.
  auto t =
      gravarAoLado(dir / d.arquivo, r->corpo,
                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, false);
  if (!t) {
    d.erro = t.error();
    return d;
  }
  d.baixado = Baixado{d.alvo, d.arquivo, std::move(*t), d.tamanho};
  return d;
}

}  // namespace

ResultadoBlobs sincronizarBlobs(Contexto& x) {
  ResultadoBlobs saida;
  ContagemBlobs& n = saida.contagem;
  auto terminar = [&](Erro e) {
    saida.erro = std::move(e);
    saida.contagem.apagados = 0;
    return saida;
  };
  auto rodar = [&x](Sql s) -> Resultado<> {
    auto c = x.loja.comando(s);
    if (!c) return falha(c.error());
    return (*c)->rodar();
  };

  // The files to have, first occurrence of each digest, into a connection-local table in the
  // query's order: read whole before any download, as an unreadable row fails the step before
  // it starts, yet held on disk past SQLite's cache rather than in memory.
  for (Sql s : {kCriarAlvos, kLimparAlvos}) {
    if (auto r = rodar(s); !r) return terminar(r.error());
  }
  {
    auto q = x.loja.comando(kArquivosATer);
    if (!q) return terminar(q.error());
    auto por = x.loja.comando(kPorAlvo);
    if (!por) return terminar(por.error());
    if (auto r = rodar(kComecar); !r) return terminar(r.error());
    auto lidos = [&]() -> Resultado<> {
      for (;;) {
        auto p = (*q)->passo();
        if (!p) return falha(p.error());
        if (!*p) break;
        if (!tamanhoLegivel(**q, 3)) {
          (*q)->reiniciar();
          return falha("size ilegivel num registro de arquivos", Tipo::Invalido);
        }
        std::string_view sha = (*q)->texto(0);
        // The digest names a file inside blobs/: it must be one plain name.
        if (sha.empty() || !nomeSimples(sha)) continue;
        if (auto r =
                (*por)->ligar(1, sha).ligar(2, (*q)->texto(1)).ligar(3, (*q)->texto(2)).rodar();
            !r) {
          (*q)->reiniciar();
          return r;
        }
      }
      (*q)->reiniciar();
      return {};
    }();
    if (!lidos) {
      (void)rodar(kDesfazer);
      return terminar(lidos.error());
    }
    if (auto r = rodar(kConfirmar); !r) return terminar(r.error());
  }

  const std::filesystem::path dir = x.loja.dir() / "blobs";
  // The download rows are committed a batch at a time: one commit per file would cost a sync of
  // the journal per file, and still leave the moment between rename and commit. A file whose row
  // a crash took gets it back below, when the next pass finds the file present.
  LoteDeRegistros lote(x.loja);

  // A few downloads in flight over the client's kept connections; their results are taken in
  // the list's order, so refusals are logged and files counted as a single worker would.
  PoolTarefas trabalhadores(std::max<std::size_t>(1, x.o.downloadsSimultaneos),
                            std::max<std::size_t>(1, x.o.downloadsSimultaneos));
  std::deque<std::future<Download>> emVoo;
  // Downloaded files are flushed a batch at a time and only then renamed into place, so a file
  // under a digest's name is always whole, even after a power cut.
  std::vector<Baixado> aFirmar;
  std::optional<Erro> erro;

  auto firmar = [&]() {
    if (aFirmar.empty()) return;
    // One flush of the file system for the whole batch: a sync per file costs a journal commit
    // each, which is most of a small file's time on a disk.
    const int fdDir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool firme = fdDir >= 0 && ::syncfs(fdDir) == 0;
    if (!firme && !erro) erro = erroDoSistema(fmt::format("sync {}", dir.string()), errno);
    bool renomeou = false;
    for (const Baixado& b : aFirmar) {
      if (!firme) {
        ::unlink(b.temporario.c_str());
        continue;
      }
      if (::rename(b.temporario.c_str(), (dir / b.arquivo).c_str()) != 0) {
        if (!erro)
          erro = erroDoSistema(fmt::format("rename {}", (dir / b.arquivo).string()), errno);
        ::unlink(b.temporario.c_str());
        continue;
      }
      renomeou = true;
      registrar(x.loja, b.alvo, b.arquivo, b.tamanho, x.relogio.agoraCivil());
      lote.contar();
      ++n.novos;
      if (x.progresso != nullptr) x.progresso->arquivos(1);
    }
    // The renames themselves made durable.
    if (renomeou) ::fsync(fdDir);
    if (fdDir >= 0) ::close(fdDir);
    aFirmar.clear();
  };
  auto receber = [&]() {
    Download d = emVoo.front().get();
    emVoo.pop_front();
    if (d.erro) {
      if (!erro) erro = std::move(d.erro);
      return;
    }
    if (d.status != 200) {
      logf("espelho: blob {} recusado (HTTP {}): {}", cortar(d.alvo.sha, 12), d.status,
           d.trechoRecusa);
      return;
    }
    // The mirror keeps what the office's backend holds under that name, even when it does not
    // hash to it; whoever reads the mirror is told once, here.
    if (!d.digestConfere) {
      logf("espelho: blob {} guardado como recebido, mas o sha256 nao confere ({} bytes)",
           cortar(d.alvo.sha, 12), d.tamanho);
    }
    aFirmar.push_back(std::move(*d.baixado));
    if (aFirmar.size() >= std::max<std::size_t>(1, x.o.arquivosPorSync)) firmar();
  };

  auto ler = x.loja.comando(kLerAlvos);
  if (!ler) return terminar(ler.error());
  std::vector<Alvo> trecho;
  std::int64_t ultima = 0;
  while (!erro) {
    trecho.clear();
    (*ler)->ligar(1, ultima).ligar(2, static_cast<std::int64_t>(kTamanhoPagina));
    for (;;) {
      auto p = (*ler)->passo();
      if (!p) {
        erro = p.error();
        break;
      }
      if (!*p) break;
      ultima = (*ler)->numero(0);
      trecho.push_back(Alvo{std::string((*ler)->texto(1)), std::string((*ler)->texto(2)),
                            std::string((*ler)->texto(3))});
    }
    (*ler)->reiniciar();
    if (trecho.empty()) break;
    for (Alvo& a : trecho) {
      if (erro) break;
      std::string arquivo = a.sha + extensaoDe(a.nome);
      struct stat st {};
      if (::stat((dir / arquivo).c_str(), &st) == 0 && st.st_size > 0) {
        if (!registrado(x.loja, a.sha, arquivo, st.st_size)) {
          // Only ever renamed into place whole, so the file is the body it was downloaded as,
          // at the time it was written.
          const auto baixado = modificadoEm(dir / arquivo);
          registrar(x.loja, a, arquivo, st.st_size, baixado ? *baixado : x.relogio.agoraCivil());
          lote.contar();
        }
        ++n.jaTinha;
        if (x.progresso != nullptr) x.progresso->arquivos(1);
        continue;
      }
      if (emVoo.size() >= std::max<std::size_t>(1, x.o.downloadsSimultaneos)) receber();
      if (erro) break;
      auto tarefa = std::make_shared<std::packaged_task<Download()>>(
          [&x, &dir, a = std::move(a), arquivo = std::move(arquivo)]() mutable {
            return baixar(x.sessao, dir, std::move(a), std::move(arquivo));
          });
      emVoo.push_back(tarefa->get_future());
      // The queue has room: no more tasks are given than the workers can hold.
      if (!trabalhadores.tentar([tarefa] { (*tarefa)(); })) (*tarefa)();
    }
  }
  // What is in flight finishes and is kept, whatever ended the loop.
  while (!emVoo.empty()) receber();
  firmar();
  lote.fechar();
  if (erro) return terminar(std::move(*erro));

  auto ehAlvo = x.loja.comando(kEhAlvo);
  if (!ehAlvo) return terminar(ehAlvo.error());
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return saida;
  // Only the orphans are listed, usually few, and removed once the listing is done.
  std::vector<std::string> orfaos;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (it->is_directory(ec2)) continue;
    std::string nome = it->path().filename().string();
    (*ehAlvo)->ligar(1, digestDoArquivo(nome));
    auto p = (*ehAlvo)->passo();
    (*ehAlvo)->reiniciar();
    // A lookup that fails says nothing about the file: it is kept, and the step fails.
    if (!p) return terminar(p.error());
    if (!*p) orfaos.push_back(std::move(nome));
  }
  for (const std::string& nome : orfaos) {
    const std::string chave(digestDoArquivo(nome));
    // The row goes first: a crash in between leaves a file without a row, which the next pass
    // removes as an orphan, never a row for a file that is gone.
    if (auto e = x.loja.comando(kEsquecerBlob)) (void)(*e)->ligar(1, chave).rodar();
    if (::unlink((dir / nome).c_str()) != 0) continue;
    ++n.apagados;
  }
  (void)rodar(kLimparAlvos);
  return saida;
}

}  // namespace zelto::espelho
