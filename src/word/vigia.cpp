// The watcher of one session, the settle test, the upload and its outcome, and the retry pass.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/arquivo.h"
#include "base/base64.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "word/sessao.h"

namespace zelto::word {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoLugar = "IN-PLACE (mesmo inode, conteudo reescrito)";
constexpr std::string_view kTrocado = "REPLACE (rename por cima — o caminho virou outro arquivo)";

// "status" as an integer: a fraction is cut toward zero; absent or not a number counts as 0.
int statusDe(const json& m) {
  const auto it = m.find("status");
  if (it == m.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    if (!(d > std::numeric_limits<int>::min() && d < std::numeric_limits<int>::max())) return 0;
    return static_cast<int>(d);
  }
  if (it->is_number_unsigned()) {
    return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1u << 30));
  }
  return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -(1 << 30), 1 << 30));
}

}  // namespace

// The state of one session as the watcher sees it. Only the watcher thread touches it.
struct EstadoWord::Envio {
  std::shared_ptr<Sessao> s;
  std::string opId;
  std::shared_ptr<Espera> espera;
  Instante prazo;  // for the answer
  std::string conteudo, sha;
  bool retomada = false;
};

struct EstadoWord::Vigiada {
  enum class Fase { Olhando, Assentando, Enviando };
  std::shared_ptr<Sessao> s;
  Fase fase = Fase::Olhando;
  // Olhando: the next look. Otherwise the look the settle test or the upload came from: once they
  // end, ticks missed meanwhile are not made up (one at once, then in step again).
  Instante tick;
  Fatos visto;                    // Assentando: the tick's look
  std::int64_t tamanhoAntes = 0;  // Assentando: the settle test's first size
  Instante prazoAssentar;         // Assentando: its second look
  std::optional<Envio> proprio;   // Enviando: the upload of a save this watcher saw
  std::optional<Envio> retomado;  // a retry pass's upload of the stored pending edit
  bool retomar = false;           // a retry pass is due for this session

  bool encerrada() const { return s->parar.stop_requested(); }
  // Ended, and nothing left to wait for.
  bool acabou() const { return encerrada() && !proprio && !retomado; }
  Instante proximo() const {
    Instante p = Instante::max();
    if (!encerrada() && fase == Fase::Olhando) p = tick;
    if (!encerrada() && fase == Fase::Assentando) p = prazoAssentar;
    if (proprio) p = std::min(p, proprio->prazo);
    if (retomado) p = std::min(p, retomado->prazo);
    return p;
  }
};

void EstadoWord::acordarVigia() { acordar_.request_stop(); }

Instante EstadoWord::naGrade(Instante t) const {
  const Duracao passo = opcoes_.intervaloVigia;
  if (passo <= Duracao::zero() || t <= origemGrade_) return t;
  return origemGrade_ + ((t - origemGrade_ + passo - Duracao(1)) / passo) * passo;
}

void EstadoWord::vigiar(std::stop_token parada) {
  // A stop wakes the sleep in progress, whichever source it sleeps on.
  std::stop_callback aoParar(parada, [this] {
    std::lock_guard lk(mu_);
    acordarVigia();
  });
  std::vector<Vigiada> vigiadas;
  origemGrade_ = relogio_.agora();
  while (!parada.stop_requested()) {
    std::stop_token acordado;
    {
      std::lock_guard lk(mu_);
      for (auto& [s, aberta] : novas_) {
        vigiadas.push_back(
            Vigiada{.s = std::move(s), .tick = naGrade(aberta + opcoes_.intervaloVigia)});
      }
      novas_.clear();
      if (std::exchange(retomar_, false)) {
        for (auto& v : vigiadas) v.retomar = !v.encerrada();
      }
      if (acordar_.stop_requested()) acordar_ = std::stop_source();
      acordado = acordar_.get_token();
    }
    const Instante agora = relogio_.agora();
    Instante proximo = agora + std::chrono::hours(1);  // nothing to watch: sleep until woken
    for (auto& v : vigiadas) {
      passo(v, agora);
      proximo = std::min(proximo, v.proximo());
    }
    std::erase_if(vigiadas, [](const Vigiada& v) { return v.acabou(); });
    (void)relogio_.dormirAte(acordado, proximo);
  }
  // The agent is going: uploads still waiting give up and keep their edits on disk.
  const Resultado<json> encerrando = falha("agente encerrando", Tipo::Cancelado);
  for (auto& v : vigiadas) {
    if (v.proprio) concluirEnvio(*v.proprio, encerrando);
    if (v.retomado) concluirEnvio(*v.retomado, encerrando);
  }
}

namespace {

// The answer that has come, or the time limit's error once it has passed; nullopt: still waiting.
std::optional<Resultado<json>> respostaDe(EstadoWord::Espera& espera, Instante prazo,
                                          Instante agora, Duracao limite) {
  {
    std::lock_guard lk(espera.mu);
    if (espera.mensagem) return Resultado<json>(std::move(*espera.mensagem));
  }
  if (agora < prazo) return std::nullopt;
  // Worded in plain seconds ("120s"), as a time limit, not as a duration ("2m0s").
  return Resultado<json>(falha(
      fmt::format("sem resposta do ZELTO em {}",
                  duracaoDeLimite(std::chrono::duration_cast<std::chrono::milliseconds>(limite))),
      Tipo::Temporario));
}

}  // namespace

void EstadoWord::passo(Vigiada& v, Instante agora) {
  auto colher = [&](std::optional<Envio>& e) {
    if (!e) return false;
    auto r = respostaDe(*e->espera, e->prazo, agora, opcoes_.esperaResposta);
    if (!r) return false;
    {
      std::lock_guard lk(mu_);
      esperas_.erase(e->opId);
    }
    concluirEnvio(*e, *r);
    e.reset();
    return true;
  };
  if (colher(v.proprio)) {
    v.fase = Vigiada::Fase::Olhando;
    // Ticks missed while it waited are not made up: one at once, then back on the ticks.
    v.tick = std::max(v.tick + opcoes_.intervaloVigia, agora);
  }
  (void)colher(v.retomado);
  if (v.encerrada()) return;
  if (v.retomar && !v.retomado) {
    v.retomar = false;
    retomarPendente(v, agora);
  }
  if (v.fase == Vigiada::Fase::Assentando && agora >= v.prazoAssentar) olharDeNovo(v, agora);
  if (v.fase == Vigiada::Fase::Olhando && agora >= v.tick) olhar(v, agora);
}

void EstadoWord::olhar(Vigiada& v, Instante agora) {
  Sessao& s = *v.s;
  auto fim = [&] { v.tick = naGrade(std::max(v.tick + opcoes_.intervaloVigia, agora)); };
  // An editor between deleting and renaming leaves nothing to look at: try at the next tick.
  auto fatos = examinarArquivo(s.Caminho);
  if (!fatos || (fatos->mesmoArquivo(s.info) && fatos->mesmoConteudo(s.info))) return fim();
  // The settle test: the same size now and one short wait later.
  auto antes = examinarArquivo(s.Caminho);
  if (!antes) return fim();
  v.visto = *fatos;
  v.tamanhoAntes = antes->tamanho;
  v.prazoAssentar = agora + opcoes_.esperaAssentar;
  v.fase = Vigiada::Fase::Assentando;
}

void EstadoWord::olharDeNovo(Vigiada& v, Instante agora) {
  Sessao& s = *v.s;
  // The look this test came from stays in `tick` while an upload it starts waits.
  v.fase = Vigiada::Fase::Olhando;
  const Instante tickDoTeste = v.tick;
  v.tick = naGrade(std::max(v.tick + opcoes_.intervaloVigia, agora));
  auto depois = examinarArquivo(s.Caminho);
  // Only sizes: an editor still writing grows the file; a zero-length file is never a save.
  if (!depois || depois->tamanho != v.tamanhoAntes || v.tamanhoAntes <= 0) return;
  auto conteudo = lerArquivo(s.Caminho);
  if (!conteudo) return;
  const bool mesmoArquivo = v.visto.mesmoArquivo(s.info);
  // Whatever the upload's outcome, this content is not sent again by the watcher.
  s.info = v.visto;
  std::string sha = cripto::shaHex(*conteudo);
  const std::string_view forma = mesmoArquivo ? kNoLugar : kTrocado;
  std::string atual;
  {
    std::lock_guard lk(*s.mu);
    atual = s.ShaAtual;
  }
  if (sha == atual) {
    logf("[WORD] sessao={} alvo mexeu ({}) mas o sha e o mesmo — nada a enviar", s.ID, forma);
    return;
  }
  logf(
      "[WORD] sessao={} SALVO detectado por {}: {} bytes, sha={}… (o ~$/.~lock e o temporario "
      "nunca entram aqui)",
      s.ID, forma, conteudo->size(), cortar(sha, 12));
  v.proprio = iniciarEnvio(v.s, std::move(*conteudo), std::move(sha), false, agora);
  if (v.proprio) {
    v.fase = Vigiada::Fase::Enviando;
    v.tick = tickDoTeste;
  }
}

std::optional<EstadoWord::Envio> EstadoWord::iniciarEnvio(const std::shared_ptr<Sessao>& sessao,
                                                          std::string conteudo, std::string sha,
                                                          bool retomada, Instante agora) {
  const Sessao& s = *sessao;
  Envio e{.s = sessao,
          .espera = std::make_shared<Espera>(),
          .prazo = agora + opcoes_.esperaResposta,
          .conteudo = std::move(conteudo),
          .sha = std::move(sha),
          .retomada = retomada};
  {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        relogio_.agoraCivil().time_since_epoch())
                        .count();
    std::lock_guard lk(mu_);
    // Never the same number twice, even on a coarse clock: an answer that comes after its upload
    // gave up must not match a later upload.
    ultimoNs_ = std::max<std::int64_t>(ns, ultimoNs_ + 1);
    e.opId = fmt::format("{}-{}", s.ID, ultimoNs_);
    esperas_[e.opId] = e.espera;
  }
  // Written by hand, the Base64 straight into the message: a large document costs its content and
  // one message, not a JSON value and its text besides.
  std::string m =
      fmt::format(R"({{"type":"word.salvo","opId":{},"sessionId":{},"conteudoBase64":")",
                  jsonCompacto(json(e.opId)), jsonCompacto(json(s.ID)));
  m.reserve(m.size() + (e.conteudo.size() + 2) / 3 * 4 + 2);
  anexarBase64(m, e.conteudo);
  m += "\"}";
  if (auto r = enviar_(std::move(m)); !r) {
    {
      std::lock_guard lk(mu_);
      esperas_.erase(e.opId);
    }
    concluirEnvio(e, falha(r.error()));
    return std::nullopt;
  }
  return e;
}

void EstadoWord::resultado(const json& mensagem) {
  const std::string opId = textoDoMembro(mensagem, "opId");
  std::shared_ptr<Espera> espera;
  {
    std::lock_guard lk(mu_);
    if (auto it = esperas_.find(opId); it != esperas_.end()) espera = it->second;
  }
  if (!espera) {
    logf("[WORD] resultado sem upload esperando (opId={}) — ignorado", opId);
    return;
  }
  {
    std::lock_guard lk(espera->mu);
    if (espera->mensagem) return;  // the slot holds one answer; a second is dropped
    espera->mensagem = mensagem;
  }
  std::lock_guard lk(mu_);
  acordarVigia();
}

void EstadoWord::concluirEnvio(const Envio& e, const Resultado<json>& resposta) {
  Sessao& s = *e.s;
  const std::string& conteudo = e.conteudo;
  const std::string& sha = e.sha;
  const bool retomada = e.retomada;
  std::lock_guard lk(*s.mu);
  // A retry sends an older edit than one the watcher may have stored meanwhile: its outcome
  // leaves a pending pair of another edit alone, so the newer edit is neither lost nor replaced.
  const bool parDeOutraEdicao = retomada && [&] {
    auto texto = lerArquivo(s.arquivoPendente());
    if (!texto) return false;
    auto r = decodificarPendente(*texto);
    return r && r->sha != sha;
  }();
  if (!resposta) {
    if (!parDeOutraEdicao) guardarPendente(s, conteudo, sha);
    logf(
        "[WORD] sessao={} ZELTO inalcancavel ({}) — edicao guardada em disco para quando a rede "
        "voltar",
        s.ID, resposta.error().mensagem());
    return;
  }
  const int status = statusDe(*resposta);
  if (status == 200) {
    s.ShaAtual = sha;
    if (!parDeOutraEdicao) limparPendente(s);
    logf("[WORD] sessao={} salvo no ZELTO (200) sha={}…", s.ID, cortar(sha, 12));
  } else if (status == 409) {
    if (!parDeOutraEdicao) limparPendente(s);
    logf(
        "[WORD] sessao={} CONFLITO (409): o canonico mudou no ZELTO. Arquivo local preservado "
        "em {}",
        s.ID, s.Caminho.string());
  } else if (status != 0 && status < 500) {
    const auto body = resposta->find("body");
    logf("[WORD] sessao={} ZELTO recusou ({}): {}", s.ID, status,
         textoDe(body != resposta->end() ? &*body : nullptr));
    if (!parDeOutraEdicao) limparPendente(s);
  } else {
    if (!parDeOutraEdicao) guardarPendente(s, conteudo, sha);
    logf("[WORD] sessao={} ZELTO respondeu {} — edicao guardada em disco para re-tentar", s.ID,
         status);
  }
}

void EstadoWord::retomarPendente(Vigiada& v, Instante agora) {
  std::optional<Pendente> par;
  {
    std::lock_guard lk(*v.s->mu);
    par = recuperarPendente(*v.s);
  }
  if (!par) return;
  logf("[WORD] sessao={} re-tentando a edicao guardada ({} bytes, salva em {})", v.s->ID,
       par->bytes.size(), par->registro.em);
  v.retomado = iniciarEnvio(v.s, std::move(par->bytes), std::move(par->registro.sha), true, agora);
}

}  // namespace zelto::word
