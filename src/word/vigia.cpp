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

void EstadoWord::observar(std::stop_token tarefa, const std::shared_ptr<Sessao>& s) {
  std::stop_callback fim(tarefa, [&s] { s->parar.request_stop(); });
  const std::stop_token parada = s->parar.get_token();
  Instante proximo = relogio_.agora() + opcoes_.intervaloVigia;
  while (relogio_.dormirAte(parada, proximo)) {
    examinar(tarefa, *s);
    // Ticks missed during a long upload are not made up: one at once, then in step again.
    proximo = std::max(proximo + opcoes_.intervaloVigia, relogio_.agora());
  }
}

void EstadoWord::examinar(std::stop_token tarefa, Sessao& s) {
  // An editor between deleting and renaming leaves nothing to look at: try at the next tick.
  auto fatos = examinarArquivo(s.Caminho);
  if (!fatos) return;
  if (fatos->mesmoArquivo(s.info) && fatos->mesmoConteudo(s.info)) return;
  if (!assentou(s.parar.get_token(), s.Caminho)) return;
  auto conteudo = lerArquivo(s.Caminho);
  if (!conteudo) return;
  const bool mesmoArquivo = fatos->mesmoArquivo(s.info);
  // Whatever the upload's outcome, this content is not sent again by the watcher.
  s.info = *fatos;
  const std::string sha = cripto::shaHex(*conteudo);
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
  enviar(tarefa, s, *conteudo, sha, false);
}

bool EstadoWord::assentou(std::stop_token parada, const fs::path& caminho) {
  auto antes = examinarArquivo(caminho);
  if (!antes) return false;
  if (!relogio_.dormir(parada, opcoes_.esperaAssentar)) return false;
  auto depois = examinarArquivo(caminho);
  if (!depois) return false;
  // Only sizes: an editor still writing grows the file; a zero-length file is never a save.
  return antes->tamanho == depois->tamanho && antes->tamanho > 0;
}

Resultado<json> EstadoWord::enviarWordSalvo(std::stop_token tarefa, const Sessao& s,
                                            const std::string& conteudo) {
  auto espera = std::make_shared<Espera>();
  std::string opId;
  {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        relogio_.agoraCivil().time_since_epoch())
                        .count();
    std::lock_guard lk(mu_);
    // Never the same number twice, even on a coarse clock: an answer that comes after its upload
    // gave up must not match a later upload.
    ultimoNs_ = std::max<std::int64_t>(ns, ultimoNs_ + 1);
    opId = fmt::format("{}-{}", s.ID, ultimoNs_);
    esperas_[opId] = espera;
  }
  auto soltar = [&] {
    std::lock_guard lk(mu_);
    esperas_.erase(opId);
  };
  // Written by hand, the Base64 straight into the message: a large document costs its content and
  // one message, not a JSON value and its text besides.
  std::string m =
      fmt::format(R"({{"type":"word.salvo","opId":{},"sessionId":{},"conteudoBase64":")",
                  jsonCompacto(json(opId)), jsonCompacto(json(s.ID)));
  m.reserve(m.size() + (conteudo.size() + 2) / 3 * 4 + 2);
  anexarBase64(m, conteudo);
  m += "\"}";
  if (auto r = enviar_(std::move(m)); !r) {
    soltar();
    return falha(r.error());
  }
  {
    // The agent's shutdown ends the wait as an answer would.
    std::stop_callback acordar(tarefa, [&espera] { espera->acordar.request_stop(); });
    (void)relogio_.dormirAte(espera->acordar.get_token(),
                             relogio_.agora() + opcoes_.esperaResposta);
  }
  soltar();
  std::lock_guard lk(espera->mu);
  if (espera->mensagem) return std::move(*espera->mensagem);
  if (tarefa.stop_requested()) return falha("agente encerrando", Tipo::Cancelado);
  // Worded in plain seconds ("120s"), as a time limit, not as a duration ("2m0s").
  return falha(fmt::format("sem resposta do ZELTO em {}",
                           duracaoDeLimite(std::chrono::duration_cast<std::chrono::milliseconds>(
                               opcoes_.esperaResposta))),
               Tipo::Temporario);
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
  espera->acordar.request_stop();
}

void EstadoWord::enviar(std::stop_token tarefa, Sessao& s, const std::string& conteudo,
                        const std::string& sha, bool retomada) {
  auto resposta = enviarWordSalvo(tarefa, s, conteudo);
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

void EstadoWord::retomarPendentes(std::stop_token tarefa) {
  std::vector<std::shared_ptr<Sessao>> sessoes;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessoes_) sessoes.push_back(s);
  }
  for (auto& s : sessoes) {
    if (tarefa.stop_requested()) return;
    std::optional<Pendente> par;
    {
      std::lock_guard lk(*s->mu);
      par = recuperarPendente(*s);
    }
    if (!par) continue;
    logf("[WORD] sessao={} re-tentando a edicao guardada ({} bytes, salva em {})", s->ID,
         par->bytes.size(), par->registro.em);
    enviar(tarefa, *s, par->bytes, par->registro.sha, true);
  }
}

}  // namespace zelto::word
