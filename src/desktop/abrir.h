#pragma once
// Opens a file or an address with the desktop's own opener: the first of xdg-open, gio (as
// "gio open") and open found on the search path, started directly (never through a shell) and
// not waited for. Any thread.

#include <string>

namespace zelto::desktop {

// False, after logging "bandeja: nao achei como abrir ...", when no opener exists or it could
// not be started.
bool abrirNoDesktop(const std::string& alvo);

}  // namespace zelto::desktop
