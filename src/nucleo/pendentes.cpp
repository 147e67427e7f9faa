#include "nucleo/pendentes.h"

namespace zelto::nucleo::provisorio {

namespace {
std::unexpected<Erro> indisponivel(std::string oque) {
  return falha(oque + " ainda nao disponivel", Tipo::Outro);
}
}  // namespace

Resultado<> desinstalar(bool) { return indisponivel("desinstalacao"); }
Resultado<> parear(const std::string&, const std::string&, const std::string&, const std::string&) {
  return indisponivel("pareamento");
}
Resultado<std::string> sincronizarEspelho(const Config&, const std::string&) {
  return indisponivel("espelho");
}
Resultado<> abrirJanela(const Config&) { return indisponivel("tela de status"); }
Resultado<> iniciarBandeja() { return indisponivel("bandeja"); }
Resultado<> subirChromium(const std::string&) { return indisponivel("runtime do browser"); }
Erro rodar(const Config&, const std::string&) {
  return Erro("canal de controle ainda nao disponivel");
}

}  // namespace zelto::nucleo::provisorio
