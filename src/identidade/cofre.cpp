#include "identidade/cofre.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "identidade/config.h"
#include <fmt/format.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/processo.h"

namespace zelto::identidade {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServico = "zelto-agente";
constexpr std::string_view kRotulo = "ZELTO agente: chave privada P-256 do dispositivo";

std::string_view aparar(std::string_view s) {
  constexpr std::string_view kBrancos = " \t\n\r\v\f";
  const auto ini = s.find_first_not_of(kBrancos);
  if (ini == std::string_view::npos) return {};
  return s.substr(ini, s.find_last_not_of(kBrancos) - ini + 1);
}

std::string minusculas(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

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

struct Saida {
  std::optional<std::string> falha;  // "exit status 1", or why it could not run; nullopt: success
  std::string texto;
};

Saida rodarSecretTool(std::vector<std::string> argumentos, std::optional<std::string> entrada,
                      bool juntarErros) {
  OpcoesProcesso o;
  o.programa = "secret-tool";
  if (auto achado = acharNoPath("secret-tool")) o.programa = achado->string();
  o.argumentos = std::move(argumentos);
  o.entrada = std::move(entrada);
  o.juntarErros = juntarErros;
  auto r = executar(o);
  if (!r) return {r.error().mensagem(), {}};
  if (r->status != 0) return {fmt::format("exit status {}", r->status), std::move(r->saida)};
  return {std::nullopt, std::move(r->saida)};
}

std::vector<std::string> argumentosItem(std::string_view acao, std::string_view deviceId) {
  return {std::string(acao), "servico", std::string(kServico), "device", std::string(deviceId)};
}

ModoCofre medir() {
  if (secretToolDisponivel()) return ModoCofre::SecretService;
  const char* env = std::getenv("ZELTO_VIDUDO_COFRE");
  if (env != nullptr && minusculas(env) == "arquivo") return ModoCofre::Arquivo;
  return ModoCofre::Nenhum;
}

}  // namespace

std::string_view nomeDoCofre(ModoCofre modo) {
  switch (modo) {
    case ModoCofre::SecretService:
      return "Secret Service do Linux (libsecret/secret-tool)";
    case ModoCofre::Arquivo:
      return "ARQUIVO 0600 (fallback declarado: esta maquina nao tem Secret Service)";
    case ModoCofre::Nenhum:
      break;
  }
  return "sem cofre: nenhum Secret Service nesta maquina";
}

bool secretToolDisponivel() {
  if (!acharNoPath("secret-tool")) return false;
  auto s = rodarSecretTool(argumentosItem("lookup", "__sonda__"), std::nullopt, true);
  if (!s.falha) return true;
  // A lookup that finds nothing fails silently; only these words mean there is no service.
  const std::string texto = minusculas(std::move(s.texto));
  for (std::string_view sinal : {"not provide", "org.freedesktop.secrets", "was not provided",
                                 "dbus", "cannot autolaunch"}) {
    if (texto.find(sinal) != std::string::npos) return false;
  }
  return true;
}

fs::path caminhoChaveArquivo(std::string_view deviceId) {
  return dirConfig() / fmt::format("chave-{}.pem", deviceId);
}

ModoCofre Cofre::emUso() {
  std::call_once(medido_, [this] { modo_ = medir(); });
  return modo_;
}

Resultado<> Cofre::guardarChave(std::string_view deviceId, std::string_view chavePem) {
  if (auto v = validarDispositivo(deviceId); !v) return v;
  switch (emUso()) {
    case ModoCofre::SecretService: {
      auto argumentos = argumentosItem("store", deviceId);
      argumentos.insert(argumentos.begin() + 1, fmt::format("--label={}", kRotulo));
      auto s = rodarSecretTool(std::move(argumentos), std::string(chavePem), true);
      if (s.falha) {
        return falha(fmt::format("secret-tool store: {}: {}", *s.falha, aparar(s.texto)));
      }
      return {};
    }
    case ModoCofre::Arquivo: {
      auto dir = criarDiretorio(dirConfig(), fs::perms::owner_all);
      if (!dir) return dir;
      return gravarAtomico(caminhoChaveArquivo(deviceId), chavePem,
                           fs::perms::owner_read | fs::perms::owner_write);
    }
    case ModoCofre::Nenhum:
      break;
  }
  return falha(
      "esta maquina nao tem Secret Service (libsecret) atendendo no bus da sessao; recuso gravar "
      "chave privada em arquivo. Instale gnome-keyring/KWallet, ou assuma o fallback com "
      "ZELTO_VIDUDO_COFRE=arquivo (o board vai mostrar o dispositivo como degradado)",
      Tipo::Recusado);
}

Resultado<std::string> Cofre::lerChave(std::string_view deviceId) {
  if (auto v = validarDispositivo(deviceId); !v) return falha(v.error());
  switch (emUso()) {
    case ModoCofre::SecretService: {
      auto s = rodarSecretTool(argumentosItem("lookup", deviceId), std::nullopt, false);
      if (s.falha) return falha(fmt::format("secret-tool lookup: {}", *s.falha));
      if (aparar(s.texto).empty()) {
        return falha(
            fmt::format("secret-tool lookup: nada guardado para o dispositivo {}", deviceId),
            Tipo::NaoEncontrado);
      }
      return std::move(s.texto);
    }
    case ModoCofre::Arquivo:
      return lerArquivo(caminhoChaveArquivo(deviceId));
    case ModoCofre::Nenhum:
      break;
  }
  return falha("esta maquina nao tem Secret Service (libsecret): nao ha de onde ler a chave",
               Tipo::Recusado);
}

Resultado<> Cofre::apagarChave(std::string_view deviceId) {
  if (auto v = validarDispositivo(deviceId); !v) return v;
  switch (emUso()) {
    case ModoCofre::SecretService: {
      auto s = rodarSecretTool(argumentosItem("clear", deviceId), std::nullopt, true);
      if (s.falha) {
        return falha(fmt::format("secret-tool clear: {}: {}", *s.falha, aparar(s.texto)));
      }
      return {};
    }
    case ModoCofre::Arquivo: {
      const auto caminho = caminhoChaveArquivo(deviceId);
      std::error_code ec;
      if (!fs::remove(caminho, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        return falha(fmt::format("remover {}: {}", caminho.string(), ec.message()));
      }
      return {};
    }
    case ModoCofre::Nenhum:
      break;
  }
  return {};
}

Cofre& cofrePadrao() {
  static Cofre cofre;
  return cofre;
}

ModoCofre cofreEmUso() { return cofrePadrao().emUso(); }
Resultado<> guardarChave(std::string_view deviceId, std::string_view chavePem) {
  return cofrePadrao().guardarChave(deviceId, chavePem);
}
Resultado<std::string> lerChave(std::string_view deviceId) {
  return cofrePadrao().lerChave(deviceId);
}
Resultado<> apagarChave(std::string_view deviceId) { return cofrePadrao().apagarChave(deviceId); }

}  // namespace zelto::identidade
