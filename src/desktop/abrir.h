#pragma once
// Opens a file or an address with the desktop's own opener: the first of xdg-open, gio (as
// "gio open") and open found on the launcher's search path, started directly (never through a
// shell) and not waited for: the launcher reaps it. Any thread.

#include <string>

namespace zelto {
class Lancador;
}

namespace zelto::desktop {

// False, after logging "bandeja: nao achei como abrir ...", when no opener exists or it could
// not be started.
bool abrirNoDesktop(const Lancador& lancador, const std::string& alvo);

}  // namespace zelto::desktop
