// One mirror pass: session, manifest, store, each query in the manifest's order, the file step,
// the last meta pair and the read-me.

#include <fmt/format.h>

#include "base/formato.h"
#include "base/log.h"
#include "espelho/interno.h"

namespace zelto::espelho {

Resultado<PlacarEspelho> sincronizarEspelho(rede::ClienteHttp& http, const identidade::Config& cfg,
                                            std::string_view somente, const OpcoesEspelho& o) {
  Relogio& relogio = relogioOuReal(o.relogio);
  const Instante inicio = relogio.agora();

  auto sessao = abrirSessaoEspelho(http, cfg, o);
  if (!sessao) return falha(sessao.error());

  auto m = sessao->get("/api/agentes/espelho/manifesto");
  if (!m) return falha(m.error());
  if (m->status != 200) {
    return falha(fmt::format("manifesto recusado (HTTP {}): {}", m->status,
                             cortar(m->corpo, identidade::kCorteResposta)),
                 Tipo::Recusado);
  }
  auto manifesto = decodificarManifesto(m->corpo);
  if (!manifesto) {
    return falha(
        fmt::format("manifesto ilegivel: {}", cortar(m->corpo, identidade::kCorteResposta)),
        Tipo::Invalido);
  }

  auto loja = abrirBanco(o.raiz, sessao->escritorio());
  if (!loja) return falha(loja.error());

  metaGravar(**loja, "manifestoVersao", manifesto->manifestoVersao);
  metaGravar(**loja, "escritorioid", std::to_string(sessao->escritorio()));
  metaGravar(**loja, "officeKey", cfg.OfficeKey);

  std::optional<Progresso> progresso;
  if (o.progresso) progresso.emplace(relogio);
  PoolTarefas adiante(1, 1);
  Contexto x{*sessao, **loja, o, relogio, progresso ? &*progresso : nullptr, adiante};

  PlacarEspelho placar;
  for (const ConsultaManifesto& c : manifesto->consultas) {
    if (!somente.empty() && somente != c.nome) continue;
    auto p = sincronizarConsulta(x, c);
    if (!p) return falha(fmt::format("consulta {}", c.nome), p.error());
    placar.Consultas.push_back(std::move(*p));
  }
  placar.BytesLinhas = sessao->bytesLidos();

  if (somente.empty()) {
    auto b = sincronizarBlobs(x);
    if (b.erro) return falha(*b.erro);
    placar.BlobsNovos = b.contagem.novos;
    placar.BlobsJaTinha = b.contagem.jaTinha;
    placar.BlobsApagados = b.contagem.apagados;
    placar.BytesBlobs = sessao->bytesLidos() - placar.BytesLinhas;
  }
  progresso.reset();

  placar.Duracao = relogio.agora() - inicio;
  metaGravar(**loja, "ultimaPassada", rfc3339Utc(relogio.agoraCivil()));
  if (auto r = gravarLeiaMe(o.raiz, sessao->escritorio(), relogio.agoraCivil()); !r) {
    logar("espelho: LEIA-ME nao gravado: " + r.error().mensagem());
  }
  instalarVisor(o.raiz, o.programaVisor);
  return placar;
}

}  // namespace zelto::espelho
