#pragma once
// The Playwright runtime launcher: starts the runtime's launch script with its own Node, waits for
// the announcement of the browser server on loopback, and keeps the result in a Chromium record.
// subirChromium runs on one thread (the supervisor's); a record is read-only once returned and
// may be read, and stopped, from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/erro.h"
#include "base/processo.h"
#include "base/relogio.h"
#include "base/variaveis.h"

namespace zelto::browser {

// The running runtime. Copies share the same process.
struct Chromium {
  // The runtime's Node process; used only to kill it. The reader of its output goes with it.
  std::shared_ptr<Processo> cmd;
  std::string WS;                                // announced endpoint, always "ws://127.0.0.1:..."
  std::int64_t PID = 0;                          // the browser's pid as announced; never signalled
  std::string PlaywrightVersao;                  // as announced
  std::filesystem::path dirTemporario = "/tmp";  // the runtime's, where its folder lives

  // Stops the Node process (never the announced PID) so that it cleans up: SIGTERM, which the
  // launch script handles by closing the browser and removing its profile, then SIGKILL when it
  // has not ended within `graca`. A runtime that had to be killed leaves its temporary folder
  // (the browser profile) behind, so that folder is removed here before returning. Nothing
  // without a process; safe to call more than once and from several threads. Blocks up to graca.
  void parar(Duracao graca = kGracaParada) const;

  static constexpr Duracao kGracaParada = std::chrono::seconds(5);
};

// parar on a record that may be absent.
void parar(const std::optional<Chromium>& chromium, Duracao graca = Chromium::kGracaParada);

// The launch script keeps each run in "<temporary directory>/zelto-runtime-XXXXXX", with the
// Node pid in its file "pid". Removes the folders of this pid under `base` (the child's TMPDIR,
// else /tmp); nothing else is touched.
void removerRestosDoRuntime(const std::filesystem::path& base, pid_t pidNode);
// The child's TMPDIR, else /tmp.
std::filesystem::path dirTemporarioDoRuntime(const Variaveis& variaveis);

// After the announcement the runtime's standard output is still read to its end, so that a
// chatty script never blocks on a full pipe: the first lines go to the log, quoted and cut, the
// rest is dropped.
inline constexpr int kLinhasDeSaidaNoLog = 5;
inline constexpr std::size_t kCorteLinhaDeSaida = 300;

inline constexpr const char* kVariavelRuntime = "ZELTO_VIDUDO_RUNTIME";
inline constexpr const char* kVariavelNavegadores = "PLAYWRIGHT_BROWSERS_PATH";

// The runtime directory: flagDir when not empty; else $ZELTO_VIDUDO_RUNTIME when not empty; else
// "runtime" beside the agent's executable, or beside the executable's directory, whichever exists
// first; else the relative path "runtime".
std::filesystem::path dirRuntime(std::string_view flagDir, const Variaveis& variaveis);
// The same, with the agent's executable given (nullopt when it cannot be known).
std::filesystem::path dirRuntime(std::string_view flagDir, const Variaveis& variaveis,
                                 const std::optional<std::filesystem::path>& executavel);
// The running executable with links resolved (/proc/self/exe), or nullopt.
std::optional<std::filesystem::path> executavelProprio();

// <runtimeDir>/node/bin/node, else <runtimeDir>/node/node, whichever exists; else logs a warning
// and returns "node", to be looked up on PATH.
std::string nodeDoRuntime(const std::filesystem::path& runtimeDir);

struct OpcoesChromium {
  // How long the runtime has to announce its endpoint before it is killed.
  Duracao limiteAnuncio = std::chrono::seconds(60);
  Relogio* relogio = nullptr;  // nullptr: relogioReal()
};

// Starts <runtimeDir>/launch-server.mjs with nodeDoRuntime's Node through `lancador` (working
// directory: the runtime directory; environment: the launcher's; standard error: the log file,
// or standard error without one) and waits for its announcement. The runtime's output is read by
// a thread the record owns, stopped and joined when the last copy of the record goes. Every
// failure after the start kills the child. A relative runtimeDir is made absolute first. Errors:
// NaoEncontrado when the launch script is missing.
[[nodiscard]] Resultado<Chromium> subirChromium(const std::filesystem::path& runtimeDir,
                                                const Lancador& lancador,
                                                const OpcoesChromium& opcoes = {});

// The endpoint with its path (the server's access secret) hidden, for logs: "ws://h:p/***".
std::string endpointParaLog(std::string_view ws);

}  // namespace zelto::browser
