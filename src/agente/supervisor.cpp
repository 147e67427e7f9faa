/*
 * Runs sessions in a loop on the calling thread until one ends fatally or a stop is requested. A
 * session's error goes first through textoFatal; if it is not fatal, atrasoReconexao turns the
 * session's length and the carried delay into this wait and the next delay. That delay is the only
 * state kept between passes.
 */
#include "agente/supervisor.h"

#include <fmt/format.h>

#include "base/formato.h"
#include "base/log.h"

namespace zelto::agente {

PassoReconexao atrasoReconexao(Duracao atraso, Duracao duracaoSessao, const OpcoesSupervisor& o) {
  // With the defaults, a delay of 8 s after a 5 s session gives a wait of 8 s and a next delay of
  // 16 s; after a 61 s session it gives 2 s and 4 s.
  const Duracao espera = duracaoSessao > o.sessaoLonga ? o.atrasoInicial : atraso;
  // The test comes before the doubling, so 16 becomes 32 and 32 stays.
  return {espera, espera < o.limiteDobra ? espera * 2 : espera};
}

std::optional<std::string> textoFatal(const Erro& erroSessao) {
  // The session's own kind says what its end means: only its outermost one counts, as a retried
  // failure may wrap a refusal (a dial answered 403) or a missing file.
  const std::string& msg = erroSessao.mensagem();
  if (erroSessao.tipo() == Tipo::Recusado) return fmt::format("vidudo parou: {}", msg);
  if (erroSessao.tipo() == Tipo::NaoEncontrado) {
    return fmt::format(
        "vidudo parou: a chave deste dispositivo nao abre mais no cofre do sistema ({}).\n"
        "Isso acontece quando a senha da conta do Windows e trocada por um administrador, ou\n"
        "quando o perfil do usuario e restaurado noutra maquina. Refaca o pareamento: peca um\n"
        "codigo novo no painel do ZELTO e rode o comando de instalacao de novo.",
        msg);
  }
  return std::nullopt;
}

Erro supervisionar(const std::function<Erro()>& sessao, Relogio& relogio,
                   const std::atomic<bool>& emAtualizacao,
                   const std::function<void(bool)>& marcarGateway, const OpcoesSupervisor& o,
                   std::stop_token parada) {
  const Erro parado("supervisor parado", Tipo::Cancelado);
  Duracao atraso = o.atrasoInicial;
  for (;;) {
    while (emAtualizacao.load()) {
      if (!relogio.dormir(parada, o.esperaAtualizacao)) return parado;
    }
    if (parada.stop_requested()) return parado;
    const Instante inicio = relogio.agora();
    const Erro erro = sessao();
    // The session's kind is kept, so the caller can still tell a refusal from a missing key.
    if (auto fatal = textoFatal(erro)) return Erro(*fatal, erro.tipo());
    marcarGateway(false);
    const PassoReconexao passo = atrasoReconexao(atraso, relogio.agora() - inicio, o);
    logf("canal caiu: {} — reconectando em {}", erro.mensagem(), duracaoCurta(passo.espera));
    if (!relogio.dormir(parada, passo.espera)) return parado;
    atraso = passo.proximoAtraso;
  }
}

}  // namespace zelto::agente
