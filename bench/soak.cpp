// A soak with faults: serve mode of the built zelto-vidudo (its own HOME, the file vault, the
// Playwright runtime when one is found) against the in-process reference service, for a given
// time, while one table of seeded tracks runs work (tunnels with traffic, document sessions with
// saves, job notes, WhatsApp sends, mirror passes) and faults (the gateway dropped, the gateway
// not reading, the backend answering 500, the WhatsApp client and the browser server killed).
// It samples the agent's descriptors, threads, memory and descendants into a CSV, and keeps a
// ledger of every job note, save, tunnel message and send: delivered, reported failed, failed in
// the sender's sight (the channel dropped before the agent read it), or lost silently.
//
// Usage: bench_soak [minutes] [seed] [output folder]   (30, 1, /tmp/bench_soak_<pid>)

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/base64.h"
#include "base/cripto.h"
#include "base/log.h"
#include "base/processo.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/runtime_montado.h"
#include "referencia/cliente_ws.h"
#include "referencia/referencia.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// ------------------------------------------------------------------ the ledger

enum class Desfecho {
  Aberto,         // sent, outcome not known yet; still open at the end: lost silently
  Entregue,       // the peer has it (byte-exact where it can be checked)
  FalhaRelatada,  // the agent said it failed: an error answer, a failure note or line, a
                  // tunnel it closed
  FalhaVista,     // the channel dropped before the agent read it: the sender saw the failure
};

const char* nome(Desfecho d) {
  switch (d) {
    case Desfecho::Aberto:
      return "PERDIDO";
    case Desfecho::Entregue:
      return "entregue";
    case Desfecho::FalhaRelatada:
      return "falha relatada";
    case Desfecho::FalhaVista:
      return "falha vista pelo remetente";
  }
  return "?";
}

class Livro {
 public:
  void abrir(const std::string& tipo, const std::string& id, double t) {
    std::lock_guard lk(mu_);
    itens_[{tipo, id}] = {Desfecho::Aberto, "", t};
  }
  void fechar(const std::string& tipo, const std::string& id, Desfecho d, std::string detalhe) {
    std::lock_guard lk(mu_);
    auto& i = itens_[{tipo, id}];
    i.desfecho = d;
    i.detalhe = std::move(detalhe);
  }
  std::optional<Desfecho> desfecho(const std::string& tipo, const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = itens_.find({tipo, id});
    if (it == itens_.end()) return std::nullopt;
    return it->second.desfecho;
  }
  // Counts per type and outcome, then every item left open, then the failures' reasons.
  std::string relatorio() {
    std::lock_guard lk(mu_);
    std::map<std::string, std::map<Desfecho, int>> contas;
    std::map<std::string, int> motivos;
    std::string perdidos;
    for (const auto& [chave, i] : itens_) {
      ++contas[chave.first][i.desfecho];
      if (i.desfecho == Desfecho::Aberto) {
        perdidos += fmt::format("  PERDIDO {} {} (t={:.0f}s) {}\n", chave.first, chave.second, i.t,
                                i.detalhe);
      } else if (i.desfecho != Desfecho::Entregue) {
        ++motivos[fmt::format("{} / {}: {}", chave.first, nome(i.desfecho), i.detalhe)];
      }
    }
    std::string s = fmt::format("{:<10} {:>8} {:>9} {:>15} {:>11} {:>9}\n", "livro", "enviados",
                                "entregues", "falha relatada", "falha vista", "PERDIDOS");
    for (auto& [tipo, c] : contas) {
      int total = 0;
      for (auto& [d, n] : c) total += n;
      s += fmt::format("{:<10} {:>8} {:>9} {:>15} {:>11} {:>9}\n", tipo, total,
                       c[Desfecho::Entregue], c[Desfecho::FalhaRelatada], c[Desfecho::FalhaVista],
                       c[Desfecho::Aberto]);
    }
    s += perdidos.empty() ? "nenhum item perdido em silencio\n" : perdidos;
    for (auto& [m, n] : motivos) s += fmt::format("  {:>5}x {}\n", n, m);
    return s;
  }

 private:
  struct Item {
    Desfecho desfecho;
    std::string detalhe;
    double t;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Item> itens_;  // protegido por mu_
};

// ------------------------------------------------------------------ the agent seen from /proc

std::string lerTexto(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::size_t entradas(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), fim; !ec && it != fim; it.increment(ec)) ++n;
  return n;
}

long kb(pid_t pid, const std::string& campo) {
  std::istringstream f(lerTexto(fmt::format("/proc/{}/status", pid)));
  for (std::string l; std::getline(f, l);) {
    if (l.starts_with(campo + ":")) return std::stol(l.substr(campo.size() + 1));
  }
  return -1;
}

struct Descendente {
  pid_t pid;
  char estado;
  std::string comando;
};

// Every descendant of `raiz`, zombies included.
std::vector<Descendente> descendentes(pid_t raiz) {
  std::multimap<pid_t, Descendente> filhos;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = lerTexto(it->path() / "stat");
    const auto fecha = stat.rfind(')');
    if (fecha == std::string::npos || fecha + 4 > stat.size()) continue;
    std::istringstream resto(stat.substr(fecha + 2));
    char estado = '?';
    pid_t pai = 0;
    resto >> estado >> pai;
    std::string cmd = lerTexto(it->path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.empty()) cmd = stat.substr(0, fecha + 1);  // a zombie keeps only its name
    filhos.emplace(pai, Descendente{std::stoi(n), estado, cmd});
  }
  std::vector<Descendente> v;
  std::vector<pid_t> fila{raiz};
  while (!fila.empty()) {
    const pid_t p = fila.back();
    fila.pop_back();
    for (auto [a, b] = filhos.equal_range(p); a != b; ++a) {
      v.push_back(a->second);
      fila.push_back(a->second.pid);
    }
  }
  return v;
}

struct Amostra {
  double t = 0;
  std::size_t fds = 0, threads = 0, descendentes = 0, zumbis = 0;
  std::size_t fora = 0;  // processes of the browser server's folder outside the agent's tree
  long rssKb = 0, hwmKb = 0;
};

// Processes whose command line names `marca` (the browser server's temporary folder), alive.
std::set<pid_t> processosCom(const std::string& marca) {
  std::set<pid_t> v;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (lerTexto(it->path() / "cmdline").find(marca) != std::string::npos) v.insert(std::stoi(n));
  }
  return v;
}

Amostra amostrar(pid_t pid, double t, const fs::path& dirBrowser = {}) {
  Amostra a;
  a.t = t;
  a.fds = entradas(fmt::format("/proc/{}/fd", pid));
  a.threads = entradas(fmt::format("/proc/{}/task", pid));
  a.rssKb = kb(pid, "VmRSS");
  a.hwmKb = kb(pid, "VmHWM");
  std::set<pid_t> daArvore;
  for (const auto& p : descendentes(pid)) {
    ++a.descendentes;
    if (p.estado == 'Z') ++a.zumbis;
    daArvore.insert(p.pid);
  }
  if (!dirBrowser.empty()) {
    for (pid_t p : processosCom(dirBrowser.string())) a.fora += daArvore.contains(p) ? 0 : 1;
  }
  return a;
}

// ------------------------------------------------------------------ the agent's log

// The agent's standard error, read as it grows; searches start at a given offset.
class Log {
 public:
  explicit Log(fs::path p) : caminho_(std::move(p)) {}
  // Offset of the first occurrence of `texto` at or after `desde`, or npos.
  std::size_t achar(const std::string& texto, std::size_t desde = 0) {
    std::lock_guard lk(mu_);
    ler();
    return texto_.find(texto, desde);
  }
  std::size_t tamanho() {
    std::lock_guard lk(mu_);
    ler();
    return texto_.size();
  }

 private:
  void ler() {
    std::ifstream f(caminho_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(texto_.size()));
    std::stringstream ss;
    ss << f.rdbuf();
    texto_ += ss.str();
  }
  fs::path caminho_;
  std::mutex mu_;
  std::string texto_;  // protegido por mu_
};

// ------------------------------------------------------------------ the soak

constexpr auto kTentativaEncerrar = 5s;
constexpr auto kEsperaDoSalvo = 140s;  // past the agent's 120 s wait for an upload's answer
constexpr auto kLeituraTunel = 15s;    // a reply that takes longer counts as lost
constexpr int kMensagensPorTunel = 12;
const char* const kNumero = "5511988887777";

struct Soak {
  fs::path raiz;
  std::unique_ptr<zelto::referencia::Referencia> ref;
  std::string deviceId;
  std::optional<zelto::Processo> agente;
  std::unique_ptr<Log> log;
  Livro livro;
  Relogio::time_point t0 = Relogio::now();
  std::mt19937_64 semente;
  fs::path duploDir;
  std::vector<std::string> ambiente;
  fs::path programa;
  bool comBrowser = false;

  // What the gateway received: the digests of uploads by session.
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> salvosRecebidos;  // protegido por mu
  std::vector<std::string> sessoesPorEncerrar;                    // protegido por mu
  struct Salvo {
    std::string chave, sessao, sha;
  };
  std::vector<Salvo> salvos;            // protegido por mu
  std::map<std::string, int> contagem;  // protegido por mu

  std::vector<std::jthread> extras;  // work a fault started; joined before the end figures
  fs::path dirBrowser;               // the browser server's own temporary folder

  double agora() const { return std::chrono::duration<double>(Relogio::now() - t0).count(); }
  void contar(const std::string& o) {
    std::lock_guard lk(mu);
    ++contagem[o];
  }
  bool online() {
    auto ds = ref->dispositivos();
    return ds && !ds->empty() && (*ds)[0].online;
  }
  void receber(const json& m) {
    if (m.value("type", "") != "word.salvo") return;
    std::string sha;
    if (m.contains("conteudoSha256")) {
      sha = m.value("conteudoSha256", "");
    } else if (auto c = zelto::decodificarBase64(m.value("conteudoBase64", ""))) {
      sha = zelto::cripto::shaHex(*c);
    }
    std::lock_guard lk(mu);
    salvosRecebidos.insert({m.value("sessionId", ""), sha});
  }
  bool salvoRecebido(const std::string& sessao, const std::string& sha) {
    std::lock_guard lk(mu);
    return salvosRecebidos.contains({sessao, sha});
  }

  // Whether an operator call reached the agent at all: offline means it was never sent.
  static bool naoEnviado(const zelto::Erro& e) { return e.tem(zelto::Tipo::NaoEncontrado); }

  // ---- work

  void jobNote(std::uint64_t n) {
    const std::string run = fmt::format("soak-run-{}", n);
    const double t = agora();
    auto r = ref->enviarJob(deviceId, run);
    if (!r && naoEnviado(r.error())) return contar("job nao enviado (offline)");
    livro.abrir("job", run, t);
    if (r && r->value("aceito", false)) {
      return livro.fechar("job", run, Desfecho::Entregue, "");
    }
    if (r) return livro.fechar("job", run, Desfecho::FalhaRelatada, r->value("motivo", ""));
    // No answer: the agent's own log says whether it took the note.
    if (log->achar("job.note aceito: runId=" + run + "\n") != std::string::npos) {
      return livro.fechar("job", run, Desfecho::Entregue,
                          "resposta perdida: " + r.error().mensagem());
    }
    livro.fechar("job", run, Desfecho::FalhaVista, r.error().mensagem());
  }

  void waEnvio(std::uint64_t n) {
    const std::string texto = fmt::format("soak-wa-{}", n);
    const double t = agora();
    auto r = ref->enviarWa(deviceId, "POST", "message/sendText/soak",
                           json{{"number", kNumero}, {"text", texto}});
    if (!r && naoEnviado(r.error())) return contar("wa nao enviado (offline)");
    livro.abrir("wa", texto, t);
    if (!r) {
      // Without its answer, the double's record says whether the send reached the client.
      const bool noCliente =
          lerTexto(duploDir / "registro.jsonl").find("\"" + texto + "\"") != std::string::npos;
      return livro.fechar("wa", texto, noCliente ? Desfecho::Entregue : Desfecho::FalhaVista,
                          r.error().mensagem());
    }
    const int status = r->value("status", 0);
    if (status == 201) return livro.fechar("wa", texto, Desfecho::Entregue, "");
    livro.fechar("wa", texto, Desfecho::FalhaRelatada,
                 fmt::format("{} {}", status, (*r)["body"].value("message", "")));
  }

  // One tunnel: the Playwright handshake, then messages of varying size, text and binary, each
  // answered by the browser server under its id.
  void tunel(std::uint64_t n, std::mt19937_64& rng) {
    int status = 0;
    std::string corpo;
    auto c = zelto::teste::ClienteWs::conectar(ref->portaGateway(), "/browser/" + deviceId, &status,
                                               &corpo);
    const std::string id = fmt::format("tunel-{}", n);
    if (!c) {
      const std::string erro = c.error().mensagem();
      if (status == 404 || erro.starts_with("conectar"))
        return contar("tunel nao pedido (offline)");
      if (!c.error().tem(zelto::Tipo::Recusado) || (status == 200 && corpo.empty())) {
        // No HTTP answer at all: a gateway dropped meanwhile closes the browser's request.
        livro.abrir("tunel", id, agora());
        return livro.fechar(
            "tunel", id, erro == "handshake sem resposta" ? Desfecho::Aberto : Desfecho::FalhaVista,
            erro);
      }
      livro.abrir("tunel", id, agora());
      // 502 carries the agent's "tunnel.falha". Without it (504), the agent's log may still
      // show the failure it sent, on a channel the gateway was not reading.
      const json r = json::parse(corpo, nullptr, false);
      const std::string nonce = r.is_object() ? r.value("nonce", "") : "";
      const std::size_t pedido =
          nonce.empty() ? std::string::npos
                        : log->achar("tunel pedido pelo servidor (nonce=" + nonce.substr(0, 8));
      const std::size_t falhou =
          pedido == std::string::npos ? std::string::npos : log->achar("tunel NAO abriu", pedido);
      const std::size_t proximo = log->achar("tunel pedido pelo servidor", pedido + 1);
      const bool relatado = status == 502 || (falhou != std::string::npos && falhou < proximo);
      // A request the agent never logged went on a channel it had already dropped (its write
      // limit, while the gateway was not reading): the gateway's own write was lost.
      const bool nuncaChegou = status == 504 && !nonce.empty() && pedido == std::string::npos;
      return livro.fechar(
          "tunel", id,
          relatado ? Desfecho::FalhaRelatada
                   : (nuncaChegou ? Desfecho::FalhaVista : Desfecho::Aberto),
          fmt::format("HTTP {}{} {}", status, status == 502 ? "" : " nonce=" + nonce.substr(0, 8),
                      r.is_object() ? r.value("motivo", "").substr(0, 90) : corpo.substr(0, 90)));
    }
    livro.abrir("tunel", id, agora());
    livro.fechar("tunel", id, Desfecho::Entregue, "");
    auto& ws = **c;
    std::map<int, std::string> esperados;
    auto enviar = [&](int k, const std::string& metodo, json params, bool binario) {
      const std::string chave = fmt::format("{}#{}", id, k);
      livro.abrir("msg-tunel", chave, agora());
      const json m{{"id", k},
                   {"guid", k == 1 ? "" : "soak"},
                   {"method", metodo},
                   {"params", std::move(params)},
                   {"metadata", {{"wallTime", 0}}}};
      if (auto r = ws.enviar(m.dump(), binario); !r) {
        return livro.fechar("msg-tunel", chave, Desfecho::FalhaRelatada, "tunel fechado");
      }
      esperados[k] = chave;
    };
    enviar(1, "initialize", json{{"sdkLanguage", "javascript"}}, false);
    std::uniform_int_distribution<int> tamanho(0, 64 * 1024);
    for (int k = 2; k <= kMensagensPorTunel + 1; ++k) {
      enviar(k, "soak", json{{"carga", std::string(static_cast<std::size_t>(tamanho(rng)), 'z')}},
             k % 2 == 0);
    }
    while (!esperados.empty()) {
      auto q = ws.ler(std::chrono::duration_cast<std::chrono::milliseconds>(kLeituraTunel));
      if (!q) {
        // A dropped tunnel is how the agent reports its end; silence is not.
        const bool calado = q.error().tem(zelto::Tipo::Temporario);
        for (auto& [k, chave] : esperados) {
          livro.fechar("msg-tunel", chave, calado ? Desfecho::Aberto : Desfecho::FalhaRelatada,
                       calado ? "sem resposta e tunel aberto" : "tunel fechado");
        }
        return;
      }
      const json r = json::parse(q->dados, nullptr, false);
      if (!r.is_object() || !r.contains("id") || !r["id"].is_number_integer()) continue;
      if (auto it = esperados.find(r["id"].get<int>()); it != esperados.end()) {
        livro.fechar("msg-tunel", it->second, Desfecho::Entregue, "");
        esperados.erase(it);
      }
    }
    ws.fechar();
  }

  // A document session: opened, saved several times (each save waited for until the agent says
  // what became of it), closed. Sessions left open by a failed close are closed later.
  // `aberto` runs once the session is open (or could not be opened), before the first save.
  void documento(
      std::uint64_t n, std::mt19937_64& rng, std::stop_token parada, std::size_t tamanhoFixo = 0,
      const std::function<void()>& aberto = [] {}) {
    encerrarPendentes();
    const std::string sessao = fmt::format("soak-doc-{}", n);
    std::string inicial = "documento inicial " + sessao;
    auto r = ref->enviarWord(deviceId, "abrir",
                             json{{"sessionId", sessao},
                                  {"nome", "peticao " + std::to_string(n)},
                                  {"fileId", n},
                                  {"conteudoBase64", zelto::codificarBase64(inicial)}});
    aberto();
    if (!r || (*r).value("status", 0) != 200) {
      contar(!r && naoEnviado(r.error())
                 ? "documento nao aberto (offline)"
                 : fmt::format("documento nao aberto: {}",
                               r ? std::to_string(r->value("status", 0)) : r.error().mensagem()));
      // It may be open in the agent all the same: close it once the channel is back.
      std::lock_guard lk(mu);
      sessoesPorEncerrar.push_back(sessao);
      return;
    }
    const fs::path caminho = (*r)["body"].value("caminho", "");
    std::uniform_int_distribution<int> salvamentos(2, 5);
    std::lognormal_distribution<double> tamanho(std::log(16 * 1024.0), 1.6);
    const int k = salvamentos(rng);
    for (int i = 0; i < k && !parada.stop_requested(); ++i) {
      const auto bytes =
          tamanhoFixo > 0
              ? tamanhoFixo
              : std::min<std::size_t>(static_cast<std::size_t>(tamanho(rng)) + 1, 3u << 20);
      std::string conteudo(bytes, '\0');
      for (auto& ch : conteudo) ch = static_cast<char>(rng());
      salvar(sessao, caminho, conteudo, i % 2 == 1);
    }
    if (!ref->enviarWord(deviceId, "encerrar", json{{"sessionId", sessao}})) {
      std::lock_guard lk(mu);
      sessoesPorEncerrar.push_back(sessao);
    }
  }

  void salvar(const std::string& sessao, const fs::path& caminho, const std::string& conteudo,
              bool porRename) {
    const std::string sha = zelto::cripto::shaHex(conteudo);
    const std::string chave = fmt::format("{}@{}", sessao, sha.substr(0, 12));
    const std::size_t desde = log->tamanho();
    if (porRename) {
      const fs::path tmp = caminho.string() + ".tmp";
      if (!zelto::gravarAtomico(tmp, conteudo)) return contar("salvo nao escrito");
      std::error_code ec;
      fs::rename(tmp, caminho, ec);
      if (ec) return contar("salvo nao escrito");
    } else {
      std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
      f << conteudo;
      if (!f.flush()) return contar("salvo nao escrito");
    }
    livro.abrir("salvo", chave, agora());
    {
      std::lock_guard lk(mu);
      salvos.push_back({chave, sessao, sha});
    }
    const std::string marca = fmt::format("[WORD] sessao={} ", sessao);
    const auto fim = Relogio::now() + kEsperaDoSalvo;
    while (Relogio::now() < fim) {
      std::this_thread::sleep_for(100ms);
      const auto visto = log->achar(marca + "SALVO detectado", desde);
      if (visto == std::string::npos) continue;
      if (log->achar(marca + "salvo no ZELTO (200) sha=" + sha.substr(0, 12), visto) !=
          std::string::npos) {
        return livro.fechar("salvo", chave,
                            salvoRecebido(sessao, sha) ? Desfecho::Entregue : Desfecho::Aberto,
                            salvoRecebido(sessao, sha) ? "" : "200 sem o conteudo no gateway");
      }
      for (const char* f : {"ZELTO inalcancavel", "ZELTO respondeu", "ZELTO recusou", "CONFLITO"}) {
        if (log->achar(marca + f, visto) != std::string::npos) {
          return livro.fechar("salvo", chave, Desfecho::FalhaRelatada, f);
        }
      }
    }
    livro.fechar("salvo", chave, Desfecho::Aberto, "nenhum desfecho no log em 140s");
  }

  // A save the agent reported failed and kept may have gone out later with a retry pass.
  void reconciliarSalvos() {
    std::vector<Salvo> v;
    {
      std::lock_guard lk(mu);
      v = salvos;
    }
    for (const auto& x : v) {
      if (livro.desfecho("salvo", x.chave) != Desfecho::FalhaRelatada) continue;
      if (salvoRecebido(x.sessao, x.sha) &&
          log->achar(fmt::format("[WORD] sessao={} salvo no ZELTO (200) sha={}", x.sessao,
                                 x.sha.substr(0, 12))) != std::string::npos) {
        livro.fechar("salvo", x.chave, Desfecho::Entregue, "");
        contar("salvo entregue por nova tentativa");
      }
    }
  }

  void encerrarPendentes() {
    std::vector<std::string> v;
    {
      std::lock_guard lk(mu);
      v.swap(sessoesPorEncerrar);
    }
    for (auto& s : v) {
      auto r = ref->enviarWord(deviceId, "encerrar", json{{"sessionId", s}});
      if (!r || r->value("status", 0) != 200) {
        std::lock_guard lk(mu);
        sessoesPorEncerrar.push_back(s);
      }
    }
  }

  void espelho() {
    zelto::OpcoesProcesso op;
    op.programa = programa.string();
    op.argumentos = {"-espelho-agora"};
    op.ambiente = ambiente;
    op.saida = zelto::OpcoesProcesso::Saida::Nula;
    op.limite = 300s;
    auto p = zelto::Processo::iniciar(op);
    if (!p) return contar("espelho nao iniciou");
    const int s = p->esperar();
    contar(s == 0 ? "espelho ok" : fmt::format("espelho status {}", s));
  }

  // ---- faults

  void matarDescendente(const std::string& marca, const std::string& rotulo) {
    for (const auto& p : descendentes(agente->pid())) {
      if (p.estado != 'Z' && p.comando.find(marca) != std::string::npos) {
        ::kill(p.pid, SIGKILL);
        return contar(rotulo);
      }
    }
    contar(rotulo + " (nao achado)");
  }

  void roteiroWa(int atrasoMs) {
    (void)zelto::gravarAtomico(
        duploDir / "roteiro.json",
        json{{"estado",
              {{"logado", true},
               {"conectado", true},
               {"jid", "5511900000000@s.whatsapp.net"},
               {"nome", "Escritorio"}}},
             {"respostas",
              {{"enviar",
                {{"atrasoMs", atrasoMs}, {"ok", {{"id", "SOAK"}, {"timestamp", 1700000000}}}}}}}}
            .dump());
  }

  // A send in flight when the client dies: the double records it before its slow answer.
  void matarClienteWa(std::uint64_t n) {
    const auto volta = Relogio::now() + 60s;
    while (!online() && Relogio::now() < volta) std::this_thread::sleep_for(100ms);
    roteiroWa(3000);
    const std::string texto = fmt::format("soak-wa-{}", n);
    std::jthread envio([this, n] { waEnvio(n); });
    const auto fim = Relogio::now() + 10s;
    while (Relogio::now() < fim &&
           lerTexto(duploDir / "registro.jsonl").find("\"" + texto + "\"") == std::string::npos) {
      std::this_thread::sleep_for(20ms);
    }
    matarDescendente("cliente_duplo.py", "cliente whatsapp morto");
    envio.join();
    roteiroWa(20);
  }
};

// ------------------------------------------------------------------ the schedule

// One row per track: each runs on a thread of its own with its own seeded generator, waiting a
// random time around `intervalo` between runs. A fault holds for a random time in `duracao`
// before `terminar` undoes it. `uma` rows run once, at that fraction of the run.
struct Trilha {
  const char* nome;
  double intervalo;                   // mean seconds between starts (exponential)
  std::pair<double, double> duracao;  // fault held for a uniform time in this range; {0,0}: work
  double uma;                         // > 0: run once at this fraction of the duration
  std::function<void(Soak&, std::uint64_t, std::mt19937_64&, std::stop_token)> fazer;
  std::function<void(Soak&)> terminar;
};

// Faults and mirror passes come `escala` times as often in a run shorter than 30 minutes.
std::vector<Trilha> tabela(double escala) {
  auto contador = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sem = [](Soak&) {};
  std::vector<Trilha> v = {
      {"job.note",
       1.0,
       {0, 0},
       0,
       [](Soak& s, std::uint64_t n, auto&, auto) { s.jobNote(n); },
       sem},
      {"whatsapp",
       4.0,
       {0, 0},
       0,
       [contador](Soak& s, std::uint64_t, auto&, auto) { s.waEnvio(1000000 + ++*contador); },
       sem},
      {"tunel",
       2.0,
       {0, 0},
       0,
       [](Soak& s, std::uint64_t n, auto& rng, auto) { s.tunel(n, rng); },
       sem},
      {"tunel",
       3.0,
       {0, 0},
       0,
       [](Soak& s, std::uint64_t n, auto& rng, auto) { s.tunel(500000 + n, rng); },
       sem},
      {"documento",
       5.0,
       {0, 0},
       0,
       [](Soak& s, std::uint64_t n, auto& rng, auto p) { s.documento(n, rng, p); },
       sem},
      {"documento",
       8.0,
       {0, 0},
       0,
       [](Soak& s, std::uint64_t n, auto& rng, auto p) { s.documento(500000 + n, rng, p); },
       sem},
      {"espelho", 90.0, {0, 0}, 0, [](Soak& s, std::uint64_t, auto&, auto) { s.espelho(); }, sem},
      {"gateway derrubado",
       240.0,
       {3, 15},
       0,
       [](Soak& s, std::uint64_t, auto&, auto) {
         s.ref->derrubarGateway();
         s.contar("gateway derrubado");
       },
       [](Soak& s) {
         if (auto r = s.ref->religarGateway(); !r) s.contar("gateway nao religou");
       }},
      // With large uploads in the writing, so that the agent's writes back up past its limit.
      {"gateway sem ler",
       300.0,
       {10, 45},
       0,
       [](Soak& s, std::uint64_t n, auto&, auto) {
         s.ref->pausarLeitura(true);
         s.contar("gateway sem ler");
         s.extras.emplace_back([&s, n](std::stop_token p) {
           std::mt19937_64 rng(n);
           s.documento(900000 + n, rng, p, 12u << 20);
         });
       },
       [](Soak& s) { s.ref->pausarLeitura(false); }},
      {"backend 500",
       300.0,
       {20, 60},
       0,
       [](Soak& s, std::uint64_t, auto&, auto) {
         s.ref->falharRota({.caminho = "/", .status = 500, .corpo = "falha pedida", .vezes = 0});
         s.ref->statusWordSalvo(500);
         s.contar("backend 500");
       },
       [](Soak& s) { s.ref->limparFalhas(); }},
      {"cliente whatsapp morto",
       180.0,
       {0, 0},
       0,
       [contador](Soak& s, std::uint64_t, auto&, auto) { s.matarClienteWa(2000000 + ++*contador); },
       sem},
      {"browser morto",
       0,
       {0, 0},
       0.8,
       [](Soak& s, std::uint64_t, auto&, auto) {
         if (s.comBrowser) s.matarDescendente("launch-server.mjs", "browser morto");
       },
       sem},
  };
  for (auto& t : v) {
    if (t.intervalo >= 60) t.intervalo *= escala;
  }
  return v;
}

// Sleeps until `ate` or a stop; false on a stop.
bool dormir(std::stop_token parada, Relogio::time_point ate) {
  while (Relogio::now() < ate) {
    if (parada.stop_requested()) return false;
    std::this_thread::sleep_for(std::min<Relogio::duration>(200ms, ate - Relogio::now()));
  }
  return !parada.stop_requested();
}

void rodarTrilha(Soak& s, const Trilha& t, std::uint64_t semente, double duracao,
                 std::stop_token parada) {
  std::mt19937_64 rng(semente);
  if (t.uma > 0) {
    if (dormir(parada, s.t0 + std::chrono::duration_cast<Relogio::duration>(
                                  std::chrono::duration<double>(t.uma * duracao)))) {
      t.fazer(s, 0, rng, parada);
    }
    return;
  }
  std::exponential_distribution<double> espera(1.0 / t.intervalo);
  for (std::uint64_t n = 1;; ++n) {
    const auto ate = Relogio::now() + std::chrono::duration_cast<Relogio::duration>(
                                          std::chrono::duration<double>(espera(rng)));
    if (!dormir(parada, ate)) return;
    t.fazer(s, n, rng, parada);
    if (t.duracao.second > 0) {
      std::uniform_real_distribution<double> d(t.duracao.first, t.duracao.second);
      // A fault is always undone, also when the run ends while it holds.
      (void)dormir(parada, Relogio::now() + std::chrono::duration_cast<Relogio::duration>(
                                                std::chrono::duration<double>(d(rng))));
      t.terminar(s);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double minutos = argc > 1 ? std::atof(argv[1]) : 30.0;
  const std::uint64_t semente = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const fs::path raiz = argc > 3
                            ? fs::path(argv[3])
                            : fs::temp_directory_path() / fmt::format("bench_soak_{}", ::getpid());
  const double duracao = minutos * 60.0;
  fs::remove_all(raiz);
  fs::create_directories(raiz);
  // The reference service's own lines (gateway, backend), beside the agent's.
  // The log calls this under its own lock.
  std::ofstream logReferencia(raiz / "referencia.log");
  zelto::capturarLogParaTeste([&](std::string_view linha) {
    logReferencia << linha << (linha.ends_with('\n') ? "" : "\n") << std::flush;
  });

  Soak s;
  s.raiz = raiz;
  zelto::referencia::Opcoes o;
  o.dados = raiz / "referencia";
  o.espelhoSintetico = 400;
  o.limiteResposta = 20s;
  o.limiteTunel = 8s;
  o.aoReceber = [&s](const std::string&, const json& m) { s.receber(m); };
  auto ref = zelto::referencia::Referencia::iniciar(o);
  if (!ref) return std::fprintf(stderr, "referencia: %s\n", ref.error().mensagem().c_str()), 1;
  s.ref = std::move(*ref);
  auto disp = zelto::teste::parearNaReferencia(*s.ref);
  if (!disp) return std::fprintf(stderr, "pareamento: %s\n", disp.error().mensagem().c_str()), 1;
  s.deviceId = disp->cfg.DeviceID;
  const fs::path home = raiz / "home";
  if (!zelto::teste::instalarNoHome(home, *disp)) return 1;

  // The WhatsApp client double, logged in; and an opener that opens nothing.
  s.duploDir = raiz / "wa";
  fs::create_directories(s.duploDir);
  s.roteiroWa(20);
  (void)zelto::gravarAtomico(
      s.duploDir / "cliente",
      fmt::format("#!/bin/sh\nexec python3 {}/tests/whatsapp/cliente_duplo.py --roteiro {} "
                  "--registro {} \"$@\"\n",
                  ZELTO_FONTE, (s.duploDir / "roteiro.json").string(),
                  (s.duploDir / "registro.jsonl").string()),
      fs::perms(0755));
  const fs::path bin = raiz / "bin";
  fs::create_directories(bin);
  (void)zelto::gravarAtomico(bin / "xdg-open", "#!/bin/sh\nexit 0\n", fs::perms(0755));

  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.starts_with("HOME=") || v.starts_with("ZELTO_") || v.starts_with("PATH=")) continue;
    s.ambiente.push_back(v);
  }
  const char* path = std::getenv("PATH");
  s.ambiente.push_back(fmt::format("PATH={}:{}", bin.string(), path ? path : "/usr/bin:/bin"));
  s.ambiente.push_back("HOME=" + home.string());
  s.ambiente.push_back("ZELTO_VIDUDO_COFRE=arquivo");
  s.ambiente.push_back("ZELTO_WHATSAPP_CLIENTE=" + (s.duploDir / "cliente").string());
  s.programa = ZELTO_BINARIOS "/zelto-vidudo";

  const fs::path rt = zelto::teste::runtimeMontado();
  s.comBrowser = zelto::teste::runtimeCompleto(rt);
  zelto::OpcoesProcesso op;
  op.programa = s.programa.string();
  op.argumentos = {"-sem-bandeja", "-sem-update"};
  if (s.comBrowser) {
    op.argumentos.insert(op.argumentos.end(), {"-runtime", rt.string()});
  } else {
    op.argumentos.push_back("-sem-browser");
  }
  op.ambiente = s.ambiente;
  op.morrerComPai = true;
  op.saida = zelto::OpcoesProcesso::Saida::Nula;
  const fs::path arquivoLog = raiz / "agente.log";
  const int fdLog = ::open(arquivoLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  op.erroPara = fdLog;
  s.log = std::make_unique<Log>(arquivoLog);
  auto filho = zelto::Processo::iniciar(op);
  ::close(fdLog);
  if (!filho) return std::fprintf(stderr, "agente: %s\n", filho.error().mensagem().c_str()), 1;
  s.agente = std::move(*filho);
  const pid_t pid = s.agente->pid();
  std::printf("soak: %.1f min, semente %llu, pasta %s, browser %s, agente pid %d\n", minutos,
              static_cast<unsigned long long>(semente), raiz.c_str(),
              s.comBrowser ? rt.c_str() : "ausente (-sem-browser)", pid);
  std::fflush(stdout);

  const auto limite = Relogio::now() + 90s;
  while (!s.online()) {
    if (Relogio::now() > limite) return std::fprintf(stderr, "nao conectou\n"), 1;
    std::this_thread::sleep_for(50ms);
  }
  // The browser server's own temporary folder names every process of the browser it started.
  for (const auto& p : descendentes(pid)) {
    if (p.comando.find("launch-server.mjs") == std::string::npos) continue;
    std::error_code ec;
    for (fs::directory_iterator it(fs::temp_directory_path(), ec), fim; !ec && it != fim;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("zelto-runtime-") &&
          lerTexto(it->path() / "pid") == std::to_string(p.pid)) {
        s.dirBrowser = it->path();
      }
    }
  }
  // Warm-up: one of each kind of work, so the start figures hold what a first use builds.
  {
    std::mt19937_64 rng(semente);
    s.jobNote(0);
    s.waEnvio(0);
    s.tunel(0, rng);
    s.documento(0, rng, {});
    s.espelho();
    std::this_thread::sleep_for(5s);
  }
  s.t0 = Relogio::now();  // times in the ledger, the CSV and the `uma` rows count from here
  const Amostra inicio = amostrar(pid, s.agora(), s.dirBrowser);
  std::ofstream csv(raiz / "amostras.csv");
  csv << "segundos,fds,threads,rss_kb,hwm_kb,descendentes,zumbis,browser_fora_da_arvore\n";
  auto gravar = [&](const Amostra& a) {
    csv << fmt::format("{:.0f},{},{},{},{},{},{},{}\n", a.t, a.fds, a.threads, a.rssKb, a.hwmKb,
                       a.descendentes, a.zumbis, a.fora)
        << std::flush;
  };
  gravar(inicio);
  Amostra pico = inicio;
  {
    std::vector<std::jthread> trilhas;
    const auto linhas = tabela(std::clamp(minutos / 30.0, 0.08, 1.0));
    std::uint64_t i = 0;
    const auto fimDoSoak = Relogio::now() + std::chrono::duration_cast<Relogio::duration>(
                                                std::chrono::duration<double>(duracao));
    for (const auto& t : linhas) {
      trilhas.emplace_back([&s, &t, sem = semente * 1000 + ++i, duracao](std::stop_token p) {
        rodarTrilha(s, t, sem, duracao, p);
      });
    }
    auto proxima = Relogio::now();
    const auto periodo = duracao >= 600 ? 60s : 10s;
    while (Relogio::now() < fimDoSoak) {
      std::this_thread::sleep_for(2s);
      if (::kill(pid, 0) != 0 || s.agente->esperarAte(Relogio::now())) {
        std::printf("AGENTE TERMINOU durante o soak (t=%.0fs)\n", s.agora());
        break;
      }
      const Amostra a = amostrar(pid, s.agora(), s.dirBrowser);
      pico.fds = std::max(pico.fds, a.fds);
      pico.threads = std::max(pico.threads, a.threads);
      pico.rssKb = std::max(pico.rssKb, a.rssKb);
      pico.hwmKb = std::max(pico.hwmKb, a.hwmKb);
      pico.descendentes = std::max(pico.descendentes, a.descendentes);
      pico.zumbis = std::max(pico.zumbis, a.zumbis);
      pico.fora = std::max(pico.fora, a.fora);
      if (Relogio::now() >= proxima) {
        gravar(a);
        proxima += periodo;
      }
    }
    for (auto& t : trilhas) t.request_stop();
  }  // every track has ended and every fault is undone
  s.extras.clear();
  s.ref->pausarLeitura(false);
  (void)s.ref->religarGateway();
  s.ref->limparFalhas();
  const auto volta = Relogio::now() + 90s;
  while (!s.online() && Relogio::now() < volta) std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 10; ++i) {
    s.encerrarPendentes();
    {
      std::lock_guard lk(s.mu);
      if (s.sessoesPorEncerrar.empty()) break;
    }
    std::this_thread::sleep_for(kTentativaEncerrar);
  }
  std::this_thread::sleep_for(15s);  // past the closed sessions' watchers and the last tunnels
  s.reconciliarSalvos();
  const bool vivo = ::kill(pid, 0) == 0;
  const Amostra fim = vivo ? amostrar(pid, s.agora(), s.dirBrowser) : Amostra{};
  gravar(fim);

  std::printf("\n%-22s %8s %8s %8s\n", "figura", "inicio", "fim", "pico");
  auto linha = [](const char* n, double a, double b, double c) {
    std::printf("%-22s %8.1f %8.1f %8.1f\n", n, a, b, c);
  };
  linha("descritores", inicio.fds, fim.fds, pico.fds);
  linha("threads", inicio.threads, fim.threads, pico.threads);
  linha("VmRSS (MB)", inicio.rssKb / 1024.0, fim.rssKb / 1024.0, pico.rssKb / 1024.0);
  linha("VmHWM (MB)", inicio.hwmKb / 1024.0, fim.hwmKb / 1024.0, pico.hwmKb / 1024.0);
  linha("descendentes", inicio.descendentes, fim.descendentes, pico.descendentes);
  linha("zumbis", inicio.zumbis, fim.zumbis, pico.zumbis);
  linha("browser fora da arvore", inicio.fora, fim.fora, pico.fora);
  std::printf("agente vivo no fim: %s; online: %s; pasta do browser: %s\n", vivo ? "sim" : "NAO",
              s.online() ? "sim" : "NAO", s.dirBrowser.c_str());
  if (!s.dirBrowser.empty()) {
    for (pid_t p : processosCom(s.dirBrowser.string())) {
      std::printf("  processo do browser %d %.100s\n", p,
                  lerTexto(fmt::format("/proc/{}/cmdline", p)).c_str());
    }
  }
  if (vivo) {
    for (const auto& p : descendentes(pid)) {
      std::printf("  descendente %d %c %.100s\n", p.pid, p.estado, p.comando.c_str());
    }
  }
  std::printf("\neventos:\n");
  {
    std::lock_guard lk(s.mu);
    for (auto& [n, c] : s.contagem) std::printf("  %6d %s\n", c, n.c_str());
  }
  std::printf("\n%s", s.livro.relatorio().c_str());
  std::printf("\namostras em %s; log do agente em %s\n", (raiz / "amostras.csv").c_str(),
              arquivoLog.c_str());
  if (vivo) {
    ::kill(pid, SIGTERM);
    std::printf("status apos SIGTERM: %d\n", s.agente->esperar());
  }
  return 0;
}
