#include "base/versao.h"

#ifndef ZELTO_VERSAO_TEXTO
#define ZELTO_VERSAO_TEXTO "0.8.0"
#endif

namespace zelto {
constinit const std::string_view kVersao = ZELTO_VERSAO_TEXTO;
}  // namespace zelto
