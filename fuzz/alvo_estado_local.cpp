// The local state file is read by any process that shows the status page, and every value it
// holds ends up in that page.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/estado_local.h"
#include "desktop/janela.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view s(reinterpret_cast<const char*>(dados), n);
  const auto agora = std::chrono::system_clock::from_time_t(1765800000);
  const auto leitura = zelto::desktop::decodificarEstadoLocal(s, agora);
  const zelto::desktop::ConfigJanela cfg{.OfficeKey = leitura.estado.saude.Cofre,
                                         .DeviceID = leitura.estado.saude.UltimoJobRunID,
                                         .PainelURL = leitura.estado.saude.PlaywrightVersao};
  auto pagina = zelto::desktop::paginaJanela(zelto::desktop::derivarJanela(cfg, leitura, agora));
  if (!pagina) std::abort();  // the template is ours: it always renders
  return 0;
}
