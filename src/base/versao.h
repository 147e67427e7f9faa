#pragma once
// The agent's version text, carried in "hello", the agent identification header, pairing and
// renewal bodies, the capabilities map and the health figures. It is defined in versao.cpp,
// compiled into a library of its own (zelto_versao), so that a program can be linked again with
// another version object without rebuilding anything else.

#include <string_view>

namespace zelto {
extern const std::string_view kVersao;
}  // namespace zelto
