/*
 * Builds the tray's menu from one snapshot of the agent's state and maps a clicked id back to its
 * action. An item's id ties the two together: it picks the label in montarMenu and the action in
 * acaoDoItem, so label order, separator ids and switch have to change together.
 */
#include "desktop/menu_bandeja.h"

#include <fmt/format.h>

#include "base/formato.h"
#include "desktop/hora_local.h"

namespace zelto::desktop {

namespace {

constexpr std::int32_t kPrimeiraAcao = 12;

// The ids whose entries in rotulos are empty: rotulos[2], [6] and [10].
bool separador(std::int32_t id) { return id == 3 || id == 7 || id == 11; }

}  // namespace

std::vector<ItemMenu> montarMenu(const EstadoMenu& e) {
  const Saude& s = e.saude;
  std::string estadoTexto = e.online ? "online" : "offline";
  // pausadoAte is read only when pausado is set, so its value does not matter otherwise.
  if (e.pausado) estadoTexto += " · PAUSADO ate " + horaMinutoLocal(e.pausadoAte);
  std::string ultimo = "nenhum job nesta sessao";
  if (!s.UltimoJobRunID.empty()) {
    // A date the health record cannot parse is shown as it came rather than hidden.
    auto em = lerRfc3339(s.UltimoJobEm);
    ultimo = fmt::format("ultimo job: run {} as {}", s.UltimoJobRunID,
                         em ? horaMinutoSegundoLocal(*em) : s.UltimoJobEm);
  }
  const std::string browser = s.ChromiumUp ? fmt::format("Chromium: no ar (pid {}, playwright {})",
                                                         s.ChromiumPID, s.PlaywrightVersao)
                                           : std::string("Chromium: fora do ar");
  // Position is meaning: id 12 reads rotulos[11], "Abrir a tela desta maquina", and runs
  // AbrirJanela. The array's size is fixed, so an extra label does not compile, but a missing one
  // would leave the last item with empty text.
  const std::string rotulos[kUltimoItemMenu] = {
      fmt::format("ZELTO — escritorio {}", e.officeKey),
      fmt::format("Estado: {} · versao {}", estadoTexto, s.Versao),
      "",
      "Sincronizacao",
      "   " + ultimo,
      fmt::format("   contextos ativos: {} · jobs 24h: {}", s.ContextosAtivos, s.Jobs24h),
      "",
      "Saude",
      fmt::format("   CPU {:.1f}% · RSS {}", s.CPUPercent, humanoBytes(s.RSSBytes)),
      fmt::format("   disco livre {} · {}", humanoBytes(s.DiscoLivreBytes), browser),
      "",
      "Abrir a tela desta maquina",
      "Abrir painel no ZELTO",
      "Pausar por 1 h",
      "Ver log",
      "Verificar atualizacao agora",
      "Sair",
  };
  std::vector<ItemMenu> itens;
  itens.reserve(kUltimoItemMenu);
  for (std::int32_t id = kPrimeiroItemMenu; id <= kUltimoItemMenu; ++id) {
    ItemMenu item;
    item.id = id;
    item.separador = separador(id);
    item.rotulo = rotulos[id - 1];
    // Asking acaoDoItem keeps what can be clicked and what does something from drifting apart.
    item.habilitado = acaoDoItem(id) != AcaoMenu::Nenhuma;
    itens.push_back(std::move(item));
  }
  return itens;
}

AcaoMenu acaoDoItem(std::int32_t id) {
  switch (id) {
    case kPrimeiraAcao:
      return AcaoMenu::AbrirJanela;
    case kPrimeiraAcao + 1:
      return AcaoMenu::AbrirPainel;
    case kPrimeiraAcao + 2:
      return AcaoMenu::Pausar1h;
    case kPrimeiraAcao + 3:
      return AcaoMenu::VerLog;
    case kPrimeiraAcao + 4:
      return AcaoMenu::ChecarUpdate;
    case kPrimeiraAcao + 5:
      return AcaoMenu::Sair;
    default:
      return AcaoMenu::Nenhuma;
  }
}

}  // namespace zelto::desktop
