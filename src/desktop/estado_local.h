#pragma once
// The local state file "estado.json": written by the serving agent at start and every 30 s, read
// by any process that shows the status page to learn whether a serving agent is alive. Fresh
// means written at most 90 s ago (a time in the future counts as fresh). Any thread.

#include <filesystem>
#include <string>

#include "base/relogio.h"
#include "desktop/saude.h"

namespace zelto::desktop {

struct EstadoLocal {
  bool Online = false;
  std::string AtualizadoEm;
  Saude saude;
};

inline constexpr auto kFrescorEstado = std::chrono::seconds(90);
inline constexpr auto kIntervaloEstado = std::chrono::seconds(30);

std::filesystem::path caminhoEstadoLocal(const std::filesystem::path& dirConfig);
// Compact JSON, 0600, replaced whole; errors are ignored, as a stale file already tells the story.
void gravarEstadoLocal(const std::filesystem::path& dirConfig, bool online, const Saude& saude,
                       const Relogio& relogio);
struct LeituraEstado {
  EstadoLocal estado;
  bool fresco = false;
};
LeituraEstado lerEstadoLocal(const std::filesystem::path& dirConfig, const Relogio& relogio);
// Pure decoding of the file's bytes, for tests and fuzzing.
LeituraEstado decodificarEstadoLocal(std::string_view bytes, InstanteCivil agora);

}  // namespace zelto::desktop
