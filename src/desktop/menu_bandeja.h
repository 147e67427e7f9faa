#pragma once
// The tray's menu as plain data: seventeen items whose labels are a live status sheet drawn from
// the agent's state, three separators, and the action each of the last six items stands for. No
// bus here: the tray's D-Bus adapter serves what these functions return. Any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "base/relogio.h"
#include "desktop/saude.h"

namespace zelto::desktop {

// What the menu shows: the agent's state at the moment the desktop asks for it.
struct EstadoMenu {
  std::string officeKey;
  bool online = false;
  bool pausado = false;
  InstanteCivil pausadoAte{};
  Saude saude;
};

struct ItemMenu {
  std::int32_t id = 0;
  bool separador = false;
  std::string rotulo;  // empty for a separator
  bool habilitado = false;
  bool visivel = true;
};

inline constexpr std::int32_t kPrimeiroItemMenu = 1;
inline constexpr std::int32_t kUltimoItemMenu = 17;

// Items 1 to 17 in order: a status sheet (1 to 10, never clickable), separators at 3, 7 and 11,
// then the six actions (12 to 17).
std::vector<ItemMenu> montarMenu(const EstadoMenu& estado);

enum class AcaoMenu { Nenhuma, AbrirJanela, AbrirPainel, Pausar1h, VerLog, ChecarUpdate, Sair };

// What a click on the item runs; Nenhuma for the status lines, separators and unknown ids.
AcaoMenu acaoDoItem(std::int32_t id);

}  // namespace zelto::desktop
