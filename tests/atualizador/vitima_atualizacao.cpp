// A process that installs one release and kills itself with SIGKILL just before its n-th disk
// call, so a test can look at what every crash point leaves on disk.
// uso: vitima_atualizacao DIR_CONFIG EXE URL_BACKEND CHAVE N

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apoio.h"

#include "atualizador/atualizador.h"
#include "fakes/cliente_http.h"

int main(int argc, char** argv) {
  using namespace zelto;
  using namespace zelto::atualizador;
  if (argc != 6) return 2;
  const int morrerNa = std::atoi(argv[5]);
  atualizador::teste::DiscoVigiado disco;
  disco.antes =
      [morrerNa](int n, const atualizador::teste::DiscoVigiado::Chamada&) -> std::optional<Erro> {
    if (n == morrerNa) ::raise(SIGKILL);
    return std::nullopt;
  };
  identidade::Config cfg;
  cfg.DeviceID = "vitima";
  cfg.BackendURL = argv[3];
  auto m = buscarManifesto(zelto::teste::clienteHttp(), cfg, argv[4]);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().mensagem().c_str());
    return 2;
  }
  const Lancador lancador(Variaveis::doProcesso());
  Instalador inst(OpcoesInstalacao{
      .dirConfig = argv[1],
      .disco = &disco,
      .iniciarFilho = iniciadorReal(lancador),
      .executavel = [&]() -> Resultado<std::filesystem::path> {
        return std::filesystem::path(argv[2]);
      },
      .limiteTentativa = std::chrono::seconds(10),
      .intervaloConfirmacao = std::chrono::milliseconds(5),
  });
  auto r = inst.aplicar(zelto::teste::clienteHttp(), cfg, m->manifesto, m->chaveId);
  return r ? 0 : 3;
}
