#pragma once
// Files the agent writes for itself: whole, atomically (temporary beside it, flush, rename), with
// the mode asked for, in directories created 0700. Any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto {

// Creates dir and missing parents, each created one with `modo`.
Resultado<> criarDiretorio(const std::filesystem::path& dir,
                           std::filesystem::perms modo = std::filesystem::perms::owner_all);

// As criarDiretorio, and `dir` itself ends with mode 0700 even when it already existed looser: for
// the agent's own directories (a pre-existing ~/.zelto-agente at 0755 is narrowed).
Resultado<> criarDiretorioPrivado(const std::filesystem::path& dir);

// Narrows an agent-owned file that exists with group or other bits to 0600 (through the open
// descriptor when given). Nothing for a file that does not exist or is already private.
Resultado<> tornarPrivado(const std::filesystem::path& caminho, int fd = -1);

// Replaces `caminho` with `bytes`: a crash leaves either the old file or the new one whole.
// The parent directory must exist.
Resultado<> gravarAtomico(const std::filesystem::path& caminho, std::string_view bytes,
                          std::filesystem::perms modo = std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);

// The first half of gravarAtomico: `bytes` in a new temporary beside `caminho` (the name
// temporarioDeGravacao recognises), flushed when `sincronizar`, closed, not renamed. Returns its
// path; the caller renames or removes it.
[[nodiscard]] Resultado<std::string> gravarAoLado(const std::filesystem::path& caminho,
                                                  std::string_view bytes,
                                                  std::filesystem::perms modo, bool sincronizar);

// True for the name of the temporary file gravarAtomico writes beside `alvo` ("<alvo>.tmp-" and
// six characters); an empty `alvo` stands for any target. Only a writer that died leaves one.
bool temporarioDeGravacao(std::string_view nome, std::string_view alvo = {});

// NaoEncontrado when the file does not exist.
Resultado<std::string> lerArquivo(const std::filesystem::path& caminho);
// lerArquivo for a file the agent owns: a looser mode is narrowed to 0600 as it is opened.
Resultado<std::string> lerArquivoPrivado(const std::filesystem::path& caminho);

// When the file was last modified. NaoEncontrado when it does not exist.
Resultado<InstanteCivil> modificadoEm(const std::filesystem::path& caminho);

// True for a single plain file name: not empty, no "/" or NUL, not "." or "..".
bool nomeSimples(std::string_view nome);

}  // namespace zelto
