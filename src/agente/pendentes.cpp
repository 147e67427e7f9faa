/*
 * Answers a request for the status window with an error naming it, without reading the
 * configuration.
 */
#include "agente/pendentes.h"

namespace zelto::agente::provisorio {

namespace {
std::unexpected<Erro> indisponivel(std::string oque) {
  return falha(oque + " ainda nao disponivel", Tipo::Outro);
}
}  // namespace

Resultado<> abrirJanela(const identidade::Config&) { return indisponivel("tela de status"); }

}  // namespace zelto::agente::provisorio
