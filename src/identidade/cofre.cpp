/*
 * Stores, reads and deletes a device's private key through the secret-tool program or in a private
 * file, or refuses to hold it. CofreMedido picks one of these three on first use and forwards to
 * it. Their store, read and delete calls check the device id first, because it ends up in a
 * command line or a file name. All secret-tool runs pass through rodarSecretTool, which folds a
 * failed start, a timeout and a non-zero exit into one Saida; the key operations turn that into
 * errors, a timeout becoming Temporario.
 */
#include "identidade/cofre.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "identidade/config.h"
#include <fmt/format.h>

#include "base/arquivo.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/processo.h"

namespace zelto::identidade {

namespace {

namespace fs = std::filesystem;

// Part of the attributes that items are stored and looked up by: with another value, keys already
// stored would no longer be found.
constexpr std::string_view kServico = "zelto-agente";
// Only a label given to the item when it is stored; lookups do not use it.
constexpr std::string_view kRotulo = "ZELTO agente: chave privada P-256 do dispositivo";

// The identifier becomes a secret-tool argument and a file name: a leading "-" would be read as
// an option of secret-tool, and "/" or NUL would leave the configuration directory.
Resultado<> validarDispositivo(std::string_view deviceId) {
  if (deviceId.starts_with('-') || deviceId.find('/') != std::string_view::npos ||
      deviceId.find('\0') != std::string_view::npos) {
    return falha(fmt::format("identificador de dispositivo invalido: {}", aspas(deviceId)),
                 Tipo::Invalido);
  }
  return {};
}

// The outcome of one secret-tool run. After a lookup or a search, texto may hold the private key,
// so whoever drops it there clears it first.
struct Saida {
  std::optional<std::string> falha;  // "exit status 1", or why it could not run; nullopt: success
  std::string texto;
  bool estourou = false;  // killed after the time limit
};

// Runs secret-tool once and waits, at most st.limite. entrada is written to the program's input,
// and juntarErros adds its error output to texto, which callers want for messages but not when
// texto is to be the key.
Saida rodarSecretTool(const OpcoesSecretTool& st, std::vector<std::string> argumentos,
                      std::optional<std::string> entrada, bool juntarErros) {
  // Declared at function level because lancador may refer to it: it has to live until the process
  // has run.
  std::optional<Lancador> doProcesso;
  if (st.lancador == nullptr) doProcesso.emplace(Variaveis::doProcesso());
  const Lancador& lancador = st.lancador != nullptr ? *st.lancador : *doProcesso;
  OpcoesProcesso o;
  o.programa = st.programa;
  // When the program is not on the PATH, the name stays as configured, and it is left to executar
  // to report the failure.
  if (auto achado = lancador.acharNoPath(st.programa)) o.programa = achado->string();
  // Taken before the arguments are moved away, because the timeout log line needs it. Only the
  // action is logged, not the device id.
  const std::string acao = argumentos.empty() ? std::string() : argumentos.front();
  o.argumentos = std::move(argumentos);
  o.entrada = std::move(entrada);
  o.juntarErros = juntarErros;
  o.limite = st.limite;
  auto r = lancador.executar(o);
  // On a store this buffer is the private key. It is cleared as soon as the run is over, before
  // any of the returns below.
  if (o.entrada) cripto::limparSegredo(*o.entrada);
  if (!r) {
    // A Temporario from the launcher is taken as the time limit running out, typically a keyring
    // waiting for somebody to unlock it. Other errors mean that the program could not be run.
    if (r.error().tem(Tipo::Temporario)) {
      const std::string porque = fmt::format(
          "sem resposta em {}; processo encerrado (cofre indisponivel: chaveiro "
          "bloqueado esperando desbloqueio?)",
          duracaoCurta(std::chrono::duration_cast<std::chrono::nanoseconds>(st.limite)));
      logf("cofre indisponivel: secret-tool {} {}", acao, porque);
      return {porque, {}, true};
    }
    return {r.error().mensagem(), {}};
  }
  if (r->status != 0) {
    // The output is kept beside the failure: secretToolDisponivel searches it for signs of a
    // missing service, and store and clear quote it.
    Saida s{fmt::format("exit status {}", r->status), std::move(r->saida)};
    return s;
  }
  return {std::nullopt, std::move(r->saida)};
}

// Store, lookup, search and clear share these attribute pairs, so they all address the same item.
// For device "abc", a lookup becomes: lookup servico zelto-agente device abc.
std::vector<std::string> argumentosItem(std::string_view acao, std::string_view deviceId) {
  return {std::string(acao), "servico", std::string(kServico), "device", std::string(deviceId)};
}

// Lets callers tell a vault that did not answer in time, where trying later may work, from other
// failures.
Tipo tipoDa(const Saida& s) { return s.estourou ? Tipo::Temporario : Tipo::Outro; }

}  // namespace

std::string_view nomeDoCofre(ModoCofre modo) {
  switch (modo) {
    case ModoCofre::SecretService:
      return "Secret Service do Linux (libsecret/secret-tool)";
    case ModoCofre::Arquivo:
      return "ARQUIVO 0600 (fallback declarado: esta maquina nao tem Secret Service)";
    case ModoCofre::Nenhum:
      // Leaves the switch for the text below, which also answers for a value outside the
      // enumeration.
      break;
  }
  return "sem cofre: nenhum Secret Service nesta maquina";
}

// Finding the program is not enough, since it may be installed where no service answers, so a
// trial lookup follows. Its item need not exist; what counts is how the lookup fails.
bool secretToolDisponivel(const OpcoesSecretTool& o) {
  const bool achado = o.lancador != nullptr ? o.lancador->acharNoPath(o.programa).has_value()
                                            : acharNoPath(o.programa).has_value();
  if (!achado) return false;
  // Error output is joined in because the words searched for below are error messages.
  auto s = rodarSecretTool(o, argumentosItem("lookup", "__sonda__"), std::nullopt, true);
  if (!s.falha) return true;
  // A service that does not answer within the limit counts as absent, so CofreMedido moves on to
  // its next choice.
  if (s.estourou) return false;
  // A lookup that finds nothing fails silently; only these words mean there is no service. A bus
  // address that leads nowhere reads "Could not connect: ...".
  const std::string texto = minusculas(s.texto);
  // The text was lowercased, so every entry here must be lowercase too. "Could not connect: ..."
  // matches the last one and gives false; an exit status 1 with no text matches none and gives
  // true.
  for (std::string_view sinal : {"not provide", "org.freedesktop.secrets", "was not provided",
                                 "dbus", "cannot autolaunch", "could not connect"}) {
    if (texto.find(sinal) != std::string::npos) return false;
  }
  return true;
}

// ---- Secret Service

Resultado<> CofreSecretService::guardarChave(std::string_view deviceId, std::string_view chavePem) {
  if (auto v = validarDispositivo(deviceId); !v) return v;
  auto argumentos = argumentosItem("store", deviceId);
  // The label goes right after the action, ahead of the attribute pairs; the action has to stay
  // first, because rodarSecretTool takes its name from there.
  argumentos.insert(argumentos.begin() + 1, fmt::format("--label={}", kRotulo));
  // The key travels through the program's input and not as an argument, since other processes can
  // read a command line. The copy made here is cleared by rodarSecretTool.
  auto s = rodarSecretTool(o_, std::move(argumentos), std::string(chavePem), true);
  if (s.falha) {
    return falha(fmt::format("secret-tool store: {}: {}", *s.falha, aparar(s.texto)), tipoDa(s));
  }
  return {};
}

Resultado<std::string> CofreSecretService::lerChave(std::string_view deviceId) {
  if (auto v = validarDispositivo(deviceId); !v) return falha(v.error());
  // Error output stays separate here, so a warning from secret-tool cannot end up inside the key
  // text.
  auto s = rodarSecretTool(o_, argumentosItem("lookup", deviceId), std::nullopt, false);
  if (s.falha) {
    // Even a failed lookup may have printed something, so its output is cleared and left out of
    // the error messages below.
    cripto::limparSegredo(s.texto);
    // A locked keyring whose unlock prompt cannot be shown fails the lookup exactly as a missing
    // item does; a search, which never unlocks, still lists the item when it is there.
    if (!s.estourou && itemGuardado(deviceId)) {
      return falha(fmt::format("secret-tool lookup: {} (a chave existe, mas o chaveiro esta "
                               "bloqueado)",
                               *s.falha),
                   Tipo::Temporario);
    }
    return falha(fmt::format("secret-tool lookup: {}", *s.falha), tipoDa(s));
  }
  // This is the run that exited with 0 but printed nothing except blanks. The trimming serves the
  // test alone; the key is returned just as secret-tool printed it.
  if (aparar(s.texto).empty()) {
    return falha(fmt::format("secret-tool lookup: nada guardado para o dispositivo {}", deviceId),
                 Tipo::NaoEncontrado);
  }
  // texto is a member and not a local variable, so without the move the key would be copied and a
  // second copy left behind in s.
  return std::move(s.texto);
}

bool CofreSecretService::itemGuardado(std::string_view deviceId) {
  auto s = rodarSecretTool(o_, argumentosItem("search", deviceId), std::nullopt, false);
  // An unlocked item's listing carries its secret: nothing of it is kept.
  const bool listado = !s.falha && !aparar(s.texto).empty();
  // Cleared only after listado has been worked out from it.
  cripto::limparSegredo(s.texto);
  // A search that times out counts as "there", so lerChave reports a locked keyring (Temporario)
  // instead of a plain failure.
  return listado || s.estourou;
}

Resultado<> CofreSecretService::apagarChave(std::string_view deviceId) {
  if (auto v = validarDispositivo(deviceId); !v) return v;
  auto s = rodarSecretTool(o_, argumentosItem("clear", deviceId), std::nullopt, true);
  if (s.falha) {
    return falha(fmt::format("secret-tool clear: {}: {}", *s.falha, aparar(s.texto)), tipoDa(s));
  }
  return {};
}

// ---- File fallback

fs::path CofreArquivo::caminho(std::string_view deviceId) const {
  // Device "abc" gives chave-abc.pem. The id goes in unescaped, so callers must run
  // validarDispositivo first, as the three operations below do.
  return dir_ / fmt::format("chave-{}.pem", deviceId);
}

Resultado<> CofreArquivo::guardarChave(std::string_view deviceId, std::string_view chavePem) {
  if (auto v = validarDispositivo(deviceId); !v) return v;
  // The directory has to exist before the file can be written, and on a first run it may not.
  auto dir = criarDiretorioPrivado(dir_);
  if (!dir) return dir;
  // Owner read and write only, the 0600 that nomeDoCofre announces for this mode.
  return gravarAtomico(caminho(deviceId), chavePem, fs::perms::owner_read | fs::perms::owner_write);
}

Resultado<std::string> CofreArquivo::lerChave(std::string_view deviceId) {
  if (auto v = validarDispositivo(deviceId); !v) return falha(v.error());
  return lerArquivoPrivado(caminho(deviceId));
}

Resultado<> CofreArquivo::apagarChave(std::string_view deviceId) {
  if (auto v = validarDispositivo(deviceId); !v) return v;
  const auto c = caminho(deviceId);
  std::error_code ec;
  // Removing a file that is already gone is a success, so a deletion can be repeated; only a real
  // error, such as a denied permission, is reported.
  if (!fs::remove(c, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return falha(fmt::format("remover {}: {}", c.string(), ec.message()));
  }
  return {};
}

// ---- None

Resultado<> CofreAusente::guardarChave(std::string_view deviceId, std::string_view) {
  if (auto v = validarDispositivo(deviceId); !v) return v;
  return falha(
      "esta maquina nao tem Secret Service (libsecret) atendendo no bus da sessao; recuso gravar "
      "chave privada em arquivo. Instale gnome-keyring/KWallet, ou assuma o fallback com "
      "ZELTO_VIDUDO_COFRE=arquivo (o board vai mostrar o dispositivo como degradado)",
      Tipo::Recusado);
}

Resultado<std::string> CofreAusente::lerChave(std::string_view deviceId) {
  if (auto v = validarDispositivo(deviceId); !v) return falha(v.error());
  return falha("esta maquina nao tem Secret Service (libsecret): nao ha de onde ler a chave",
               Tipo::Recusado);
}

Resultado<> CofreAusente::apagarChave(std::string_view deviceId) {
  if (auto v = validarDispositivo(deviceId); !v) return v;
  // This vault stores nothing, so there is nothing to delete and the call succeeds, unlike storing
  // and reading.
  return {};
}

// ---- Measured

Cofre& CofreMedido::escolhido() {
  // The probe runs once, and threads arriving meanwhile wait for it. The choice then holds for the
  // life of the object: a keyring service that starts later is not noticed.
  std::call_once(medido_, [this] {
    if (secretToolDisponivel(o_.secretTool)) {
      escolhido_ = std::make_unique<CofreSecretService>(o_.secretTool);
    } else if (o_.fallbackArquivo) {
      // The file is used only when there is no service and the fallback was declared; without that
      // declaration the refusing vault is chosen.
      escolhido_ = std::make_unique<CofreArquivo>(o_.dirConfig);
    } else {
      escolhido_ = std::make_unique<CofreAusente>();
    }
  });
  return *escolhido_;
}

// Even asking for the mode may be the first use, and then it runs the probe and can block up to
// the secret-tool time limit.
ModoCofre CofreMedido::emUso() { return escolhido().emUso(); }
Resultado<> CofreMedido::guardarChave(std::string_view deviceId, std::string_view chavePem) {
  return escolhido().guardarChave(deviceId, chavePem);
}
Resultado<std::string> CofreMedido::lerChave(std::string_view deviceId) {
  return escolhido().lerChave(deviceId);
}
Resultado<> CofreMedido::apagarChave(std::string_view deviceId) {
  return escolhido().apagarChave(deviceId);
}

OpcoesCofre opcoesCofre(const fs::path& dirConfig, const Variaveis& variaveis) {
  OpcoesCofre o;
  o.dirConfig = dirConfig;
  const auto declarado = variaveis.ler("ZELTO_VIDUDO_COFRE");
  // "arquivo" in any letter case turns the fallback on. An unset variable or any other value
  // leaves it off, without a message.
  o.fallbackArquivo = declarado && minusculas(*declarado) == "arquivo";
  return o;
}

}  // namespace zelto::identidade
