#pragma once
// Where the end-to-end tests find the Playwright runtime that scripts/setup assembles
// (ZELTO_TESTE_RUNTIME overrides it), and whether it is complete. Header only: the including
// test target defines ZELTO_FONTE.

#include <cstdlib>
#include <filesystem>

namespace zelto::teste {

inline std::filesystem::path runtimeMontado() {
  if (const char* v = std::getenv("ZELTO_TESTE_RUNTIME"); v != nullptr && *v != '\0') return v;
  return std::filesystem::path(ZELTO_FONTE) / "build" / "runtime";
}

inline bool runtimeCompleto(const std::filesystem::path& rt) {
  return std::filesystem::exists(rt / "launch-server.mjs") &&
         std::filesystem::exists(rt / "node_modules/playwright-core/package.json");
}

}  // namespace zelto::teste
