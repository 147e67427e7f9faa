/*
 * Holds the release public key's text, which the build sets through ZELTO_CHAVE_RELEASE_TEXTO.
 */
#include "atualizador/manifesto.h"

#ifndef ZELTO_CHAVE_RELEASE_TEXTO
#define ZELTO_CHAVE_RELEASE_TEXTO ""
#endif

namespace zelto::atualizador {
constinit const std::string_view kChavePublicaRelease = ZELTO_CHAVE_RELEASE_TEXTO;
}  // namespace zelto::atualizador
