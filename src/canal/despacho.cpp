/*
 * Turns each frame the gateway sends into a JSON object and runs the handler for its "type", whose
 * replies go out as compact JSON through the session's enviar. The full path is tratarQuadro, then
 * tratarMensagem; tratarPingDireto answers compact pings from their raw bytes, and tratarExcedida
 * answers requests of which only the beginning was kept. Errors come back to the caller, ending
 * the session, only from decoding, the challenge and a refusal; the other handlers ignore write
 * errors. Requests run as pool tasks that capture what they need by value and never the dispatcher
 * itself. The raw frame travels beside the decoded one because some replies echo a member exactly
 * as it was written.
 */
#include "canal/despacho.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "canal/json_bruto.h"
#include "canal/quadro_grande.h"
#include "identidade/config.h"
#include <fmt/format.h>

#include "base/base64.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/versao.h"

namespace zelto::canal {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// How deep the text nests, counting only brackets outside strings; stops counting past `limite`.
bool aninhadaDemais(std::string_view texto, int limite) {
  // With a limit of 2, [[[ is refused at its third bracket, while ["[[["] only reaches level 1
  // because the inner brackets are text. Closers are not matched with their openers; json::parse
  // refuses mismatched text afterwards.
  int nivel = 0;
  bool emTexto = false;
  bool escape = false;
  for (char c : texto) {
    if (emTexto) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        emTexto = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        emTexto = true;
        break;
      case '{':
      case '[':
        // The level is raised before it is compared, so exactly `limite` levels still pass.
        if (++nivel > limite) return true;
        break;
      case '}':
      case ']':
        --nivel;
        break;
      default:
        break;
    }
  }
  return false;
}

// The member's value exactly as it arrived; "null" when it is missing.
std::string membroOuNull(const json& m, std::string_view quadro, const char* chave) {
  // The decoded object decides whether the member is there, because membroBruto also gives nullopt
  // for a document it cannot walk.
  const auto it = m.find(chave);
  if (it == m.end()) return "null";
  if (auto bruto = membroBruto(quadro, chave)) return *bruto;
  // Fallback when the raw text could not be taken: the value is kept but its notation may change,
  // as 1.50 becomes 1.5.
  return jsonCompacto(*it);
}

// Moved out, not copied: a request's body may hold a whole document.
std::optional<json> objetoDoMembro(json& m, const char* chave) {
  const auto it = m.find(chave);
  if (it == m.end() || !it->is_object()) return std::nullopt;
  // The member left in m is moved-from, so nothing may read it there after this call.
  return std::move(*it);
}

// A JSON number in plain form, short enough that decoding it can never overflow a double: up to
// 18 digits before the point and 18 after it, no exponent.
bool numeroSimples(std::string_view s) {
  const auto digitos = [&s](std::size_t i) {
    const std::size_t inicio = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - inicio;
  };
  std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t inteiros = digitos(i);
  // At least one digit was counted, so s[i] is within the text. "0" and "0.5" pass this test;
  // "007" does not.
  if (inteiros == 0 || inteiros > 18 || (s[i] == '0' && inteiros > 1)) return false;
  i += inteiros;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  // Steps over the point before counting. "1." fails for lack of a digit, and "1.5,2" fails
  // because the digits do not reach the end of the text.
  const std::size_t fracao = digitos(++i);
  return fracao > 0 && fracao <= 18 && i + fracao == s.size();
}

// Whole multiples of 2^20 read as MiB, others as plain bytes: 201326592 gives "192 MiB", 1000000
// gives "1000000 bytes".
std::string textoLimite(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Resultado<json> decodificarMensagem(std::string_view quadro) {
  // Checked on the raw text, before parsing, so a frame nested too deeply never becomes a tree of
  // values.
  if (aninhadaDemais(quadro, kProfundidadeMaximaMensagem)) {
    return falha(fmt::format("mensagem aninhada em mais de {} niveis", kProfundidadeMaximaMensagem),
                 Tipo::Invalido);
  }
  json m;
  try {
    m = json::parse(quadro);
  } catch (const json::exception& e) {
    std::string_view texto = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed id says nothing here.
    if (const auto fim = texto.find("] "); !texto.empty() && texto[0] == '[' && fim != texto.npos) {
      texto.remove_prefix(fim + 2);
    }
    // The parser quotes the bytes it stopped at: outside text, made safe for the log.
    return falha(fmt::format("mensagem nao e JSON: {}", paraLog(texto, 512)), Tipo::Invalido);
  }
  // A bare 42 or an array is valid JSON and gets this far, but the handlers look members up by
  // name.
  if (!m.is_object()) {
    return falha(fmt::format("mensagem nao e um objeto JSON ({})", m.type_name()), Tipo::Invalido);
  }
  return m;
}

// The figures are collected on the calling thread, so a slow coletarSaude holds up the caller.
// ordered_json keeps the members in the order they are added here.
std::string mensagemSaude(MaquinaDoCanal& maquina) {
  FigurasSaude figuras = maquina.coletarSaude();
  ordered_json saude = ordered_json::object();
  saude["caps"] = identidade::capacidades(maquina.versaoPlaywright(), maquina.waEstadoTexto(),
                                          maquina.nomeCofre());
  saude["jobs24h"] = figuras.jobs24h;
  saude["saude"] = std::move(figuras.saude);
  ordered_json m = ordered_json::object();
  m["type"] = "health";
  m["health"] = std::move(saude);
  return jsonCompacto(m);
}

// ServicosCanal is three raw pointers, so the copy still refers to the caller's objects, and the
// handlers use them without a null check.
Despachante::Despachante(const ServicosCanal& servicos, SessaoCanal sessao)
    : servicos_(servicos), sessao_(std::move(sessao)) {}

Resultado<> Despachante::tratarQuadro(std::string_view quadro) {
  auto decodificada = decodificarMensagem(quadro);
  if (!decodificada) return falha("canal fechado", decodificada.error());
  return tratarMensagem(std::move(*decodificada), quadro);
}

void Despachante::tratarExcedida(std::string_view inicio, std::uint64_t tamanho,
                                 std::uint64_t limite) {
  const CabecaMensagem cab = lerCabeca(inicio);
  const bool word = cab.tipo == "word.req";
  const std::string motivo =
      fmt::format("mensagem de {} bytes maior que o limite de {}", tamanho, textoLimite(limite));
  logf("{} {} opId={} -> 413: {}", word ? "[WORD]" : "[WA]", paraLog(cab.tipo.value_or("?")),
       paraLog(cab.opId.value_or("?")), motivo);
  // Without an "opId" there is nothing to address the answer to, and a type other than the two
  // requests has no reply form; both cases end with the log line above.
  if (!cab.opId || (!word && cab.tipo != "wa.req")) return;
  ordered_json res = ordered_json::object();
  res["type"] = word ? "word.res" : "wa.res";
  res["opId"] = *cab.opId;
  res["status"] = 413;
  res["body"] = ordered_json{{"message", motivo}};
  responder(res);
}

bool Despachante::tratarPingDireto(std::string_view quadro) {
  // The gateway's pings all look like this: each is spared two decodings (the frame, then the
  // raw "t") and the formatting of its pong, about 40% of the network loop's work per ping.
  constexpr std::string_view kInicio = R"({"type":"ping","t":)";
  // kInicio ends in a colon, so a frame passing both tests has at least one byte after it, and the
  // subtraction below cannot wrap around. {"type":"ping","t":5} leaves t as 5.
  if (!quadro.starts_with(kInicio) || !quadro.ends_with('}')) return false;
  const std::string_view t = quadro.substr(kInicio.size(), quadro.size() - kInicio.size() - 1);
  // Also turns away frames with further members: 5,"x":1 is not a plain number. The 18-digit
  // limits are what keep t within the buffer below.
  if (!numeroSimples(t)) return false;
  constexpr std::string_view kPong = R"({"type":"pong","t":)";
  char pong[kPong.size() + 38 + 1];  // "t" is 38 bytes at most: sign, 18 digits, point, 18 digits
  char* fim = std::copy(kPong.begin(), kPong.end(), pong);
  fim = std::copy(t.begin(), t.end(), fim);
  *fim++ = '}';
  (void)sessao_.enviar(std::string_view(pong, static_cast<std::size_t>(fim - pong)));
  return true;
}

// Must be kept in step with tratarMensagem when a type is added. "wa.req" and "word.req" are
// absent because they only queue a task; a message without a text "type" is merely logged, so it
// need not wait either.
bool Despachante::podeEsperar(const json& m) {
  const auto t = m.find("type");
  if (t == m.end() || !t->is_string()) return false;
  const auto& tipo = t->get_ref<const std::string&>();
  return tipo == "desafio" || tipo == "erro" || tipo == "bemvindo" || tipo == "tunnel.open" ||
         tipo == "job.note" || tipo == "word.salvo.resultado";
}

// m is taken by value because the request handlers move whole members out of it. A missing or
// non-text "type" becomes an empty string and ends in the last branch, which only logs.
Resultado<> Despachante::tratarMensagem(json m, std::string_view quadro) {
  const auto t = m.find("type");
  const std::string tipo = t != m.end() && t->is_string() ? t->get<std::string>() : std::string();

  if (tipo == "desafio") return desafio(m);
  if (tipo == "erro") return erro(m);
  if (tipo == "bemvindo") {
    bemvindo(m);
  } else if (tipo == "tunnel.open") {
    tunnelOpen(m);
  } else if (tipo == "job.note") {
    jobNote(m, quadro);
  } else if (tipo == "wa.req") {
    pedidoWa(m);
  } else if (tipo == "word.req" && servicos_.pedidos->atendeWord()) {
    // When atendeWord is false the request falls through to the last branch: logged, with no
    // "word.res" sent.
    pedidoWord(m);
  } else if (tipo == "word.salvo.resultado" && servicos_.pedidos->atendeWord()) {
    servicos_.pedidos->wordResultado(m);
  } else if (tipo == "ping") {
    ping(m, quadro);
  } else if (tipo == "ok") {
    logf("OPERACAO ACEITA: op={} opId={} officeKey={}", paraLog(textoDoMembro(m, "op")),
         paraLog(textoDoMembro(m, "opId")), paraLog(textoDoMembro(m, "officeKey")));
  } else {
    logf("mensagem: {}", jsonParaLog(jsonCompacto(m)));
  }
  return {};
}

void Despachante::responder(const ordered_json& m) {
  // Replies are best effort: a lost one is not retried.
  (void)sessao_.enviar(jsonCompacto(m));
}

Resultado<> Despachante::desafio(const json& m) {
  auto nonce = decodificarBase64(textoDoMembro(m, "nonce"));
  if (!nonce) return falha("nonce ilegivel", nonce.error());
  if (sessao_.chave == nullptr) return falha("assinar desafio", Erro("sem chave do dispositivo"));
  auto assinatura = cripto::assinarEcdsaDer(*sessao_.chave, *nonce);
  if (!assinatura) {
    // Marked Temporario so that the session's end counts as worth a retry and not as a refusal of
    // this device.
    return falha(Erro::envolver("assinar desafio", assinatura.error(), Tipo::Temporario));
  }
  logf("desafio recebido ({} bytes) — assinado com a chave do cofre", nonce->size());
  ordered_json r = ordered_json::object();
  r["type"] = "desafio_resposta";
  r["assinatura"] = codificarBase64(*assinatura);
  // Unlike the replies sent through responder, a failed write here is returned and ends the
  // session.
  if (auto w = sessao_.enviar(jsonCompacto(r)); !w) return falha(w.error());
  return {};
}

void Despachante::bemvindo(const json& m) {
  bemvindo_ = true;
  logf("HANDSHAKE OK — deviceId={} officeKey={} role={} servidorEm={}",
       paraLog(textoDoMembro(m, "deviceId")), paraLog(textoDoMembro(m, "officeKey")),
       paraLog(textoDoMembro(m, "role")), paraLog(textoDoMembro(m, "servidorEm")));
  servicos_.maquina->marcarGateway(true);
  // The running version is confirmed only here, once the gateway has welcomed the agent.
  servicos_.vida->confirmarAtualizacao(kVersao);
  // The message sent next gives the gateway figures at once, without depending on the health
  // task's first run.
  if (sessao_.iniciarSaude) sessao_.iniciarSaude();
  (void)sessao_.enviar(mensagemSaude(*servicos_.maquina));
  if (!sessao_.opOffice.empty()) {
    logf("pedindo operacao no escritorio {} (o certificado deste agente diz {})",
         paraLog(sessao_.opOffice), paraLog(sessao_.officeKey));
    ordered_json op = ordered_json::object();
    op["type"] = "op";
    op["op"] = "artefato.solicitar";
    op["opId"] = "g1-cross-office";
    op["officeKey"] = sessao_.opOffice;
    responder(op);
  }
}

Resultado<> Despachante::erro(const json& m) {
  logf("ERRO DO GATEWAY: {}", jsonParaLog(jsonCompacto(m)));
  const auto status = m.find("status");
  // "status" tells the two kinds of error apart: {"type":"erro","status":403} is only logged and
  // the session goes on, while a missing or null status is a refusal, even after a "bemvindo".
  if (status == m.end() || status->is_null()) {
    // The one ending that carries Recusado: the gateway refused this device.
    return falha(fmt::format("handshake recusado: {}", paraLog(textoDoMembro(m, "motivo"))),
                 Tipo::Recusado);
  }
  return {};
}

void Despachante::tunnelOpen(const json& m) {
  const std::string nonce = textoDoMembro(m, "nonce");
  logf("tunel pedido pelo servidor (nonce={}…)", paraLog(cortar(nonce, 8)));
  // Captures a copy of enviar and not `this`, so the callback does not depend on the dispatcher
  // still existing when it is called.
  AvisarFalhaCano avisar = [enviar = sessao_.enviar](const std::string& n,
                                                     const std::string& motivo) {
    logf("tunel NAO abriu: {}", paraLog(motivo));
    ordered_json r = ordered_json::object();
    r["type"] = "tunnel.falha";
    r["nonce"] = n;
    r["motivo"] = motivo;
    (void)enviar(jsonCompacto(r));
  };
  // Blocks until the tunnel runs or has failed, which is why podeEsperar lists "tunnel.open".
  servicos_.pedidos->abrirCano(sessao_.gatewayUrl, nonce, avisar);
}

// Every outcome is answered. An accepted note with "opId" 7 gets
// {"type":"job.note.resultado","opId":7,"aceito":true,"motivo":""}.
void Despachante::jobNote(const json& m, std::string_view quadro) {
  const std::string runId = textoDoMembro(m, "runId");
  bool aceito = false;
  std::string motivo;
  const auto [pausado, ate] = servicos_.maquina->estaPausado();
  if (pausado) {
    // A refused note leaves the ledger alone, so the same run is accepted after the pause.
    motivo = "maquina pausada pelo usuario ate " + rfc3339Local(ate);
    // registrarJob both tests and records the run id, so it must be called once per note and only
    // after the pause check.
    logf("job.note RECUSADO: {}", motivo);
  } else if (servicos_.maquina->registrarJob(runId)) {
    servicos_.maquina->marcarJob(runId);
    logf("job.note aceito: runId={}", paraLog(runId));
    aceito = true;
  } else {
    logf("job.note RECUSADO: runId={} ja passou por aqui", paraLog(runId));
    motivo = "runId ja executado nesta maquina";
  }
  // Written by hand so that "opId" goes back exactly as it came, whatever its JSON type.
  (void)sessao_.enviar(fmt::format(R"({{"type":"job.note.resultado","opId":{},"aceito":{},)"
                                   R"("motivo":{}}})",
                                   membroOuNull(m, quadro, "opId"), aceito,
                                   jsonCompacto(json(motivo))));
}

void Despachante::emTarefaOuOcupado(std::function<void()> tarefa, const char* tipoResposta,
                                    const std::string& opId) {
  // A session without emTarefa is treated like a full pool. The task is given away even when it is
  // refused, so the 503 below is built from the separate tipoResposta and opId.
  if (sessao_.emTarefa && sessao_.emTarefa(std::move(tarefa))) {
    // The first accepted request closes the burst: after three refusals in a row the log has one
    // line at the first of them and one here counting 3.
    if (emRajada_) {
      logf("pedidos voltaram a ser aceitos ({} recusados com 503 agente ocupado)", recusados_);
      emRajada_ = false;
      recusados_ = 0;
    }
    return;
  }
  if (!emRajada_) {
    logf("agente ocupado: fila de pedidos cheia, respondendo 503 ate liberar");
    emRajada_ = true;
  }
  ++recusados_;
  ordered_json res = ordered_json::object();
  res["type"] = tipoResposta;
  res["opId"] = opId;
  res["status"] = 503;
  res["body"] = ordered_json{{"message", "agente ocupado"}};
  responder(res);
}

void Despachante::pedidoWa(json& m) {
  std::string opId = textoDoMembro(m, "opId");
  std::string metodo = textoDoMembro(m, "method");
  std::string caminho = textoDoMembro(m, "caminho");
  std::optional<json> corpo = objetoDoMembro(m, "body");
  // opId is copied into the task, not moved, because it is also passed as the last argument for
  // the busy reply. Tasks may finish in another order than they arrived; "opId" ties each reply to
  // its request.
  emTarefaOuOcupado(
      [pedidos = servicos_.pedidos, enviar = sessao_.enviar, opId, metodo = std::move(metodo),
       caminho = std::move(caminho), corpo = std::move(corpo)] {
        // Runs on a pool thread. A body that was missing or not an object reaches the handler as
        // nullptr.
        RespostaPedido r = pedidos->waTratar(metodo, caminho, corpo ? &*corpo : nullptr);
        logf("[WA] {} {} -> {}", paraLog(metodo), paraLog(caminho), r.status);
        ordered_json res = ordered_json::object();
        res["type"] = "wa.res";
        res["opId"] = opId;
        res["status"] = r.status;
        res["body"] = std::move(r.corpo);
        (void)enviar(jsonCompacto(res));
      },
      "wa.res", opId);
}

void Despachante::pedidoWord(json& m) {
  std::string opId = textoDoMembro(m, "opId");
  std::string op = textoDoMembro(m, "op");
  // Any "dados" that is not an object is treated as missing, so wordTratar gets nullptr for it.
  std::optional<json> dados = objetoDoMembro(m, "dados");
  // Same ownership as in pedidoWa: the task holds its own data and a copy of enviar, while the
  // borrowed pedidos must outlive it.
  emTarefaOuOcupado(
      [pedidos = servicos_.pedidos, enviar = sessao_.enviar, opId, op = std::move(op),
       dados = std::move(dados)] {
        RespostaPedido r = pedidos->wordTratar(op, dados ? &*dados : nullptr);
        logf("[WORD] {} -> {}", paraLog(op), r.status);
        ordered_json res = ordered_json::object();
        res["type"] = "word.res";
        res["opId"] = opId;
        res["status"] = r.status;
        res["body"] = std::move(r.corpo);
        (void)enviar(jsonCompacto(res));
      },
      "word.res", opId);
}

// Serves the pings tratarPingDireto turned down, such as one with blanks or a text "t". Without a
// "t" the answer is {"type":"pong","t":null}.
void Despachante::ping(const json& m, std::string_view quadro) {
  // "t" goes back as it came: a 13-digit millisecond count keeps every digit, 1.50 stays 1.50.
  (void)sessao_.enviar(fmt::format(R"({{"type":"pong","t":{}}})", membroOuNull(m, quadro, "t")));
}

}  // namespace zelto::canal
