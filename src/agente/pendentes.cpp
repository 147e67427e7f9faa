#include "agente/pendentes.h"

namespace zelto::agente::provisorio {

namespace {
std::unexpected<Erro> indisponivel(std::string oque) {
  return falha(oque + " ainda nao disponivel", Tipo::Outro);
}
}  // namespace

Resultado<std::string> sincronizarEspelho(const identidade::Config&, const std::string&) {
  return indisponivel("espelho");
}

}  // namespace zelto::agente::provisorio
