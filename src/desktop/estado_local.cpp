/*
 * Writes the agent's online flag, the current time and its health as one JSON file, and reads that
 * file back tolerantly, deciding from the stored time whether the writer still counts as alive.
 */
#include "desktop/estado_local.h"

#include <nlohmann/json.hpp>

#include "base/arquivo.h"
#include "base/formato.h"

namespace zelto::desktop {

std::filesystem::path caminhoEstadoLocal(const std::filesystem::path& dirConfig) {
  return dirConfig / "estado.json";
}

void gravarEstadoLocal(const std::filesystem::path& dirConfig, bool online, const Saude& saude,
                       const Relogio& relogio) {
  nlohmann::ordered_json j;
  j["online"] = online;
  j["atualizadoEm"] = rfc3339Local(relogio.agoraCivil());
  j["saude"] = paraJson(saude);
  // Invalid UTF-8 in a figure is replaced rather than losing the whole write.
  const std::string bytes = jsonCompacto(j);
  if (!criarDiretorio(dirConfig)) return;
  (void)gravarAtomico(caminhoEstadoLocal(dirConfig), bytes);
}

LeituraEstado decodificarEstadoLocal(std::string_view bytes, InstanteCivil agora) {
  LeituraEstado l;
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return l;
  if (auto it = j.find("online"); it != j.end() && it->is_boolean()) {
    l.estado.Online = it->get<bool>();
  }
  if (auto it = j.find("atualizadoEm"); it != j.end() && it->is_string()) {
    l.estado.AtualizadoEm = it->get<std::string>();
  }
  if (auto it = j.find("saude"); it != j.end()) {
    auto s = saudeDeJson(*it);
    // A health record that does not decode leaves fresco false, so the page shows the agent as
    // stopped even when Online was read just above.
    if (!s) return l;
    l.estado.saude = *s;
  }
  auto t = lerRfc3339(l.estado.AtualizadoEm);
  // Text that does not parse is not fresh; a file written 90 s ago still is, one written 91 s ago
  // is not.
  l.fresco = t && agora - *t <= kFrescorEstado;
  return l;
}

LeituraEstado lerEstadoLocal(const std::filesystem::path& dirConfig, const Relogio& relogio) {
  auto bytes = lerArquivo(caminhoEstadoLocal(dirConfig));
  if (!bytes) return {};
  return decodificarEstadoLocal(*bytes, relogio.agoraCivil());
}

}  // namespace zelto::desktop
