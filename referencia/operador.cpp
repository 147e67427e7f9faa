/*
 * Serves the operator's page and its JSON routes over HTTP on a thread of its own. A request is
 * matched to a route, its body is turned into a JSON object, the call is passed on to Referencia,
 * and the result or error is mapped to a status and a JSON answer. The page is built on the server
 * from the device list and reloads itself, while its buttons post to the same routes. Routes are
 * registered by the constructor, iniciar() binds and starts the thread, and parar() ends it.
 */
#include "referencia/operador.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/formato.h"
#include "base/log.h"

namespace zelto::referencia {

using nlohmann::json;

namespace {

// Covers both quote characters, so the result fits element text and quoted attributes alike. Apply
// it once per value: a second pass turns "&lt;" into "&amp;lt;". Bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string escaparHtml(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        r += "&amp;";
        break;
      case '<':
        r += "&lt;";
        break;
      case '>':
        r += "&gt;";
        break;
      case '"':
        r += "&quot;";
        break;
      case '\'':
        r += "&#39;";
        break;
      default:
        r += c;
    }
  }
  return r;
}

// dump() throws when a string is not valid UTF-8; the exception handler set in rotas() then
// answers in its place.
void responder(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// The first matching kind decides, so the order counts for an error that carries several. A
// Temporario error becomes 504, and one of no listed kind becomes 500.
void responderErro(httplib::Response& res, const Erro& e) {
  int status = e.tem(Tipo::NaoEncontrado) ? 404
               : e.tem(Tipo::Invalido)    ? 400
               : e.tem(Tipo::Temporario)  ? 504
               : e.tem(Tipo::Recusado)    ? 403
                                          : 500;
  responder(res, status, json{{"erro", e.mensagem()}});
}

template <class T>
void responderResultado(httplib::Response& res, const Resultado<T>& r) {
  if (!r) return responderErro(res, r.error());
  // The test must be made at compile time: a result of void has no value to convert, so the other
  // branch would not compile for it.
  if constexpr (std::is_void_v<T>) {
    responder(res, 200, json{{"ok", true}});
  } else {
    responder(res, 200, json(*r));
  }
}

json jsonDe(const Dispositivo& d) {
  // With the last argument false, a malformed report yields a discarded value instead of an
  // exception.
  json saude = d.ultimaSaude.empty() ? json(nullptr) : json::parse(d.ultimaSaude, nullptr, false);
  // A discarded value would be written out as text that is not JSON, so one bad report would spoil
  // the whole list.
  if (saude.is_discarded()) saude = nullptr;
  return json{{"deviceId", d.deviceId},
              {"officeKey", d.officeKey},
              {"role", d.role},
              {"revogado", d.revogado},
              {"online", d.online},
              {"agentVersion", d.agentVersion},
              {"certNotAfter", d.certNotAfter},
              {"conectadoEm", d.conectadoEm},
              {"ultimaSaude", saude},
              {"ultimaSaudeEm", d.ultimaSaudeEm}};
}

// A missing member and one of another type look the same to the caller: {"runId": 5} gives an
// empty string.
std::string textoSe(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON integers count. The number 3.0 and the string "3" both give the default.
std::int64_t inteiroSe(const json& j, const char* k, std::int64_t padrao) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : padrao;
}

// The "saude" object of the last health report, or null.
const json* saudeDe(const json& relatorio) {
  // The returned pointer leads into the caller's report, which must outlive it.
  if (!relatorio.is_object()) return nullptr;
  auto it = relatorio.find("saude");
  return it != relatorio.end() && it->is_object() ? &*it : nullptr;
}

// Passes a null pointer through, so the result of saudeDe can be used without a check and a
// missing report shows as missing figures.
const json* membro(const json* s, const char* chave) {
  if (s == nullptr) return nullptr;
  auto it = s->find(chave);
  return it != s->end() ? &*it : nullptr;
}

// A figure in human units; "–" when the report lacks it or it is not a number.
std::string porcento(const json* s, const char* chave) {
  // The value is taken as a percentage already and is not scaled: 12.34 is shown as "12.3%".
  const json* v = membro(s, chave);
  return v != nullptr && v->is_number() ? fmt::format("{:.1f}%", v->get<double>()) : "–";
}
std::string megabytes(const json* s, const char* chave) {
  const json* v = membro(s, chave);
  // Divides by 1024 * 1024, so 52428800 bytes are shown as "50.0 MB".
  return v != nullptr && v->is_number() ? fmt::format("{:.1f} MB", v->get<double>() / 1048576.0)
                                        : "–";
}
std::string inteiro(const json* s, const char* chave) {
  const json* v = membro(s, chave);
  // A fractional number is accepted too and loses its fraction: 3.7 is shown as 3.
  return v != nullptr && v->is_number() ? fmt::format("{}", v->get<std::int64_t>()) : "–";
}

}  // namespace

// Turns a timestamp into a rough age. Text that cannot be parsed comes back as it is, so the
// caller has to escape the result before it goes into HTML.
std::string idade(std::string_view rfc3339, InstanteCivil agora) {
  auto t = lerRfc3339(rfc3339);
  if (!t) return rfc3339.empty() ? "never" : std::string(rfc3339);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(agora - *t).count();
  // A time after agora, as when two clocks differ, gives a negative age.
  if (s < 0) return "just now";
  if (s < 60) return fmt::format("{} s ago", s);
  // The divisions round down: 119 s is "1 min ago" and 7199 s is "1 h ago".
  if (s < 3600) return fmt::format("{} min ago", s / 60);
  if (s < 86400) return fmt::format("{} h ago", s / 3600);
  return fmt::format("{} d ago", s / 86400);
}

// Builds the whole page as one string from its arguments alone, with no access to the service.
// Every text taken from a device is escaped on its way in.
std::string paginaOperador(const std::vector<Dispositivo>& ds, InstanteCivil agora) {
  std::size_t online = 0;
  // Adds 1 or 0 per device. A revoked one is not counted even while connected, which agrees with
  // the state its row shows.
  for (const auto& d : ds) online += d.online && !d.revogado;
  // This part goes through fmt::format, so each brace of the CSS is doubled; a single one would be
  // read as a placeholder. The closing part with the script is appended unformatted and has plain
  // braces.
  std::string h = fmt::format(R"html(<!DOCTYPE html>
<html lang="pt-BR"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ZELTO referencia: dispositivos</title>
<style>
:root{{--fundo:#f4f6f9;--cartao:#fff;--texto:#1b1f24;--suave:#5b6470;--borda:#d9dee5;
  --verde:#1a7f37;--vermelho:#c62828;--cinza:#6e7781;--azul:#0a58ca}}
@media (prefers-color-scheme:dark){{:root{{--fundo:#14171c;--cartao:#1e232a;--texto:#e6e8eb;
  --suave:#9aa4b0;--borda:#343b45;--verde:#3fb950;--vermelho:#ff6b6b;--cinza:#9aa4b0;--azul:#6ea8fe}}}}
*{{box-sizing:border-box}}
body{{margin:0;background:var(--fundo);color:var(--texto);
  font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif}}
main{{padding:20px 24px;max-width:100%}}
h1{{margin:0 0 4px;font-size:1.5em}}
.resumo{{margin:0 0 16px;color:var(--suave)}}
.quadro{{background:var(--cartao);border:1px solid var(--borda);border-radius:8px;overflow-x:auto}}
table{{border-collapse:collapse;width:100%}}
th,td{{padding:6px 8px;text-align:left;border-bottom:1px solid var(--borda);vertical-align:middle}}
th{{font-size:.75em;text-transform:uppercase;letter-spacing:.04em;color:var(--suave)}}
tr:last-child td{{border-bottom:0}}
td.num{{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}}
.id{{font-family:ui-monospace,monospace;max-width:14ch;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}}
.escritorio{{font-size:.85em;max-width:18ch;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}}
.curto{{white-space:nowrap}}
.estado{{display:inline-block;padding:2px 10px;border-radius:999px;font-weight:600;font-size:.9em;
  border:1px solid currentColor}}
.on{{color:var(--verde)}}.off{{color:var(--vermelho)}}.revogado{{color:var(--cinza)}}
.suave{{color:var(--suave)}}
.acoes{{white-space:nowrap}}
.acoes div+div{{margin-top:4px}}
.acoes input{{width:5.5em;padding:3px 6px;border:1px solid var(--borda);
  border-radius:4px 0 0 4px;background:var(--fundo);color:var(--texto);font:inherit}}
.acoes input+button{{border-radius:0 4px 4px 0;border-left:0}}
button{{padding:3px 10px;border-radius:4px;border:1px solid var(--azul);background:transparent;
  color:var(--azul);cursor:pointer;font:inherit}}
button:hover{{background:var(--azul);color:var(--cartao)}}
#resultado{{margin:12px 0 0;font-family:ui-monospace,monospace;white-space:pre-wrap;color:var(--suave)}}
</style></head><body><main>
<h1>Dispositivos</h1>
<p class="resumo">{} pareados · {} online · atualiza a cada 5 s</p>
<div class="quadro"><table id="dispositivos">
<tr><th>dispositivo</th><th>estado</th><th>versao</th><th>certificado ate</th><th>CPU</th>
<th>memoria</th><th>tuneis</th><th>jobs 24h</th><th>chromium</th><th>sessao</th>
<th>acoes</th></tr>
)html",
                              ds.size(), online);
  for (const auto& d : ds) {
    // Must live as long as the row is being built, because s and up point into it.
    json relatorio =
        d.ultimaSaude.empty() ? json(nullptr) : json::parse(d.ultimaSaude, nullptr, false);
    const json* s = relatorio.is_discarded() ? nullptr : saudeDe(relatorio);
    // Revoked takes precedence over online, here and in the CSS class below.
    const std::string estado = d.revogado ? "revogado" : d.online ? "online" : "offline";
    const std::string classe = d.revogado ? "revogado" : d.online ? "on" : "off";
    const json* up = membro(s, "chromiumUp");
    // Three outcomes: unknown when the report lacks a boolean, otherwise up or down.
    const std::string chromium = up == nullptr || !up->is_boolean() ? "–"
                                 : up->get<bool>()                  ? "no ar"
                                                                    : "fora do ar";
    // The first ten characters of an RFC 3339 time are its date; anything shorter is shown as
    // unknown.
    const std::string cert = d.certNotAfter.size() >= 10 ? d.certNotAfter.substr(0, 10) : "–";
    const std::string id = escaparHtml(d.deviceId);
    // The placeholders are numbered because the id is used twice. The class, state and chromium
    // texts are fixed words and the figures are formatted numbers, so those go in without
    // escaping.
    h += fmt::format(
        "<tr><td><div class=\"id\" title=\"{0}\">{0}</div>"
        "<div class=\"suave escritorio\">{1} · {2}</div></td>"
        "<td><span class=\"estado {3}\">{4}</span></td><td>{5}</td><td class=\"num\">{6}</td>"
        "<td class=\"num\">{7}</td><td class=\"num\">{8}</td><td class=\"num\">{9}</td>"
        "<td class=\"num\">{10}</td><td class=\"curto\">{11}</td>"
        "<td class=\"suave\"><div>conectado {12}</div><div>saude {13}</div></td>"
        "<td class=\"acoes\">",
        id, escaparHtml(d.officeKey), escaparHtml(d.role), classe, estado,
        escaparHtml(d.agentVersion.empty() ? "–" : d.agentVersion), escaparHtml(cert),
        porcento(s, "cpuPercent"), megabytes(s, "rssBytes"), inteiro(s, "contextosAtivos"),
        inteiro(s, "jobs24h"), chromium, escaparHtml(idade(d.conectadoEm, agora)),
        escaparHtml(idade(d.ultimaSaudeEm, agora)));
    // A revoked device keeps its row but gets no buttons.
    if (!d.revogado) {
      // The input and the buttons carry the same id, which is how the script finds the run id that
      // belongs to a clicked button. The browser undoes the HTML escaping when it reads these
      // attributes, and the script then encodes the id again for the URL. With the field left
      // empty, the script makes up a run id from the current time.
      h += fmt::format(
          "<div><button data-acao=\"ping\" data-device=\"{0}\">ping</button></div>"
          "<div><input placeholder=\"run id\" aria-label=\"run id\" data-run=\"{0}\">"
          "<button data-acao=\"job\" data-device=\"{0}\">job</button></div>",
          id);
    }
    h += "</td></tr>\n";
  }
  // The span equals the eleven header cells and must change with them.
  if (ds.empty()) h += "<tr><td colspan=\"11\">nenhum dispositivo pareado</td></tr>\n";
  // Results go in as text; the page reloads itself unless the operator is typing a run id.
  h += R"html(</table></div>
<p id="resultado"></p>
<script>
const resultado = document.getElementById('resultado');
resultado.textContent = sessionStorage.getItem('resultado') || '';
async function agir(botao) {
  const id = botao.dataset.device;
  let corpo = {};
  if (botao.dataset.acao === 'job') {
    const campo = [...document.querySelectorAll('input[data-run]')].find(i => i.dataset.run === id);
    corpo = {runId: campo.value || ('r-' + Date.now())};
  }
  let texto;
  try {
    const r = await fetch('/operador/dispositivos/' + encodeURIComponent(id) + '/' + botao.dataset.acao,
                          {method: 'POST', body: JSON.stringify(corpo)});
    texto = botao.dataset.acao + ' ' + id + ': ' + r.status + ' ' + await r.text();
  } catch (e) {
    texto = botao.dataset.acao + ' ' + id + ': ' + e;
  }
  resultado.textContent = texto;
  sessionStorage.setItem('resultado', texto);
}
document.querySelectorAll('button[data-acao]').forEach(b => b.addEventListener('click', () => agir(b)));
setInterval(() => {
  const a = document.activeElement;
  if (!(a && a.tagName === 'INPUT' && a.value)) location.reload();
}, 5000);
</script>
</main></body></html>
)html";
  // The script keeps the last answer in sessionStorage, so it is still on the page after the
  // reload that comes every five seconds.
  return h;
}

// Holds the service by reference, so the Referencia must outlive the Operador. The thread runs the
// server stored beside it and has to be joined before either is destroyed.
struct Operador::Impl {
  Referencia& ref;
  httplib::Server svr;
  std::thread fio;

  explicit Impl(Referencia& r) : ref(r) {}

  // An empty optional means that the 400 answer has been written and the handler only has to
  // return. An empty body counts as an empty object, so routes whose fields all have defaults can
  // be called without one; arrays and bare values are refused.
  static std::optional<json> corpo(const httplib::Request& req, httplib::Response& res) {
    if (req.body.empty()) return json::object();
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      responder(res, 400, json{{"erro", "corpo nao e um objeto JSON"}});
      return std::nullopt;
    }
    return j;
  }

  // Must run before the server listens. httplib calls the handlers from its worker threads,
  // several possibly at once, so nothing in them may rely on running alone; what they share is
  // reached through ref.
  void rotas() {
    using R = const httplib::Request&;
    using S = httplib::Response&;
    svr.Get("/", [this](R, S s) {
      auto ds = ref.dispositivos();
      if (!ds) return responderErro(s, ds.error());
      s.set_content(paginaOperador(*ds), "text/html; charset=utf-8");
    });
    svr.Get("/operador/dispositivos", [this](R, S s) {
      auto ds = ref.dispositivos();
      if (!ds) return responderErro(s, ds.error());
      json v = json::array();
      for (auto& d : *ds) v.push_back(jsonDe(d));
      responder(s, 200, v);
    });
    svr.Post("/operador/codigos", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      std::string role = textoSe(*c, "role");
      // A role that is missing or not a string becomes "estacao", the same default as on the
      // command line.
      auto r = ref.emitirCodigo(textoSe(*c, "escritorio"), role.empty() ? "estacao" : role);
      if (!r) return responderErro(s, r.error());
      responder(s, 200,
                json{{"codigo", r->codigo},
                     {"escritorio", r->officeKey},
                     {"role", r->role},
                     {"expira", rfc3339Utc(r->expira)}});
    });
    // One path segment is captured as the device id and reaches the handlers as matches[1]. The
    // whole path has to match, so a longer path under "/job" does not reach the job route.
    const std::string disp = R"(/operador/dispositivos/([^/]+))";
    svr.Post(disp + "/job", [this](R q, S s) {
      auto c = corpo(q, s);
      if (c) responderResultado(s, ref.enviarJob(q.matches[1], textoSe(*c, "runId")));
    });
    svr.Post(disp + "/wa", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      // The member may be any JSON value and is passed on as it is; only its absence is replaced
      // by an empty object.
      json body = c->contains("body") ? (*c)["body"] : json::object();
      responderResultado(s, ref.enviarWa(q.matches[1], textoSe(*c, "method"),
                                         textoSe(*c, "caminho"), std::move(body)));
    });
    svr.Post(disp + "/word", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      json dados = c->contains("dados") ? (*c)["dados"] : json::object();
      responderResultado(s, ref.enviarWord(q.matches[1], textoSe(*c, "op"), std::move(dados)));
    });
    svr.Post(disp + "/ping", [this](R q, S s) { responderResultado(s, ref.ping(q.matches[1])); });
    svr.Post(disp + "/mensagem", [this](R q, S s) {
      auto c = corpo(q, s);
      // The body is handed over whole, with no look at its fields beyond its being an object.
      if (c) responderResultado(s, ref.enviarMensagem(q.matches[1], *c));
    });
    svr.Post(disp + "/frame", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      auto bin = c->find("binario");
      // Only a real JSON true selects a binary frame; 1 or "true" gives a text frame.
      responderResultado(
          s, ref.enviarFrameBruto(q.matches[1], textoSe(*c, "bytes"),
                                  bin != c->end() && bin->is_boolean() && bin->get<bool>()));
    });
    // Like the ping route, this one ignores the request body.
    svr.Post(disp + "/fechar",
             [this](R q, S s) { responderResultado(s, ref.fecharSessao(q.matches[1])); });
    svr.Post(disp + "/revogar", [this](R q, S s) {
      auto c = corpo(q, s);
      if (c) responderResultado(s, ref.revogar(q.matches[1], textoSe(*c, "motivo")));
    });
    svr.Get(disp + "/mensagens", [this](R q, S s) {
      auto m = ref.mensagensRecebidas(q.matches[1]);
      if (!m) return responderErro(s, m.error());
      responder(s, 200, json(*m));
    });
    svr.Post("/operador/falhas/upgrade", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      std::string caminho = textoSe(*c, "caminho");
      // With an empty body this refuses with status 403 on the control channel's path; a text in
      // "caminho" points it at another endpoint.
      ref.recusarProximoUpgrade(static_cast<int>(inteiroSe(*c, "status", 403)),
                                textoSe(*c, "corpo"), caminho.empty() ? "/vidudo/ws" : caminho);
      responder(s, 200, json{{"ok", true}});
    });
    svr.Post("/operador/falhas/handshake", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      ref.recusarProximoHandshake(textoSe(*c, "motivo"));
      responder(s, 200, json{{"ok", true}});
    });
    svr.Post("/operador/falhas/atraso", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      // Without an integer "ms" the delay is zero.
      ref.atrasarProximoEnvio(textoSe(*c, "tipo"),
                              std::chrono::milliseconds(inteiroSe(*c, "ms", 0)));
      responder(s, 200, json{{"ok", true}});
    });
    svr.Post("/operador/falhas/rota", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      FalhaRota f;
      f.metodo = textoSe(*c, "metodo");
      f.caminho = textoSe(*c, "caminho");
      f.status = static_cast<int>(inteiroSe(*c, "status", 0));
      f.corpo = textoSe(*c, "corpo");
      f.vezes = static_cast<int>(inteiroSe(*c, "vezes", 1));
      f.atraso = std::chrono::milliseconds(inteiroSe(*c, "atrasoMs", 0));
      // The path is the one field that is required. The others fall back to empty text, status 0,
      // one time and no delay, and are passed on in that form.
      if (f.caminho.empty()) return responder(s, 400, json{{"erro", "falta caminho"}});
      ref.falharRota(std::move(f));
      responder(s, 200, json{{"ok", true}});
    });
    svr.Post("/operador/falhas/word-salvo", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      // Posting an empty object therefore sets the status to 200.
      ref.statusWordSalvo(static_cast<int>(inteiroSe(*c, "status", 200)));
      responder(s, 200, json{{"ok", true}});
    });
    svr.Delete("/operador/falhas", [this](R, S s) {
      ref.limparFalhas();
      responder(s, 200, json{{"ok", true}});
    });
    // The action is part of the pattern, so any other word in its place matches no route and gets
    // the unknown-route answer.
    svr.Post(R"(/operador/espelho/([^/]+)/(alterar|apagar))", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      // The limit to zero must come before the cast: -5 as a 64-bit unsigned size would be
      // 18446744073709551611 records.
      auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, inteiroSe(*c, "quantidade", 1)));
      // Since the pattern allows just two words, everything but "alterar" is "apagar" here. Both
      // calls return the number reported as "registros".
      auto r = q.matches[2] == "alterar" ? ref.alterarEspelho(q.matches[1], n)
                                         : ref.apagarEspelho(q.matches[1], n);
      if (!r) return responderErro(s, r.error());
      responder(s, 200, json{{"registros", *r}});
    });
    svr.Post("/operador/ajustes", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      // The setting is optional: a body without it is answered with ok and changes nothing.
      if (c->contains("validadeCertificado")) {
        auto d = lerDuracao(textoSe(*c, "validadeCertificado"));
        // Zero and negative durations are refused along with text that does not parse, before the
        // service is touched.
        if (!d || d->count() <= 0) {
          return responder(s, 400, json{{"erro", "validadeCertificado invalida"}});
        }
        ref.ajustarValidadeCertificado(std::chrono::duration_cast<std::chrono::seconds>(*d));
      }
      responder(s, 200, json{{"ok", true}});
    });
    svr.Get("/operador/release/chave", [this](R, S s) {
      responder(s, 200, json{{"chavePublica", ref.chavePublicaRelease()}});
    });
    // httplib calls this for every error status, also those set by responderErro. The test for an
    // empty body keeps those messages from being overwritten.
    svr.set_error_handler([](R, S s) {
      if (s.body.empty()) responder(s, s.status, json{{"erro", "rota desconhecida"}});
    });
    svr.set_tcp_nodelay(true);  // as the backend: no 40 ms wait per answer on a kept connection
    // Catches what a handler throws, such as a failed dump(), and answers with a fixed text so
    // that no exception detail reaches the client.
    svr.set_exception_handler([](R, S s, std::exception_ptr) {
      responder(s, 500, json{{"erro", "erro interno"}});
    });
  }
};

// Registers the routes only; nothing listens until iniciar() is called.
Operador::Operador(Referencia& r) : impl_(std::make_unique<Impl>(r)) { impl_->rotas(); }
// Needed because destroying a thread that is still joinable ends the program.
Operador::~Operador() { parar(); }

// Binds in the caller's thread, so a port in use is returned as an error before any thread exists.
// For port 0 the system picks one, and the returned number is the one to use in URLs.
Resultado<std::uint16_t> Operador::iniciar(std::uint16_t porta) {
  // Always loopback: these routes hand out pairing codes and drive devices.
  int p = porta == 0 ? impl_->svr.bind_to_any_port("127.0.0.1")
                     : (impl_->svr.bind_to_port("127.0.0.1", porta) ? porta : -1);
  if (p <= 0) return falha(fmt::format("operador: nao consegui escutar em 127.0.0.1:{}", porta));
  // listen_after_bind() blocks until the server is stopped, hence the thread. The loop below then
  // waits until it runs, because httplib's stop() has no effect on a server that is not running
  // yet, and an early parar() would wait forever in join.
  impl_->fio = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!impl_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return static_cast<std::uint16_t>(p);
}

// May be called repeatedly or without a start: the thread is joined only if there is one. Stopping
// comes first, since it is what makes the thread's function return.
void Operador::parar() {
  impl_->svr.stop();
  if (impl_->fio.joinable()) impl_->fio.join();
}

}  // namespace zelto::referencia
