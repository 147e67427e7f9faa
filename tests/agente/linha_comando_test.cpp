/*
 * Runs tables of argument lists through lerLinhaComando and, where the read succeeds, through
 * escolherModo to get the run mode. A read ends in one of two ways: options with an empty text, or
 * no options but a text to print and an exit status, 0 for help and 2 for a bad line. The argument
 * lists leave out the program name, which is a separate parameter used in the usage heading. The
 * help and bad-line tests compare the whole usage text, so a new option or a changed default has
 * to be entered in kUso as well.
 */
#include "agente/linha_comando.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::agente {
namespace {

using namespace std::chrono_literals;

// This is a raw string compared byte for byte: the tab before each description and the final
// newline both count. The version line belongs to the text and comes after the option list.
const std::string kUso = R"(Usage of zelto-vidudo:
  -parear string
    	codigo de pareamento (8 caracteres) emitido pelo admin do escritorio
  -backend string
    	URL do backend ZELTO (default "http://localhost:3000")
  -gateway string
    	URL do gateway (browser-service) (default "ws://localhost:3001")
  -role string
    	papel deste dispositivo: estacao|servidor (default "estacao")
  -op-office string
    	pede uma operacao no officeKey informado (prova do 403 entre escritorios)
  -runtime string
    	diretorio do runtime Playwright que o agente supervisiona
  -sem-browser
    	roda so o canal de controle, sem subir o Chromium local
  -update-intervalo duration
    	de quanto em quanto tempo checar o canal de release (default 30m0s)
  -sem-update
    	nao checa o canal de release (o binario continua o que esta em disco)
  -painel string
    	URL do painel do ZELTO que a bandeja abre
  -sem-bandeja
    	nao sobe o icone na bandeja (servidor sem sessao grafica)
  -renovar-antes duration
    	quanta folga antes do vencimento do certificado dispara a renovacao (padrao: 30 dias)
  -desinstalar
    	revoga o dispositivo no cadastro, apaga a chave do cofre e remove a config
  -manter-cadastro
    	com -desinstalar: limpa a maquina SEM revogar no cadastro
  -espelho-agora
    	roda UMA passada do espelho (G8) e imprime o placar
  -espelho-consulta string
    	com -espelho-agora: so esta consulta do manifesto, sem baixar blob
  -janela
    	abre a tela de status desta maquina e sai (e o que o icone do aplicativo executa)
versao 0.8.0
)";

// A case states just its differences from the defaults, so comparing whole Opcoes values also
// catches an option that changes a field it should leave alone. An empty function means that the
// line changes nothing.
struct CasoValido {
  std::vector<std::string> argumentos;
  std::function<void(Opcoes&)> esperado;  // applied to the defaults
};

// One dash or two, and a value after "=" or in the next argument, are all equal. The value starts
// after the first "=", so "-parear=a=b" gives "a=b". An option that needs a value takes the next
// argument even when it looks like an option: "-backend -gateway" sets backend to "-gateway". When
// an option is repeated the last one wins, so "-role=servidor -role x" leaves "x", and "-janela
// -janela=false" ends up false.
TEST(LinhaComandoTest, LeOpcoesComoOPacoteFlagDoGo) {
  const std::vector<CasoValido> casos = {
      {{}, [](Opcoes&) {}},
      {{"-parear", "AB12CD34"}, [](Opcoes& o) { o.parear = "AB12CD34"; }},
      {{"--parear=AB12CD34"}, [](Opcoes& o) { o.parear = "AB12CD34"; }},
      {{"-parear="}, [](Opcoes&) {}},
      {{"-parear=a=b"}, [](Opcoes& o) { o.parear = "a=b"; }},
      {{"-backend", "-gateway"}, [](Opcoes& o) { o.backend = "-gateway"; }},
      {{"-role=servidor", "-role", "x"}, [](Opcoes& o) { o.role = "x"; }},
      {{"-op-office", "k", "--runtime", "/rt", "-painel=http://p"},
       [](Opcoes& o) {
         // Three ways of writing a value are mixed on one line, to show that reading one leaves
         // the position right for the next.
         o.opOffice = "k";
         o.runtime = "/rt";
         o.painel = "http://p";
       }},
      {{"-espelho-agora", "-espelho-consulta", "processos"},
       [](Opcoes& o) {
         o.espelhoAgora = true;
         o.espelhoConsulta = "processos";
       }},
      // Booleans: the name alone, or any of strconv.ParseBool's forms after "=".
      {{"-sem-browser", "--sem-update", "-sem-bandeja", "-desinstalar", "-manter-cadastro",
        "-janela"},
       [](Opcoes& o) {
         o.semBrowser = o.semUpdate = o.semBandeja = true;
         o.desinstalar = o.manterCadastro = o.janela = true;
       }},
      {{"-sem-browser=true", "-sem-update=T", "-sem-bandeja=1", "-janela=TRUE", "-desinstalar=True",
        "-espelho-agora=t"},
       [](Opcoes& o) {
         // The six spellings of true here are true, T, 1, TRUE, True and t.
         o.semBrowser = o.semUpdate = o.semBandeja = o.janela = o.desinstalar = true;
         o.espelhoAgora = true;
       }},
      {{"-janela", "-janela=false", "-sem-browser=0", "-sem-update=F", "-sem-bandeja=FALSE"},
       [](Opcoes&) {}},
      // A boolean never takes the next argument: "false" is the first non-option.
      {{"-sem-browser", "false", "-janela"}, [](Opcoes& o) { o.semBrowser = true; }},
      // Durations.
      {{"-update-intervalo", "1h30m"}, [](Opcoes& o) { o.updateIntervalo = 90min; }},
      {{"-update-intervalo=1.5h"}, [](Opcoes& o) { o.updateIntervalo = 90min; }},
      {{"-update-intervalo=300ms"}, [](Opcoes& o) { o.updateIntervalo = 300ms; }},
      {{"-renovar-antes=720h"}, [](Opcoes& o) { o.renovarAntes = 720h; }},
      {{"-renovar-antes", "-2s"}, [](Opcoes& o) { o.renovarAntes = -2s; }},
      // The end of the options: a non-option, "-" alone, or "--".
      {{"-janela", "extra", "-desinstalar"}, [](Opcoes& o) { o.janela = true; }},
      {{"-", "-janela"}, [](Opcoes&) {}},
      {{"--", "-janela"}, [](Opcoes&) {}},
      {{"-janela", "--", "-x"}, [](Opcoes& o) { o.janela = true; }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(testing::PrintToString(c.argumentos));
    Opcoes esperado;
    c.esperado(esperado);
    auto r = lerLinhaComando(c.argumentos);
    // The options are dereferenced next, so a failed read has to stop the test here; the message
    // shows the parser's complaint.
    ASSERT_TRUE(r.opcoes.has_value()) << r.texto;
    EXPECT_EQ(*r.opcoes, esperado);
    EXPECT_EQ(r.texto, "");
  }
}

// Help wins over options already read: "-janela --h" returns no options, just the text. A value
// given to it, as in "-h=x", is ignored.
TEST(LinhaComandoTest, AjudaListaTodasAsOpcoesComStatusZero) {
  EXPECT_EQ(textoDeUso(), kUso);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-janela", "--h"}, {"-h=x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = lerLinhaComando(args);
    EXPECT_FALSE(r.opcoes.has_value());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.texto, kUso);
  }
  // The heading names the program as it was passed in. The 34 characters are 9 for "Usage of ", 23
  // for the path, then the colon and the newline.
  EXPECT_EQ(lerLinhaComando({"-h"}, "/opt/zelto/zelto-vidudo").texto.substr(0, 34),
            "Usage of /opt/zelto/zelto-vidudo:\n");
}

// Complaints about a known or unknown option name it with a single dash however it was typed, so
// "--nao-existe=1" is reported as "-nao-existe", while bad syntax such as "---janela" is quoted
// whole. Names are case-sensitive, and a duration needs a unit: "30" is refused.
TEST(LinhaComandoTest, LinhaRuimDaAQueixaDoGoEALista) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> casos = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nao-existe=1"}, "flag provided but not defined: -nao-existe"},
      {{"-Janela"}, "flag provided but not defined: -Janela"},
      {{"-parear"}, "flag needs an argument: -parear"},
      {{"-janela", "-update-intervalo"}, "flag needs an argument: -update-intervalo"},
      {{"-update-intervalo=abc"}, "invalid value \"abc\" for flag -update-intervalo: parse error"},
      {{"-update-intervalo", "30"}, "invalid value \"30\" for flag -update-intervalo: parse error"},
      {{"-renovar-antes="}, "invalid value \"\" for flag -renovar-antes: parse error"},
      {{"-sem-browser=sim"}, "invalid boolean value \"sim\" for -sem-browser: parse error"},
      {{"-janela="}, "invalid boolean value \"\" for -janela: parse error"},
      {{"---janela"}, "bad flag syntax: ---janela"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, queixa] : casos) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = lerLinhaComando(args);
    EXPECT_FALSE(r.opcoes.has_value());
    // Status 2 sets a bad line apart from a request for help, which prints the same list with
    // status 0.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.texto, queixa + "\n" + kUso);
  }
}

// Uninstalling beats pairing, pairing beats the mirror pass, and the mirror pass beats the window;
// with none of them the agent serves. An empty "-parear=" counts as not given, so the next mode in
// line is chosen. Options that merely adjust a mode, such as "-manter-cadastro" or
// "-espelho-consulta" alone, do not select it.
TEST(LinhaComandoTest, ModoSegueAPrecedencia) {
  const std::vector<std::pair<std::vector<std::string>, Modo>> casos = {
      {{}, Modo::Servir},
      {{"-sem-browser", "-op-office", "k"}, Modo::Servir},
      {{"-parear=AB12CD34", "-desinstalar"}, Modo::Desinstalar},
      {{"-parear=AB12CD34", "-espelho-agora"}, Modo::Parear},
      {{"-parear=", "-espelho-agora"}, Modo::Espelho},
      {{"-espelho-agora", "-janela"}, Modo::Espelho},
      {{"-janela"}, Modo::Janela},
      {{"-manter-cadastro"}, Modo::Servir},
      {{"-espelho-consulta", "q"}, Modo::Servir},
      {{"-parear="}, Modo::Servir},
  };
  for (const auto& [args, modo] : casos) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = lerLinhaComando(args);
    ASSERT_TRUE(r.opcoes.has_value());
    EXPECT_EQ(escolherModo(*r.opcoes), modo);
  }
}

}  // namespace
}  // namespace zelto::agente
