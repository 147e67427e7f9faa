/*
 * Fails both calls at once through one helper, which puts the feature's name in an Outro error;
 * the arguments are ignored.
 */
#include "nucleo/pendentes.h"

namespace zelto::nucleo::provisorio {

namespace {
std::unexpected<Erro> indisponivel(std::string oque) {
  return falha(oque + " ainda nao disponivel", Tipo::Outro);
}
}  // namespace

Resultado<std::string> sincronizarEspelho(const Config&, const std::string&) {
  return indisponivel("espelho");
}
Resultado<> abrirJanela(const Config&) { return indisponivel("tela de status"); }

}  // namespace zelto::nucleo::provisorio
