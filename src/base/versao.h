#pragma once
// The agent's version text, carried in "hello", the agent identification header, pairing and
// renewal bodies, the capabilities map and the health figures.

#include <string_view>

namespace zelto {
inline constexpr std::string_view kVersao = "0.8.0";
}  // namespace zelto
