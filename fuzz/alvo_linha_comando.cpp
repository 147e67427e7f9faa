// The command line: the input's NUL-separated pieces are the arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agente/linha_comando.h"

// Splits the input into an argument list, parses it and aborts if options, status and text
// contradict each other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  // Starting with one empty string keeps back() valid; bytes "a", 0, "b" give two arguments, and
  // empty input gives one empty argument.
  std::vector<std::string> argumentos(1);
  for (size_t i = 0; i < tamanho; ++i) {
    if (dados[i] == 0) {
      argumentos.emplace_back();
    } else {
      argumentos.back().push_back(static_cast<char>(dados[i]));
    }
  }
  auto r = zelto::agente::lerLinhaComando(argumentos);
  // Parsed options require status 0 and no text; without them, status must be 0 or 2 and the text
  // must end with the usage.
  if (r.opcoes) {
    if (r.status != 0 || !r.texto.empty()) std::abort();
    (void)zelto::agente::escolherModo(*r.opcoes);
  } else if ((r.status != 0 && r.status != 2) || !r.texto.ends_with(zelto::agente::textoDeUso())) {
    std::abort();
  }
  return 0;
}
