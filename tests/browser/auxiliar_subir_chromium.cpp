// Starts the Playwright runtime like the agent does and then waits to be killed, so a test can
// check what a dying agent leaves behind. Prints "<node pid> <browser pid> <endpoint>".

#include <cstdio>

#include <unistd.h>

#include "browser/chromium.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s <runtime>\n", argv[0]);
    return 2;
  }
  const zelto::Lancador lancador(zelto::Variaveis::doProcesso());
  auto c = zelto::browser::subirChromium(argv[1], lancador);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().mensagem().c_str());
    return 1;
  }
  std::printf("%d %lld %s\n", static_cast<int>(c->cmd->pid()), static_cast<long long>(c->PID),
              c->WS.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
