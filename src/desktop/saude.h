#pragma once
// The agent's small shared state about itself and the machine it runs on: the job ledger (each
// run id accepted once, at most 200 remembered), the last job, the gateway flag, the user's pause,
// and the health figures `Saude` assembled on demand from them and from /proc and statfs.
// Nothing here is persisted. Any thread.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::desktop {

struct Saude {
  double CPUPercent = 0;
  uint64_t RSSBytes = 0;
  uint64_t DiscoLivreBytes = 0;
  bool ChromiumUp = false;
  int64_t ChromiumPID = 0;
  std::string PlaywrightVersao;
  int64_t ContextosAtivos = 0;
  std::string UltimoJobRunID;
  std::string UltimoJobEm;
  int64_t Jobs24h = 0;
  std::string PausadoAte;
  std::string Versao;
  std::string Cofre;
};

// Every key always written, in the record's order.
nlohmann::ordered_json paraJson(const Saude& s);
// Reads what paraJson wrote; missing members stay empty, a member of the wrong type is Invalido.
Resultado<Saude> saudeDeJson(const nlohmann::json& j);

inline constexpr std::size_t kMaxRunIds = 200;

class RunLedger {
 public:
  explicit RunLedger(Relogio& relogio) : relogio_(relogio) {}
  RunLedger(const RunLedger&) = delete;
  RunLedger& operator=(const RunLedger&) = delete;

  // True when the run id was new and is now recorded; the oldest is forgotten past 200.
  bool registrar(const std::string& runId);
  // Run ids registered strictly after now minus janela.
  int64_t contarDesde(Duracao janela) const;
  std::size_t tamanho() const;

 private:
  Relogio& relogio_;
  mutable std::mutex mu_;
  std::deque<std::string> ordem_;                // protegido por mu_
  std::map<std::string, InstanteCivil> quando_;  // protegido por mu_ (also the set of ids seen)
};

struct InfoBrowser {
  int64_t pid = 0;
  std::string PlaywrightVersao;
};

// Where the figures come from; the callbacks are read once per collection.
struct FontesSaude {
  std::filesystem::path raizProc = "/proc";  // tests point it at a directory of their own
  std::filesystem::path dirConfig;           // measured by discoLivre
  std::function<std::optional<InfoBrowser>()> browser;
  std::function<int64_t()> contextosAtivos;
  std::function<std::string()> nomeCofre;
  // A CPU reading closer than this to the stored sample is answered as the first one is.
  Duracao janelaMinimaCpu = std::chrono::seconds(1);
};

class EstadoMaquina {
 public:
  EstadoMaquina(Relogio& relogio, FontesSaude fontes);
  EstadoMaquina(const EstadoMaquina&) = delete;
  EstadoMaquina& operator=(const EstadoMaquina&) = delete;

  RunLedger& ledger() { return ledger_; }
  void marcarJob(const std::string& runId);
  void marcarGateway(bool online);
  bool gatewayEstaOnline() const;
  void pausar(InstanteCivil ate);
  // (now strictly before the pause's end, the end)
  std::pair<bool, InstanteCivil> estaPausado() const;

  Saude coletarSaude();
  // Busy share of all CPUs since the previous call by any caller; 0 when unmeasurable. The first
  // call, and one within janelaMinimaCpu of the stored sample, give the average since boot.
  double cpuPercent();
  uint64_t rssProcesso() const;

 private:
  Relogio& relogio_;
  FontesSaude fontes_;
  RunLedger ledger_;
  mutable std::mutex estadoMutex_;
  std::string ultimoJobRunID_;   // protegido por estadoMutex_
  InstanteCivil ultimoJobEm_{};  // protegido por estadoMutex_
  bool gatewayOnline_ = false;   // protegido por estadoMutex_
  InstanteCivil pausadoAte_{};   // protegido por estadoMutex_
  std::mutex cpuMutex_;
  uint64_t cpuUltTot_ = 0;   // protegido por cpuMutex_
  uint64_t cpuUltOcio_ = 0;  // protegido por cpuMutex_
  Instante cpuUltEm_{};      // protegido por cpuMutex_
};

uint64_t discoLivre(const std::filesystem::path& dir);
// "1023 B", "1.0 KB", "1024.0 KB", "117.7 MB", "16.0 EB"
std::string humanoBytes(uint64_t b);

}  // namespace zelto::desktop
