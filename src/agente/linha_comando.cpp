/*
 * Turns the argument list into options through one table that ties each name to a member of
 * `Opcoes`. Parser and usage listing both walk that table, so an entry added there is read and
 * listed alike. Reading starts from the default options and overwrites members as arguments
 * arrive; the first bad argument discards them and returns a complaint with the listing. The mode
 * is chosen afterwards from the finished options.
 */
#include "agente/linha_comando.h"

#include <array>
#include <variant>

#include <fmt/format.h>

#include "base/formato.h"
#include "base/versao.h"

namespace zelto::agente {

namespace {

using Membro =
    std::variant<std::string Opcoes::*, bool Opcoes::*, std::chrono::nanoseconds Opcoes::*>;

// The alternative held by `membro` is also the option's kind: text, boolean or duration. `nome`
// carries no dash.
struct Declaracao {
  std::string_view nome;
  Membro membro;
  std::string_view ajuda;
};

// In the order of declaration, which is also the order of the usage listing.
const std::array<Declaracao, 17> kDeclaracoes{{
    {"parear", &Opcoes::parear,
     "codigo de pareamento (8 caracteres) emitido pelo admin do escritorio"},
    {"backend", &Opcoes::backend, "URL do backend ZELTO"},
    {"gateway", &Opcoes::gateway, "URL do gateway (browser-service)"},
    {"role", &Opcoes::role, "papel deste dispositivo: estacao|servidor"},
    {"op-office", &Opcoes::opOffice,
     "pede uma operacao no officeKey informado (prova do 403 entre escritorios)"},
    {"runtime", &Opcoes::runtime, "diretorio do runtime Playwright que o agente supervisiona"},
    {"sem-browser", &Opcoes::semBrowser, "roda so o canal de controle, sem subir o Chromium local"},
    {"update-intervalo", &Opcoes::updateIntervalo,
     "de quanto em quanto tempo checar o canal de release"},
    {"sem-update", &Opcoes::semUpdate,
     "nao checa o canal de release (o binario continua o que esta em disco)"},
    {"painel", &Opcoes::painel, "URL do painel do ZELTO que a bandeja abre"},
    {"sem-bandeja", &Opcoes::semBandeja,
     "nao sobe o icone na bandeja (servidor sem sessao grafica)"},
    {"renovar-antes", &Opcoes::renovarAntes,
     "quanta folga antes do vencimento do certificado dispara a renovacao (padrao: 30 dias)"},
    {"desinstalar", &Opcoes::desinstalar,
     "revoga o dispositivo no cadastro, apaga a chave do cofre e remove a config"},
    {"manter-cadastro", &Opcoes::manterCadastro,
     "com -desinstalar: limpa a maquina SEM revogar no cadastro"},
    {"espelho-agora", &Opcoes::espelhoAgora, "roda UMA passada do espelho (G8) e imprime o placar"},
    {"espelho-consulta", &Opcoes::espelhoConsulta,
     "com -espelho-agora: so esta consulta do manifesto, sem baixar blob"},
    {"janela", &Opcoes::janela,
     "abre a tela de status desta maquina e sai (e o que o icone do aplicativo executa)"},
}};

// Exact, case-sensitive match; null for an unknown name, which the parser must check before
// reading the member.
const Declaracao* acharDeclaracao(std::string_view nome) {
  for (const auto& d : kDeclaracoes) {
    if (d.nome == nome) return &d;
  }
  return nullptr;
}

// Go's strconv.ParseBool.
std::optional<bool> lerBooleano(std::string_view s) {
  // Other spellings, such as "yes" or "tRUE", give no value, which the parser reports as an error
  // instead of taking it for false.
  for (std::string_view v : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == v) return true;
  }
  for (std::string_view v : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == v) return false;
  }
  return std::nullopt;
}

// One line per option, as Go's PrintDefaults lays it out (booleans show no kind; zero
// defaults are not shown; text defaults are quoted).
std::string linhaDeUso(const Declaracao& d, const Opcoes& padrao) {
  std::string tipo;
  std::string omissao;
  std::visit(
      [&](auto membro) {
        // The default comes from a default-built `Opcoes`, so the listing follows the initialisers
        // in the header.
        const auto& valor = padrao.*membro;
        using T = std::decay_t<decltype(valor)>;
        if constexpr (std::is_same_v<T, std::string>) {
          tipo = "string";
          if (!valor.empty()) omissao = aspas(valor);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (valor) omissao = "true";
        } else {
          tipo = "duration";
          if (valor.count() != 0) omissao = duracaoCurta(valor);
        }
      },
      d.membro);
  std::string linha = fmt::format("  -{}", d.nome);
  if (!tipo.empty()) linha += " " + tipo;
  // A one-letter option without a kind, "  -x", is four characters long and keeps its help on the
  // same line; anything longer, such as "  -role string", puts it on the next.
  linha += linha.size() <= 4 ? "\t" : "\n    \t";
  linha += d.ajuda;
  if (!omissao.empty()) linha += fmt::format(" (default {})", omissao);
  linha += "\n";
  return linha;
}

LeituraLinhaComando recusar(std::string queixa, std::string_view programa) {
  return {std::nullopt, 2, queixa + "\n" + textoDeUso(programa)};
}

}  // namespace

std::string textoDeUso(std::string_view programa) {
  const Opcoes padrao;
  std::string texto = fmt::format("Usage of {}:\n", programa);
  for (const auto& d : kDeclaracoes) texto += linhaDeUso(d, padrao);
  // The login launcher reads this line to compare the packaged program with the user's copy.
  texto += fmt::format("versao {}\n", kVersao);
  return texto;
}

// The last occurrence of a repeated option wins. Names and values are views into `argumentos`
// until they are stored as text or parsed.
LeituraLinhaComando lerLinhaComando(const std::vector<std::string>& argumentos,
                                    std::string_view programa) {
  Opcoes o;
  std::size_t i = 0;
  while (i < argumentos.size()) {
    const std::string& arg = argumentos[i];
    // An empty argument, a lone "-" or a plain word ends the options, and the rest is ignored
    // without complaint: "-janela x -desinstalar" sets only `janela`.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t tracos = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      tracos = 2;
    }
    std::string_view nome = std::string_view(arg).substr(tracos);
    // Refuses a third dash or a missing name, as in "---x" and "-=v".
    if (nome.empty() || nome[0] == '-' || nome[0] == '=') {
      return recusar("bad flag syntax: " + arg, programa);
    }
    // From here `i` points at the argument after the option, where a separate value would be.
    ++i;
    std::optional<std::string_view> valor;
    if (auto igual = nome.find('=', 1); igual != std::string_view::npos) {
      valor = nome.substr(igual + 1);
      nome = nome.substr(0, igual);
    }
    const Declaracao* d = acharDeclaracao(nome);
    if (d == nullptr) {
      // Help is tested only after the table lookup fails, so a declared option of that name would
      // take precedence.
      if (nome == "h" || nome == "help") return {std::nullopt, 0, textoDeUso(programa)};
      return recusar(fmt::format("flag provided but not defined: -{}", nome), programa);
    }
    if (auto* booleano = std::get_if<bool Opcoes::*>(&d->membro)) {
      // A boolean never takes the next argument: "-janela false" sets it to true, and then "false"
      // ends the options.
      if (!valor) {
        o.** booleano = true;
        continue;
      }
      auto b = lerBooleano(*valor);
      if (!b) {
        return recusar(
            fmt::format("invalid boolean value {} for -{}: parse error", aspas(*valor), nome),
            programa);
      }
      o.** booleano = *b;
      continue;
    }
    if (!valor) {
      if (i == argumentos.size()) {
        return recusar(fmt::format("flag needs an argument: -{}", nome), programa);
      }
      // Taken whatever it looks like: "-painel -janela" stores "-janela" as the panel and opens no
      // window.
      valor = argumentos[i++];
    }
    if (auto* texto = std::get_if<std::string Opcoes::*>(&d->membro)) {
      o.** texto = std::string(*valor);
    } else {
      auto duracao = lerDuracao(*valor);
      if (!duracao) {
        return recusar(
            fmt::format("invalid value {} for flag -{}: parse error", aspas(*valor), nome),
            programa);
      }
      // Cannot throw: the two other alternatives were handled above.
      o.*std::get<std::chrono::nanoseconds Opcoes::*>(d->membro) = *duracao;
    }
  }
  return {o, 0, {}};
}

// Options that only adjust a mode, such as `manterCadastro` or `espelhoConsulta`, select nothing
// by themselves, so alone they lead to serve mode.
Modo escolherModo(const Opcoes& o) {
  if (o.desinstalar) return Modo::Desinstalar;
  if (!o.parear.empty()) return Modo::Parear;
  if (o.espelhoAgora) return Modo::Espelho;
  if (o.janela) return Modo::Janela;
  return Modo::Servir;
}

}  // namespace zelto::agente
