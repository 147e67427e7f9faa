/*
 * Converts the agent's settings to config.json and back, resolves the directory and log path the
 * process uses, builds the capabilities map and points the log at a file. Encoding and decoding
 * share one table of JSON names and member pointers, so both directions agree on names. Paths go
 * from the environment through Raizes to abrirLogEmArquivo; the record goes through gravarConfig
 * and carregarConfig, which derive the file's path from the same function. ConfigCompartilhada
 * keeps a record in memory behind a mutex and writes nothing to disk.
 */
#include "identidade/config.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <variant>

#include "identidade/cofre.h"
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/registro_json.h"
#include "base/versao.h"

namespace zelto::identidade {

namespace {

namespace fs = std::filesystem;

// The file's member order is the record's.
const std::array<CampoJson<Config>, 12> kCampos{{
    {"deviceId", &Config::DeviceID},
    {"officeKey", &Config::OfficeKey},
    {"role", &Config::Role},
    {"certPem", &Config::CertPEM},
    {"caPem", &Config::CAPEM},
    {"certNotAfter", &Config::CertNotAfter},
    {"certFingerprint", &Config::CertFingerprint},
    {"backendUrl", &Config::BackendURL},
    {"gatewayUrl", &Config::GatewayURL},
    {"painelUrl", &Config::PainelURL},
    {"runtimeDir", &Config::RuntimeDir},
    {"renovarAntesDias", &Config::RenovarAntesDias},
}};

// gethostname need not terminate a name it had to truncate, so it is given 255 bytes of a zeroed
// 256-byte buffer and the last one stays as the terminator. On failure the name is empty, and
// capacidades reports it that way.
std::string nomeDoHost() {
  char nome[256] = {};
  if (::gethostname(nome, sizeof nome - 1) != 0) return {};
  return nome;
}

constexpr std::string_view kArquitetura =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "desconhecida";
#endif

constexpr std::string_view kCompilador =
#if defined(__clang__)
    "Clang " __clang_version__;
#else
    "GCC " __VERSION__;
#endif

}  // namespace

Raizes resolverRaizes(const char* home, const char* logEnv) {
  Raizes r;
  r.dirConfig = home == nullptr || *home == '\0' ? fs::path(".zelto-agente")
                                                 : fs::path(home) / ".zelto-agente";
  // Uses the dirConfig set just above: a home of "/home/u" and no logEnv give
  // /home/u/.zelto-agente/vidudo.log, while no home at all gives a path relative to the working
  // directory.
  r.log = logEnv != nullptr && *logEnv != '\0' ? fs::path(logEnv) : r.dirConfig / "vidudo.log";
  return r;
}

Raizes raizesDoAmbiente(const Variaveis& variaveis) {
  // These two own the text whose c_str() is passed on, so they have to live until resolverRaizes
  // has built its paths.
  const auto home = variaveis.ler("HOME");
  const auto log = variaveis.ler("ZELTO_VIDUDO_LOG");
  return resolverRaizes(home ? home->c_str() : nullptr, log ? log->c_str() : nullptr);
}

fs::path Raizes::config() const { return caminhoConfig(dirConfig); }

fs::path caminhoConfig(const fs::path& dirConfig) { return dirConfig / "config.json"; }

std::string codificarConfig(const Config& c) {
  return jsonIndentado(codificarRegistro(c, kCampos));
}

Resultado<Config> decodificarConfig(std::string_view bytes) {
  nlohmann::json j;
  // The parser reports malformed text, an empty file included, by throwing; it is turned into an
  // Invalido result here so that callers handle one kind of failure.
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return falha(fmt::format("decodificar config: {}", e.what()), Tipo::Invalido);
  }
  if (!j.is_object()) {
    return falha("decodificar config: o documento nao e um objeto JSON", Tipo::Invalido);
  }
  auto c = decodificarRegistro(j, kCampos);
  // One member of the wrong type fails the whole record, so the caller does not get a partly
  // filled Config.
  if (!c) {
    return falha(fmt::format("decodificar config: membro {} nao e {}", aspas(c.error().chave),
                             c.error().esperado),
                 Tipo::Invalido);
  }
  return *c;
}

Resultado<Config> carregarConfig(const fs::path& dirConfig) {
  auto bytes = lerArquivoPrivado(caminhoConfig(dirConfig));
  if (!bytes) return falha(bytes.error());
  return decodificarConfig(*bytes);
}

Resultado<> gravarConfig(const fs::path& dirConfig, const Config& c) {
  // The directory comes first because the file is written inside it; if this fails, config.json is
  // not touched.
  auto dir = criarDiretorioPrivado(dirConfig);
  if (!dir) return dir;
  return gravarAtomico(caminhoConfig(dirConfig), codificarConfig(c),
                       fs::perms::owner_read | fs::perms::owner_write);
}

nlohmann::ordered_json capacidades(const std::optional<std::string>& versaoPlaywright,
                                   std::string_view estadoWhatsapp, std::string_view nomeCofre) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["so"] = "linux";
  m["arch"] = kArquitetura;
  m["host"] = nomeDoHost();
  m["compilador"] = kCompilador;
  m["cofre"] = nomeCofre;
  // Both members come from the same optional, so playwrightVersion is present exactly when browser
  // is true.
  m["browser"] = versaoPlaywright.has_value();
  if (versaoPlaywright) m["playwrightVersion"] = *versaoPlaywright;
  m["vidudo"] = kVersao;
  m["whatsapp"] = estadoWhatsapp;
  m["word"] = true;
  return m;
}

void abrirLogEmArquivo(const Raizes& raizes) {
  const fs::path& caminho = raizes.log;
  if (caminho.has_parent_path()) {
    // The configuration directory is ours and is narrowed to 0700; a directory named through
    // ZELTO_VIDUDO_LOG is created 0700 when missing but otherwise left as its owner set it.
    const fs::path pai = caminho.parent_path();
    auto dir = pai == raizes.dirConfig ? criarDiretorioPrivado(pai)
                                       : criarDiretorio(pai, fs::perms::owner_all);
    if (!dir) {
      logf("log em arquivo indisponivel ({}): {}", caminho.string(), dir.error().mensagem());
      return;
    }
  }
  // The only rotation: at the start of serve mode, never while running.
  std::error_code ec;
  const auto tamanho = fs::file_size(caminho, ec);
  // A missing file sets ec and skips the rotation. The limit itself still fits: 8388608 bytes
  // stay, 8388609 are rotated. The rename replaces an earlier ".anterior", so one old log is kept;
  // if it fails, the current file simply goes on growing.
  if (!ec && tamanho > kLimiteRotacaoLog) {
    const fs::path anterior(caminho.string() + ".anterior");
    fs::rename(caminho, anterior, ec);
    if (!ec) (void)tornarPrivado(anterior);
  }
  // Opened after the rotation, since a descriptor opened before it would follow the renamed file.
  // O_APPEND puts each write at the current end, and O_CLOEXEC keeps the descriptor out of
  // programs this process executes.
  const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("log em arquivo indisponivel ({}): abrir {}: {}", caminho.string(), caminho.string(),
         std::system_category().message(errno));
    return;
  }
  // A log file left 0644 by an earlier version or by hand holds what this one writes: narrow it.
  if (auto p = tornarPrivado(caminho, fd); !p) {
    logf("log em arquivo: nao consegui restringir {} a 0600: {}", caminho.string(),
         p.error().mensagem());
  }
  // Reached even when narrowing the mode failed, which only logs a warning. The descriptor is
  // handed over open and is not closed here.
  usarArquivoDeLog(fd);
}

ConfigCompartilhada::ConfigCompartilhada(Config inicial)
    : atual_(std::make_shared<const Config>(std::move(inicial))) {}

// The lock covers only the copy of the pointer. The reader then uses the record without it, and
// its shared ownership keeps that record alive after a swap.
std::shared_ptr<const Config> ConfigCompartilhada::atual() const {
  std::lock_guard lk(mu_);
  return atual_;
}

void ConfigCompartilhada::trocarCertificado(std::string certPem, std::string caPem,
                                            std::string certNotAfter, std::string certFingerprint) {
  std::lock_guard lk(mu_);
  // The change is made on a private copy, and the pointer is swapped once all four members are
  // set, so a reader sees either the old certificate data or the new, not a mix. The other members
  // carry over.
  auto novo = std::make_shared<Config>(*atual_);
  novo->CertPEM = std::move(certPem);
  novo->CAPEM = std::move(caPem);
  novo->CertNotAfter = std::move(certNotAfter);
  novo->CertFingerprint = std::move(certFingerprint);
  atual_ = std::move(novo);
}

}  // namespace zelto::identidade
