#pragma once
// The status window: a local HTML page, written from the latest local state file to
// "status.html" in the configuration directory and opened in the desktop's browser. Any process
// may render it, also while another one serves. Any thread.

#include <filesystem>
#include <string>

#include "base/erro.h"
#include "base/relogio.h"
#include "desktop/estado_local.h"

namespace zelto {
class Lancador;
}

namespace zelto::desktop {

// The configuration members the page shows.
struct ConfigJanela {
  std::string OfficeKey;
  std::string DeviceID;
  std::string PainelURL;
  std::string BackendURL;
};

struct DadosJanela {
  std::string OfficeKey;
  std::string DeviceCurto;
  std::string PainelURL;
  std::string OndeIcone;
  bool Online = false;
  bool Rodando = false;
  bool Pausado = false;
  bool ChromiumUp = false;
  std::string PausadoAte;
  std::string UltimoJob;
  std::string Versao;
  std::string Contextos;
  std::string Jobs24h;
  std::string CPU;
  std::string RSS;
  std::string Disco;
  std::string Agora;
};

DadosJanela derivarJanela(const ConfigJanela& cfg, const LeituraEstado& leitura,
                          InstanteCivil agora);
// The page; every value escaped for its place, a link that is not http(s) replaced by a harmless
// one.
[[nodiscard]] Resultado<std::string> paginaJanela(const DadosJanela& d);
// "about:blank" unless the address is http:// or https://.
std::string linkSeguro(const std::string& url);

std::filesystem::path caminhoJanela(const std::filesystem::path& dirConfig);
// Writes "status.html" (0600, replaced whole) and returns its path.
[[nodiscard]] Resultado<std::filesystem::path> renderarJanela(
    const std::filesystem::path& dirConfig, const ConfigJanela& cfg, const Relogio& relogio);
// Renders and opens the page with the desktop's opener, logging either "janela: abrindo ..." or
// why it could not.
void abrirJanela(const std::filesystem::path& dirConfig, const ConfigJanela& cfg,
                 const Relogio& relogio, const Lancador& lancador);

}  // namespace zelto::desktop
