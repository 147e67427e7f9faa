/*
 * Gathers the agent's health figures into one record and converts that record to and from JSON.
 * Events arrive through the marcar functions and pausar; coletarSaude combines them with the
 * kernel's counters, the disk and the callbacks in FontesSaude. CPU use is a rate between two
 * calls, so callers of coletarSaude share one stored sample. The reported state, that sample and
 * the run ledger each have their own lock, and no two are held together here.
 */
#include "desktop/saude.h"

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/registro_json.h"
#include "base/versao.h"

namespace zelto::desktop {

namespace {

constexpr auto kJanelaJobs = std::chrono::hours(24);

// The health message's members, in the order they are sent.
const std::array<CampoJson<Saude>, 13> kCampos{{
    {"cpuPercent", &Saude::CPUPercent},
    {"rssBytes", &Saude::RSSBytes},
    {"discoLivreBytes", &Saude::DiscoLivreBytes},
    {"chromiumUp", &Saude::ChromiumUp},
    {"chromiumPid", &Saude::ChromiumPID},
    {"playwrightVersion", &Saude::PlaywrightVersao},
    {"contextosAtivos", &Saude::ContextosAtivos},
    {"ultimoJobRunId", &Saude::UltimoJobRunID},
    {"ultimoJobEm", &Saude::UltimoJobEm},
    {"jobs24h", &Saude::Jobs24h},
    {"pausadoAte", &Saude::PausadoAte},
    {"agentVersion", &Saude::Versao},
    {"cofre", &Saude::Cofre},
}};

// The views point into linha, so its buffer has to outlive them. Runs of blanks count as one gap:
// "cpu  10 20" gives three fields.
std::vector<std::string_view> campos(std::string_view linha) {
  std::vector<std::string_view> v;
  std::size_t i = 0;
  while (i < linha.size()) {
    while (i < linha.size() && (linha[i] == ' ' || linha[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < linha.size() && linha[j] != ' ' && linha[j] != '\t') ++j;
    if (j > i) v.push_back(linha.substr(i, j - i));
    i = j;
  }
  return v;
}

std::optional<uint64_t> numero(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number that fits: "12kB", "-1", an empty field and an overflow all
  // give nullopt.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

nlohmann::ordered_json paraJson(const Saude& s) { return codificarRegistro(s, kCampos); }

Resultado<Saude> saudeDeJson(const nlohmann::json& j) {
  if (!j.is_object()) return falha("saude: nao e um objeto JSON", Tipo::Invalido);
  auto s = decodificarRegistro(j, kCampos);
  if (!s) {
    return falha(fmt::format("saude: membro {} com tipo errado", aspas(s.error().chave)),
                 Tipo::Invalido);
  }
  return *s;
}

// Check and insertion share one lock, so of two threads with the same new id just one gets true; a
// repeat leaves the first time in place.
bool RunLedger::registrar(const std::string& runId) {
  std::lock_guard lk(mu_);
  if (quando_.contains(runId)) return false;
  quando_.emplace(runId, relogio_.agoraCivil());
  ordem_.push_back(runId);
  if (ordem_.size() > kMaxRunIds) {
    // Erased before the pop, which destroys the key. The oldest id is forgotten, so it would count
    // as new if it came back.
    quando_.erase(ordem_.front());
    ordem_.pop_front();
  }
  return true;
}

// A run exactly janela old is left out. Ids dropped by the size limit are missing too, so the
// result is at most kMaxRunIds.
int64_t RunLedger::contarDesde(Duracao janela) const {
  std::lock_guard lk(mu_);
  const InstanteCivil limite =
      relogio_.agoraCivil() - std::chrono::duration_cast<InstanteCivil::duration>(janela);
  int64_t n = 0;
  for (const auto& [id, t] : quando_) {
    if (t > limite) ++n;
  }
  return n;
}

std::size_t RunLedger::tamanho() const {
  std::lock_guard lk(mu_);
  return ordem_.size();
}

EstadoMaquina::EstadoMaquina(Relogio& relogio, FontesSaude fontes)
    : relogio_(relogio), fontes_(std::move(fontes)), ledger_(relogio) {}

// Id and time change under one lock, so coletarSaude cannot pair one run's id with another's time.
void EstadoMaquina::marcarJob(const std::string& runId) {
  const InstanteCivil agora = relogio_.agoraCivil();
  std::lock_guard lk(estadoMutex_);
  ultimoJobRunID_ = runId;
  ultimoJobEm_ = agora;
}

void EstadoMaquina::marcarGateway(bool online) {
  std::lock_guard lk(estadoMutex_);
  gatewayOnline_ = online;
}

bool EstadoMaquina::gatewayEstaOnline() const {
  std::lock_guard lk(estadoMutex_);
  return gatewayOnline_;
}

void EstadoMaquina::pausar(InstanteCivil ate) {
  std::lock_guard lk(estadoMutex_);
  pausadoAte_ = ate;
}

// A pause ends by itself when the clock reaches its end, so the returned time may lie in the past.
std::pair<bool, InstanteCivil> EstadoMaquina::estaPausado() const {
  const InstanteCivil agora = relogio_.agoraCivil();
  std::lock_guard lk(estadoMutex_);
  return {agora < pausadoAte_, pausadoAte_};
}

Saude EstadoMaquina::coletarSaude() {
  std::string runId;
  InstanteCivil jobEm, pausa;
  {
    // Copied and released first: the file reads and callbacks below then do not hold up other
    // threads, and a callback may call estaPausado without a deadlock.
    std::lock_guard lk(estadoMutex_);
    runId = ultimoJobRunID_;
    jobEm = ultimoJobEm_;
    pausa = pausadoAte_;
  }
  Saude s;
  s.CPUPercent = cpuPercent();
  s.RSSBytes = rssProcesso();
  s.DiscoLivreBytes = discoLivre(fontes_.dirConfig);
  if (fontes_.browser) {
    if (auto b = fontes_.browser()) {
      s.ChromiumUp = true;
      s.ChromiumPID = b->pid;
      s.PlaywrightVersao = b->PlaywrightVersao;
    }
  }
  s.ContextosAtivos = fontes_.contextosAtivos ? fontes_.contextosAtivos() : 0;
  s.UltimoJobRunID = runId;
  if (jobEm != InstanteCivil{}) s.UltimoJobEm = rfc3339Local(jobEm);
  s.Jobs24h = ledger_.contarDesde(kJanelaJobs);
  if (relogio_.agoraCivil() < pausa) s.PausadoAte = rfc3339Local(pausa);
  s.Versao = std::string(kVersao);
  s.Cofre = fontes_.nomeCofre ? fontes_.nomeCofre() : std::string();
  return s;
}

// Share of non-idle time since the stored sample. With 1000 ticks, 800 of them idle, stored and
// 1200 and 950 read now, 50 of 200 ticks were busy: 25%. With nothing stored yet the result is the
// average since boot.
double EstadoMaquina::cpuPercent() {
  auto conteudo = lerArquivo(fontes_.raizProc / "stat");
  if (!conteudo) return 0;
  std::string_view texto = *conteudo;
  const std::string_view linha = texto.substr(0, texto.find('\n'));
  const auto f = campos(linha);
  if (f.size() < 5 || f[0] != "cpu") return 0;
  uint64_t total = 0, ocio = 0;
  for (std::size_t i = 1; i < f.size(); ++i) {
    auto v = numero(f[i]);
    if (!v) continue;
    total += *v;
    if (i == 4 || i == 5) ocio += *v;  // idle and iowait
  }
  const Instante agora = relogio_.agora();
  uint64_t dTot, dOcio;
  {
    std::lock_guard lk(cpuMutex_);
    // A reading just after the stored one spans a few ticks of the agent's own work (at start,
    // the state file's reading comes moments before the first health report) and would read as
    // 100%: it is answered as the first reading is, and the stored sample waits for the next.
    const bool cedo =
        cpuUltTot_ != 0 && total != cpuUltTot_ && agora - cpuUltEm_ < fontes_.janelaMinimaCpu;
    if (cedo) {
      dTot = total;
      dOcio = ocio;
    } else {
      dTot = total - cpuUltTot_;
      dOcio = ocio - cpuUltOcio_;
      cpuUltTot_ = total;
      cpuUltOcio_ = ocio;
      cpuUltEm_ = agora;
    }
  }
  // Two readings within one tick have equal totals; this avoids dividing by zero.
  if (dTot == 0) return 0;
  return (1.0 - static_cast<double>(dOcio) / static_cast<double>(dTot)) * 100.0;
}

uint64_t EstadoMaquina::rssProcesso() const {
  auto conteudo = lerArquivo(fontes_.raizProc / "self" / "statm");
  if (!conteudo) return 0;
  const auto f = campos(std::string_view(*conteudo).substr(0, conteudo->find('\n')));
  if (f.size() < 2) return 0;
  const uint64_t paginas = numero(f[1]).value_or(0);
  // The second field counts resident pages: 2560 pages of 4096 bytes are 10485760 bytes.
  return paginas * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t discoLivre(const std::filesystem::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return 0;
  // f_bavail leaves out blocks reserved for the superuser.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

// Steps of 1024 with one decimal: 1536 gives "1.5 KB", 5242880 gives "5.0 MB". The largest
// uint64_t stops at index 5, 'E', so neither the divisor nor the letters overrun.
std::string humanoBytes(uint64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  uint64_t divisor = 1024;
  int unidade = 0;
  for (uint64_t n = b / 1024; n >= 1024; n /= 1024) {
    divisor *= 1024;
    ++unidade;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(b) / static_cast<double>(divisor),
                     "KMGTPE"[unidade]);
}

}  // namespace zelto::desktop
