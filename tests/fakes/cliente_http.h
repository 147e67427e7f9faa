#pragma once
// The agent's HTTP client as tests use it: built once per test binary from an empty environment
// (no proxy variables, the system's roots), so that tests reuse its connections as serve mode
// does. A test that needs other variables builds its own rede::ClienteHttp.

#include "base/variaveis.h"
#include "rede/http.h"

namespace zelto::teste {

inline rede::ClienteHttp& clienteHttp() {
  static rede::ClienteHttp cliente{Variaveis{}};
  return cliente;
}

}  // namespace zelto::teste
