// zelto-referencia: runs the local reference service, or issues a pairing code, or prints the
// release key. Usage in usoTexto below.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/arquivo.h"
#include "base/formato.h"
#include "referencia/banco.h"
#include "referencia/contexto.h"
#include "referencia/identidade.h"
#include "referencia/referencia.h"

namespace {

using namespace zelto;
using namespace zelto::referencia;

// Printed with fputs and not as a format string, so percent signs and braces stand for themselves.
// The defaults named here are not set in this program text: servir only overwrites a field of
// Opcoes when its option is given, so a changed default there must be copied here.
constexpr const char* kUso =
    R"(zelto-referencia: servico local de referencia (backend HTTP + gateway WebSocket)

uso:
  zelto-referencia [servir] --dados DIR [opcoes]
      roda backend, gateway e a interface de operador ate SIGINT/SIGTERM; imprime os enderecos
      e grava-os em DIR/referencia.json
  zelto-referencia codigo --dados DIR --escritorio CHAVE [--role estacao|servidor] [--validade 15m]
      emite um codigo de pareamento de 8 caracteres, de uso unico (o servico pode estar rodando)
  zelto-referencia chave-release --dados DIR
      imprime a chave publica Ed25519 de release em Base64 (a configuracao de build do agente)

opcoes de servir:
  --host H                    endereco do backend e do gateway (padrao 127.0.0.1)
  --porta-backend N           (0 = qualquer porta livre, o padrao)
  --porta-gateway N
  --porta-operador N          o operador escuta sempre em 127.0.0.1
  --espelho-dir DIR           consultas do espelho: DIR/<nome>.json e arquivos em DIR/blobs/
  --espelho-sintetico N       consultas sinteticas processos, clientes, prazos e arquivos com N
                              registros cada (padrao 0)
  --releases DIR              DIR/<versao>/<artefato> [+ notas.txt] (padrao DIR-de-dados/releases)
  --validade-certificado D    validade dos certificados emitidos (padrao 2160h)
  --validade-codigo D         (padrao 15m)    --validade-desafio D   (padrao 2m)
  --validade-token D          token das sessoes de espelho (padrao 1h)
  duracoes no formato 90s, 15m, 2h30m

enderecos:
  backend   http://HOST:P/api/agentes/...
  gateway   ws://HOST:P/vidudo/ws, ws://HOST:P/vidudo/tunnel?nonce=...
  navegador ws://127.0.0.1:P/browser/<deviceId>  (cliente Playwright; so do loopback)
  operador  http://127.0.0.1:P/  (pagina)  e  /operador/... (JSON):
    GET  /operador/dispositivos                       dispositivos, online, ultima saude
    POST /operador/codigos {"escritorio","role"}      emite codigo
    POST /operador/dispositivos/ID/job {"runId"}      job.note; devolve job.note.resultado
    POST /operador/dispositivos/ID/wa {"method","caminho","body"}   wa.req -> wa.res
    POST /operador/dispositivos/ID/word {"op","dados"}             word.req -> word.res
    POST /operador/dispositivos/ID/ping                            ping -> pong
    POST /operador/dispositivos/ID/mensagem {...}     envia a mensagem como esta
    POST /operador/dispositivos/ID/frame {"bytes","binario"}       quadro bruto (falha)
    POST /operador/dispositivos/ID/fechar             derruba o canal (falha)
    POST /operador/dispositivos/ID/revogar {"motivo"}
    GET  /operador/dispositivos/ID/mensagens          mensagens recebidas do dispositivo
    POST /operador/falhas/upgrade {"status","corpo","caminho"}     recusa o proximo upgrade
    POST /operador/falhas/handshake {"motivo"}        proximo handshake termina em "erro"
    POST /operador/falhas/atraso {"tipo","ms"}        atrasa a proxima mensagem desse tipo
    POST /operador/falhas/rota {"metodo","caminho","status","corpo","vezes","atrasoMs"}
    POST /operador/falhas/word-salvo {"status"}       status de word.salvo.resultado
    DELETE /operador/falhas                           limpa todas as falhas
    POST /operador/espelho/CONSULTA/alterar|apagar {"quantidade"}
    POST /operador/ajustes {"validadeCertificado":"2h"}
    GET  /operador/release/chave
)";

// Returns its argument so that callers can print and leave in one statement. Requested help goes
// to stdout, a usage error to stderr, where it cannot mix with output that a script captures.
int uso(int status) {
  std::fputs(kUso, status == 0 ? stdout : stderr);
  return status;
}

// The keys of v are option names without the leading dashes; a repeated option keeps its last
// value.
struct Args {
  std::string comando = "servir";
  std::map<std::string, std::string> v;
};

// Accepts an optional command word followed by options, and returns false for anything else.
// Option names are not checked here; the commands look up the ones they know.
bool lerArgs(int argc, char** argv, Args& a) {
  int i = 1;
  // A first argument that starts with a dash is already an option, so "--dados d" alone keeps the
  // default command.
  if (i < argc && argv[i][0] != '-') a.comando = argv[i++];
  for (; i < argc; ++i) {
    std::string k = argv[i];
    // Help ends the parsing at once, and main tests for it before it asks for a data directory.
    if (k == "-h" || k == "--help" || k == "-help") {
      a.comando = "ajuda";
      return true;
    }
    if (k.rfind("--", 0) != 0) return false;
    k = k.substr(2);
    // Only the first equals sign splits: "--host=a=b" gives the key "host" and the value "a=b".
    if (auto eq = k.find('='); eq != std::string::npos) {
      a.v[k.substr(0, eq)] = k.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next argument is the value whatever it looks like, so every option needs one and there
      // are no bare switches.
      a.v[k] = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// An absent option counts as success and leaves s alone, which keeps the default the caller has in
// it. Fractions of a second are cut off by the cast: 90.5 s becomes 90 s.
bool lerSegundos(const Args& a, const char* k, std::chrono::seconds& s) {
  auto it = a.v.find(k);
  if (it == a.v.end()) return true;
  auto d = lerDuracao(it->second);
  if (!d || d->count() <= 0) return false;
  s = std::chrono::duration_cast<std::chrono::seconds>(*d);
  return true;
}

// Follows the same convention as lerSegundos: absent means true with n untouched.
bool lerNumero(const Args& a, const char* k, std::size_t& n) {
  auto it = a.v.find(k);
  if (it == a.v.end()) return true;
  char* fim = nullptr;
  unsigned long long x = std::strtoull(it->second.c_str(), &fim, 10);
  // strtoull stops at the first character it cannot use, so "80x" leaves fim on the x. The empty
  // text needs its own test because there fim already stands on the terminator.
  if (it->second.empty() || *fim != '\0') return false;
  n = static_cast<std::size_t>(x);
  return true;
}

// Runs until a signal arrives. The at("dados") lookup relies on main having checked that the
// option is there.
int servir(const Args& a) {
  Opcoes o;
  o.dados = a.v.at("dados");
  if (auto it = a.v.find("host"); it != a.v.end()) o.host = it->second;
  if (auto it = a.v.find("espelho-dir"); it != a.v.end()) o.dirEspelho = it->second;
  if (auto it = a.v.find("releases"); it != a.v.end()) o.dirReleases = it->second;
  std::size_t pb = 0, pg = 0, po = 0;
  // The ports are read into wide integers and compared before they are narrowed; cast directly,
  // 70000 would turn into port 4464. The chain stops at the first bad option, and the service has
  // not been started by then.
  if (!lerNumero(a, "porta-backend", pb) || !lerNumero(a, "porta-gateway", pg) ||
      !lerNumero(a, "porta-operador", po) || pb > 65535 || pg > 65535 || po > 65535 ||
      !lerNumero(a, "espelho-sintetico", o.espelhoSintetico) ||
      !lerSegundos(a, "validade-certificado", o.validadeCertificado) ||
      !lerSegundos(a, "validade-codigo", o.validadeCodigo) ||
      !lerSegundos(a, "validade-desafio", o.validadeDesafio) ||
      !lerSegundos(a, "validade-token", o.validadeToken)) {
    return uso(2);
  }
  o.portaBackend = static_cast<std::uint16_t>(pb);
  o.portaGateway = static_cast<std::uint16_t>(pg);
  o.portaOperador = static_cast<std::uint16_t>(po);

  // Signals are taken by sigwait below, so every thread started from here on blocks them.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  // sigwait needs the signals blocked in this thread too; otherwise their default action would end
  // the process without the orderly stop below. Threads inherit this mask from their creator, so
  // the call must come before Referencia::iniciar.
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  auto r = Referencia::iniciar(o);
  if (!r) {
    std::fprintf(stderr, "zelto-referencia: %s\n", r.error().mensagem().c_str());
    return 1;
  }
  // The first star opens the result, the second the owning pointer in it.
  auto& ref = **r;
  // Built only after the start, because a port given as 0 has its real number from then on. The
  // ordered type keeps the members in the sequence written here.
  nlohmann::ordered_json info = {{"backend", ref.urlBackend()},
                                 {"gateway", ref.urlGateway()},
                                 {"operador", ref.urlOperador()},
                                 {"chavePublicaRelease", ref.chavePublicaRelease()}};
  (void)gravarAtomico(o.dados / "referencia.json", info.dump(2) + "\n");
  std::printf("backend   %s\ngateway   %s\noperador  %s\nchave publica de release: %s\n",
              ref.urlBackend().c_str(), ref.urlGateway().c_str(), ref.urlOperador().c_str(),
              ref.chavePublicaRelease().c_str());
  // Into a pipe stdout is buffered in blocks, so without the flush a parent process would wait for
  // the addresses while this one sits in sigwait.
  std::fflush(stdout);
  int sinal = 0;
  sigwait(&sinais, &sinal);
  std::fprintf(stderr, "zelto-referencia: parando (sinal %d)\n", sinal);
  // Destroys the service here, after the message and before the exit status is returned; ref must
  // not be used past this point.
  r->reset();
  return 0;
}

// Issues the code straight through the database without starting any server, so only the options,
// clock and database of the Contexto are filled in. Code that emitirCodigo comes to use must be
// set up here as well.
int codigo(const Args& a) {
  if (!a.v.count("escritorio")) return uso(2);
  Opcoes o;
  o.dados = a.v.at("dados");
  if (!lerSegundos(a, "validade", o.validadeCodigo)) return uso(2);
  // Creating the directory first lets a code be issued before the service has ever run.
  if (auto c = criarDiretorio(o.dados); !c) {
    std::fprintf(stderr, "zelto-referencia: %s\n", c.error().mensagem().c_str());
    return 1;
  }
  Contexto ctx;
  ctx.opcoes = o;
  ctx.relogio = &relogioReal();
  auto b = Banco::abrir(o.dados / "referencia.db");
  if (!b) {
    std::fprintf(stderr, "zelto-referencia: %s\n", b.error().mensagem().c_str());
    return 1;
  }
  ctx.banco = std::move(*b);
  auto role = a.v.count("role") ? a.v.at("role") : std::string("estacao");
  auto c = ctx.emitirCodigo(a.v.at("escritorio"), role);
  if (!c) {
    std::fprintf(stderr, "zelto-referencia: %s\n", c.error().mensagem().c_str());
    return 1;
  }
  // Only the code itself goes to stdout, so a script can capture it; the explanation goes to
  // stderr.
  std::printf("%s\n", c->codigo.c_str());
  std::fprintf(stderr, "codigo para o escritorio %s (role %s), valido ate %s\n",
               c->officeKey.c_str(), c->role.c_str(), rfc3339Utc(c->expira).c_str());
  return 0;
}

// Loading also creates missing keys, so this command may run before the first start and the
// service will then find the same release key.
int chaveRelease(const Args& a) {
  std::filesystem::path dados = a.v.at("dados");
  if (auto c = criarDiretorio(dados); !c) {
    std::fprintf(stderr, "zelto-referencia: %s\n", c.error().mensagem().c_str());
    return 1;
  }
  auto id = Identidade::carregar(dados, relogioReal());
  if (!id) {
    std::fprintf(stderr, "zelto-referencia: %s\n", id.error().mensagem().c_str());
    return 1;
  }
  std::printf("%s\n", (*id)->releasePublicaBase64().c_str());
  return 0;
}

}  // namespace

// Exit status 2 means wrong usage, 1 a command that failed and 0 success. The check for the data
// directory comes before the dispatch because all three commands read it with at().
int main(int argc, char** argv) {
  Args a;
  if (!lerArgs(argc, argv, a)) return uso(2);
  if (a.comando == "ajuda") return uso(0);
  if (!a.v.count("dados")) return uso(2);
  if (a.comando == "servir") return servir(a);
  if (a.comando == "codigo") return codigo(a);
  if (a.comando == "chave-release") return chaveRelease(a);
  return uso(2);
}
