#pragma once
// The agent's version text, carried in "hello", the agent identification header, pairing and
// renewal bodies, the capabilities map and the health figures. kVersao is defined in versao.cpp,
// compiled into a library of its own (zelto_versao), so that a program can be linked again with
// another version object (zelto_versao_objeto) without rebuilding anything else.

#include <string_view>

// This release's version; scripts/pacote reads it from this line.
#define ZELTO_VERSAO_PADRAO "0.8.0"

namespace zelto {
extern const std::string_view kVersao;
}  // namespace zelto
