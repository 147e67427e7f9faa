// One query of the manifest: its pages pulled and written, its vanished records deleted, and its
// state recorded only once the pull and the reconciliation ran to their end.

#include <future>

#include "identidade/backend.h"
#include <fmt/format.h>

#include "base/formato.h"
#include "espelho/interno.h"

namespace zelto::espelho {

std::string urlEscapar(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case ' ':
        r += "%20";
        break;
      case ':':
        r += "%3A";
        break;
      case '+':
        r += "%2B";
        break;
      default:
        r += c;
    }
  }
  return r;
}

namespace {

// Runs `f` inside one transaction: committed when it succeeds, rolled back when it fails.
template <class F>
Resultado<> emTransacao(Loja& loja, F&& f) {
  auto comecar = loja.comando(kComecar);
  if (!comecar) return falha(comecar.error());
  if (auto r = (*comecar)->rodar(); !r) return r;
  if (auto r = f(); !r) {
    if (auto d = loja.comando(kDesfazer)) (void)(*d)->rodar();
    return r;
  }
  auto confirmar = loja.comando(kConfirmar);
  if (!confirmar) return falha(confirmar.error());
  if (auto r = (*confirmar)->rodar(); !r) {
    if (auto d = loja.comando(kDesfazer)) (void)(*d)->rodar();
    return r;
  }
  return {};
}

// One page of a query: fetched, checked, decoded, and every record given its search text.
Resultado<Pagina> buscarPagina(SessaoEspelho& sessao, const std::string& rota) {
  auto r = sessao.get(rota);
  if (!r) return falha(r.error());
  if (r->status != 200) {
    return falha(
        fmt::format("HTTP {}: {}", r->status, cortar(r->corpo, identidade::kCorteResposta)),
        Tipo::Recusado);
  }
  auto pagina = decodificarPagina(r->corpo);
  if (!pagina) {
    return falha(fmt::format("pagina ilegivel: {}", cortar(r->corpo, identidade::kCorteResposta)),
                 Tipo::Invalido);
  }
  for (LinhaManifesto& l : pagina->linhas) l.busca = textoDeBusca(l.linha);
  return pagina;
}

}  // namespace

Resultado<> gravarPagina(Contexto& x, const std::vector<LinhaManifesto>& linhas, PlacarConsulta& p,
                         bool vazia) {
  if (linhas.empty()) return {};
  Comando* hash = nullptr;
  Comando* gravar = nullptr;
  Comando* inserir = nullptr;
  Comando* tirar = nullptr;
  Comando* por = nullptr;
  for (auto [qual, alvo] : {std::pair{kHashGuardado, &hash}, std::pair{kGravarLinha, &gravar},
                            std::pair{kInserirLinha, &inserir}, std::pair{kTirarBusca, &tirar},
                            std::pair{kPorBusca, &por}}) {
    auto c = x.loja.comando(qual);
    if (!c) return falha(c.error());
    *alvo = *c;
  }
  const std::string& consulta = p.Nome;
  Banco& banco = x.loja.banco();
  // The page's strings outlive every statement below (each is reset before the next record), so
  // they are bound without a copy.
  auto r = emTransacao(x.loja, [&]() -> Resultado<> {
    for (const LinhaManifesto& l : linhas) {
      ++p.Recebidas;
      std::string calculada;  // the search text, when it was not worked out ahead
      auto texto = [&]() -> std::string_view {
        if (l.busca) return *l.busca;
        calculada = textoDeBusca(l.linha);
        return calculada;
      };
      // The record's row, through the plain insertion or the upsert, and its search row.
      auto gravarLinha = [&](Comando* c) {
        return c->ligarSemCopia(1, consulta)
            .ligarSemCopia(2, l.chave)
            .ligarSemCopia(3, l.hash)
            .ligarSemCopia(4, l.linha)
            .rodar();
      };
      auto porNaBusca = [&](std::int64_t rowid) {
        return por->ligar(1, rowid)
            .ligarSemCopia(2, consulta)
            .ligarSemCopia(3, l.chave)
            .ligarSemCopia(4, texto())
            .rodar();
      };
      if (vazia) {
        // Into a query that held nothing, a key is new unless this pass sent it already: the
        // plain insertion is tried first, and only a key it finds taken takes the path below.
        // Its rowid is past every record's, so no search row stands there (the pass cleared any).
        if (auto g = gravarLinha(inserir); !g) return g;
        if (banco.mudancas() == 1) {
          if (auto b = porNaBusca(banco.ultimoRowid()); !b) return b;
          ++p.Inseridas;
          if (x.o.aoGravarParaTeste) x.o.aoGravarParaTeste(static_cast<std::uint64_t>(p.Recebidas));
          continue;
        }
      }
      hash->ligarSemCopia(1, consulta).ligarSemCopia(2, l.chave);
      auto achou = hash->passo();
      if (!achou) {
        hash->reiniciar();
        return falha(achou.error());
      }
      std::int64_t rowid = 0;
      const bool existia = *achou;
      if (existia) {
        rowid = hash->numero(0);
        const bool igual = hash->texto(1) == l.hash;
        hash->reiniciar();
        if (igual) {
          ++p.Inalteradas;
          continue;
        }
      } else {
        hash->reiniciar();
      }
      if (auto g = gravarLinha(gravar); !g) return g;
      if (!existia) rowid = banco.ultimoRowid();
      if (auto t = tirar->ligar(1, rowid).rodar(); !t) return t;
      if (auto b = porNaBusca(rowid); !b) return b;
      ++(existia ? p.Atualizadas : p.Inseridas);
      if (x.o.aoGravarParaTeste) x.o.aoGravarParaTeste(static_cast<std::uint64_t>(p.Recebidas));
    }
    return {};
  });
  if (x.progresso != nullptr) x.progresso->registros(linhas.size());
  return r;
}

Resultado<std::int64_t> reconciliar(Contexto& x, const std::string& nome) {
  auto r = x.sessao.get("/api/agentes/espelho/chaves/" + identidade::escaparSegmento(nome));
  if (!r) return falha(r.error());
  if (r->status != 200) {
    return falha(
        fmt::format("chaves HTTP {}: {}", r->status, cortar(r->corpo, identidade::kCorteResposta)),
        Tipo::Recusado);
  }
  // The server's keys go into a connection-local table, which spills to a temporary file past
  // SQLite's cache: an office of any size costs the same memory here.
  for (Sql s : {kCriarChavesServidor, kLimparChavesServidor}) {
    auto c = x.loja.comando(s);
    if (!c) return falha(c.error());
    if (auto e = (*c)->rodar(); !e) return falha(e.error());
  }
  Comando* por = nullptr;
  Comando* sumidas = nullptr;
  Comando* apagar = nullptr;
  Comando* tirar = nullptr;
  for (auto [qual, alvo] : {std::pair{kPorChaveServidor, &por}, std::pair{kSumidas, &sumidas},
                            std::pair{kApagarLinha, &apagar}, std::pair{kTirarBusca, &tirar}}) {
    auto c = x.loja.comando(qual);
    if (!c) return falha(c.error());
    *alvo = *c;
  }
  auto lidas = emTransacao(x.loja, [&]() -> Resultado<> {
    return decodificarChaves(r->corpo, [&](std::string_view chave) -> Resultado<> {
      return por->ligar(1, chave).rodar();
    });
  });
  if (!lidas) return falha(lidas.error());
  std::string().swap(r->corpo);

  // A record and its search row go together, a page of them per transaction: a crash between the
  // two deletions would leave a search hit for a record that is gone. Each round reads the first
  // vanished keys that are left, in the order the local keys are read.
  std::int64_t total = 0;
  std::vector<std::pair<std::int64_t, std::string>> lote;
  for (;;) {
    lote.clear();
    sumidas->ligar(1, nome).ligar(2, static_cast<std::int64_t>(kTamanhoPagina));
    for (;;) {
      auto p = sumidas->passo();
      if (!p) return falha(p.error());
      if (!*p) break;
      lote.emplace_back(sumidas->numero(0), sumidas->texto(1));
    }
    sumidas->reiniciar();
    if (lote.empty()) break;
    auto t = emTransacao(x.loja, [&]() -> Resultado<> {
      for (const auto& [rowid, chave] : lote) {
        if (auto a = apagar->ligar(1, nome).ligar(2, chave).rodar(); !a) return a;
        if (auto b = tirar->ligar(1, rowid).rodar(); !b) return b;
      }
      return {};
    });
    if (!t) return falha(t.error());
    total += static_cast<std::int64_t>(lote.size());
  }
  if (auto c = x.loja.comando(kLimparChavesServidor)) (void)(*c)->rodar();
  return total;
}

Resultado<PlacarConsulta> sincronizarConsulta(Contexto& x, const ConsultaManifesto& c) {
  PlacarConsulta placar;
  placar.Nome = c.nome;

  std::int64_t versaoGuardada = 0;
  std::string relogioGuardado;
  if (auto v = x.loja.comando(kVersaoERelogio)) {
    (*v)->ligar(1, c.nome);
    if (auto p = (*v)->passo(); p && *p) {
      versaoGuardada = (*v)->numero(0);
      relogioGuardado.assign((*v)->texto(1));
    }
    (*v)->reiniciar();
  }
  if (versaoGuardada != 0 && versaoGuardada != c.versao) {
    for (Sql s : {kDescartarLinhas, kDescartarBusca}) {
      if (auto d = x.loja.comando(s)) (void)(*d)->ligar(1, c.nome).rodar();
    }
    relogioGuardado.clear();
  }
  // A query that holds no record yet (a first pass, a version just thrown away) has only new
  // records coming, so they skip the lookup of a stored version. Search rows past the last
  // record's rowid belong to no record (a discard cut between its two deletions leaves them) and
  // would stand where the new records' rowids go: they are dropped first.
  bool vazia = false;
  if (auto t = x.loja.comando(kTemLinhas)) {
    (*t)->ligar(1, c.nome);
    auto p = (*t)->passo();
    (*t)->reiniciar();
    if (!p) return falha(p.error());
    vazia = !*p;
  }
  if (vazia) {
    auto t = x.loja.comando(kTirarBuscaSemLinha);
    if (!t) return falha(t.error());
    if (auto r = (*t)->rodar(); !r) return falha(r.error());
  }
  const bool incremental = c.watermark && !c.watermark->empty();
  const std::string desde = incremental ? relogioGuardado : std::string();

  // The name goes in as one path segment: a name holding "/" or "?" must not reach another route.
  const std::string base = fmt::format("/api/agentes/espelho/consulta/{}?limite={}",
                                       identidade::escaparSegmento(c.nome), kTamanhoPagina) +
                           (desde.empty() ? "" : "&desde=" + urlEscapar(desde));
  // The next page is asked for, decoded and given its search texts on the worker while the
  // current one is written, so the writing thread does little but SQLite's work. One request is
  // in flight at a time; the session is touched by one thread at a time, the future's hand-over
  // ordering the two.
  auto pedir = [&x](std::string rota) {
    auto tarefa = std::make_shared<std::packaged_task<Resultado<Pagina>()>>(
        [&x, rota = std::move(rota)] { return buscarPagina(x.sessao, rota); });
    auto futuro = tarefa->get_future();
    // The worker is free: the previous page's answer was taken before this one is asked for.
    if (!x.adiante.tentar([tarefa] { (*tarefa)(); })) (*tarefa)();
    return futuro;
  };
  std::future<Resultado<Pagina>> proxima = pedir(base);
  std::string relogio;
  for (;;) {
    Resultado<Pagina> pagina = proxima.get();
    if (!pagina) return falha(pagina.error());
    const bool mais = pagina->proximoCursor && !pagina->proximoCursor->empty();
    if (mais) proxima = pedir(base + "&cursor=" + urlEscapar(*pagina->proximoCursor));
    if (auto g = gravarPagina(x, pagina->linhas, placar, vazia); !g) {
      // The page asked for ahead is waited for: the session must not be in use when it goes.
      if (mais) (void)proxima.get();
      return falha(g.error());
    }
    relogio = std::move(pagina->relogio);
    if (!mais) break;
  }

  auto apagadas = reconciliar(x, c.nome);
  if (!apagadas) return falha(apagadas.error());
  placar.Apagadas = *apagadas;

  std::int64_t total = 0;
  if (auto n = x.loja.comando(kContarLinhas)) {
    (*n)->ligar(1, c.nome);
    if (auto p = (*n)->passo(); p && *p) total = (*n)->numero(0);
    (*n)->reiniciar();
  }
  if (auto g = x.loja.comando(kGravarConsulta)) {
    (void)(*g)
        ->ligar(1, c.nome)
        .ligar(2, c.versao)
        .ligar(3, c.modo)
        .ligar(4, relogio)
        .ligar(5, total)
        .ligar(6, rfc3339Utc(x.relogio.agoraCivil()))
        .rodar();
  }
  return placar;
}

}  // namespace zelto::espelho
