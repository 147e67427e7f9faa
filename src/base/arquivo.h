#pragma once
// Files the agent writes for itself: whole, atomically (temporary beside it, flush, rename), with
// the mode asked for, in directories created 0700. Any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace zelto {

// Creates dir and missing parents, each created one with `modo`.
Resultado<> criarDiretorio(const std::filesystem::path& dir,
                           std::filesystem::perms modo = std::filesystem::perms::owner_all);

// Replaces `caminho` with `bytes`: a crash leaves either the old file or the new one whole.
// The parent directory must exist.
Resultado<> gravarAtomico(const std::filesystem::path& caminho, std::string_view bytes,
                          std::filesystem::perms modo = std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);

// NaoEncontrado when the file does not exist.
Resultado<std::string> lerArquivo(const std::filesystem::path& caminho);

// True for a single plain file name: not empty, no "/" or NUL, not "." or "..".
bool nomeSimples(std::string_view nome);

}  // namespace zelto
