#include "base/versao.h"

#ifndef ZELTO_VERSAO_TEXTO
#define ZELTO_VERSAO_TEXTO ZELTO_VERSAO_PADRAO
#endif

namespace zelto {
constinit const std::string_view kVersao = ZELTO_VERSAO_TEXTO;
}  // namespace zelto
