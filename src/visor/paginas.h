#pragma once
// The viewer's pages: plain HTML with forms and links, no script, styled by one stylesheet
// served from the viewer itself. Every stored value goes in through html() or realcar().
// One thread at a time per Acervo given.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "visor/acervo.h"

namespace zelto::visor {

std::string_view estilo();

// The offices and their queries; a message in place of an office whose store cannot be read.
std::string paginaInicio(const std::filesystem::path& raiz,
                         const std::vector<VistaEscritorio>& escritorios);

struct PedidoBusca {
  std::string escritorio;
  std::string texto;     // as typed
  std::string consulta;  // empty: every query
  std::int64_t pagina = 0;
};

// Results of a search, or the records of one query in key order when nothing was typed.
std::string paginaBusca(Acervo& a, const Resumo& resumo, const PedidoBusca& p);

// One record, member by member; members named sha256 link to their file.
std::string paginaRegistro(Acervo& a, const Resumo& resumo, const std::string& consulta,
                           const std::string& chave, const std::string& dados);

// A page of its own for a refusal or a missing thing.
std::string paginaAviso(std::string_view titulo, std::string_view texto);

// "2025-12-15T12:00:00Z" as the machine's local "15/12/2025 09:00"; other texts unchanged.
std::string horaLocal(std::string_view rfc3339);

}  // namespace zelto::visor
