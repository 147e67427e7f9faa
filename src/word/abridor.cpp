#include "base/processo.h"
#include "word/sessao.h"

namespace zelto::word {

Resultado<pid_t> abrirNoAplicativo(const Lancador& lancador, const std::string& programa,
                                   const std::filesystem::path& caminho) {
  // The opener gets no descriptor of ours but /dev/null for its three streams: its chatter
  // would break the log's line format, and a channel socket must not leak into the editor.
  return lancador.disparar({.programa = programa,
                            .argumentos = {caminho.string()},
                            .saida = OpcoesProcesso::Saida::Nula});
}

}  // namespace zelto::word
