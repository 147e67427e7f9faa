// The file step: every file that a record of "arquivos" names is fetched once, checked against
// its digest and stored under it; files that no record names any more are removed.

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_set>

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

// Written under a temporary name beside the target and renamed over it, so a cut connection or a
// crash never leaves a partial file under a digest's name. The temporary name begins with "." so
// a leftover one is an orphan for the next pass.
Resultado<> gravarBlob(const std::filesystem::path& dir, const std::string& nome,
                       std::string_view bytes) {
  std::string modelo = (dir / ".parcial-XXXXXX").string();
  const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
  if (fd < 0) return falha(erroDoSistema(fmt::format("open {}", modelo), errno));
  auto desistir = [&](std::string palavras, int numero) {
    ::close(fd);
    ::unlink(modelo.c_str());
    return falha(erroDoSistema(std::move(palavras), numero));
  };
  if (::fchmod(fd, 0600) != 0) return desistir(fmt::format("chmod {}", modelo), errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return desistir(fmt::format("write {}", (dir / nome).string()), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(modelo.c_str());
    return falha(erroDoSistema(fmt::format("close {}", (dir / nome).string()), e));
  }
  const std::string destino = (dir / nome).string();
  if (::rename(modelo.c_str(), destino.c_str()) != 0) {
    const int e = errno;
    ::unlink(modelo.c_str());
    return falha(erroDoSistema(fmt::format("rename {}", destino), e));
  }
  return {};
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

}  // namespace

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
  // the journal per file. A row lost to a crash only means the file is listed at the next pass.
  LoteDeRegistros lote(x.loja);
  for (const Alvo& a : alvos) {
    if (!tratados.insert(a.sha).second) continue;
    const std::string arquivo = a.sha + extensaoDe(a.nome);
    struct stat st {};
    if (::stat((dir / arquivo).c_str(), &st) == 0 && st.st_size > 0) {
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
    // A body that does not hash to its name would pass for the office's file: refused like a
    // blob the backend refused.
    if (cripto::shaHex(r->corpo) != minusculas(a.sha)) {
      logf("espelho: blob {} recusado (sha256 nao confere): {} bytes recebidos", cortar(a.sha, 12),
           r->corpo.size());
      continue;
    }
    if (auto g = gravarBlob(dir, arquivo, r->corpo); !g) return terminar(g.error());
    if (auto b = x.loja.comando(kGravarBlob)) {
      (void)(*b)
          ->ligar(1, a.sha)
          .ligar(2, arquivo)
          .ligar(3, static_cast<std::int64_t>(r->corpo.size()))
          .ligar(4, a.mime)
          .ligar(5, rfc3339Utc(x.relogio.agoraCivil()))
          .rodar();
    }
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
    if (::unlink((dir / nome).c_str()) != 0) continue;
    if (auto e = x.loja.comando(kEsquecerBlob)) (void)(*e)->ligar(1, chave).rodar();
    ++n.apagados;
  }
  return saida;
}

}  // namespace zelto::espelho
