#pragma once
// The command line: seventeen options read the way Go's flag package reads them (one or two
// dashes, "-x=v" or "-x v", booleans by name alone, parsing stops at the first non-option or
// after "--"), and the mode they select. Pure functions; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::agente {

struct Opcoes {
  std::string parear;
  std::string backend = "http://localhost:3000";
  std::string gateway = "ws://localhost:3001";
  std::string role = "estacao";
  std::string opOffice;
  std::string runtime;
  bool semBrowser = false;
  std::chrono::nanoseconds updateIntervalo = std::chrono::minutes(30);
  bool semUpdate = false;
  std::string painel;
  bool semBandeja = false;
  std::chrono::nanoseconds renovarAntes{0};
  bool desinstalar = false;
  bool manterCadastro = false;
  bool espelhoAgora = false;
  std::string espelhoConsulta;
  bool janela = false;

  bool operator==(const Opcoes&) const = default;
};

// Either the options, or the process must end at once with `status` after writing `texto` to
// standard error (the usage listing for -h, status 0; complaint plus listing, status 2).
struct LeituraLinhaComando {
  std::optional<Opcoes> opcoes;
  int status = 0;
  std::string texto;
};

// `argumentos` excludes the program name; `programa` names it in the listing's first line.
LeituraLinhaComando lerLinhaComando(const std::vector<std::string>& argumentos,
                                    std::string_view programa = "zelto-vidudo");

// "Usage of <programa>:" followed by every option's kind, help text and default, and a last line
// "versao <kVersao>".
std::string textoDeUso(std::string_view programa = "zelto-vidudo");

enum class Modo { Desinstalar, Parear, Espelho, Janela, Servir };

// The first that applies wins: uninstall, pair (non-empty code), mirror pass, window, serve.
Modo escolherModo(const Opcoes& o);

}  // namespace zelto::agente
