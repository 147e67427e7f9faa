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

void responder(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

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
  if constexpr (std::is_void_v<T>) {
    responder(res, 200, json{{"ok", true}});
  } else {
    responder(res, 200, json(*r));
  }
}

json jsonDe(const Dispositivo& d) {
  json saude = d.ultimaSaude.empty() ? json(nullptr) : json::parse(d.ultimaSaude, nullptr, false);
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

std::string textoSe(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t inteiroSe(const json& j, const char* k, std::int64_t padrao) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : padrao;
}

// A health figure of the last report, as text, or "-".
std::string figura(const json& saude, const char* chave) {
  if (!saude.is_object() || !saude.contains("saude")) return "-";
  const json& s = saude["saude"];
  if (!s.is_object() || !s.contains(chave)) return "-";
  return textoDe(s[chave]);
}

}  // namespace

std::string paginaOperador(const std::vector<Dispositivo>& ds) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"5\"><title>ZELTO referencia: dispositivos</title>"
      "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
      "td,th{border:1px solid #999;padding:.3em .6em;text-align:left}"
      ".on{color:#070}.off{color:#a00}</style></head><body>\n"
      "<h1>Dispositivos</h1>\n<table id=\"dispositivos\"><tr><th>deviceId</th><th>escritorio</th>"
      "<th>role</th><th>estado</th><th>versao</th><th>certificado ate</th><th>CPU %</th>"
      "<th>RSS</th><th>tuneis</th><th>jobs 24h</th><th>chromium</th><th>saude em</th></tr>\n";
  for (const auto& d : ds) {
    json saude = d.ultimaSaude.empty() ? json(nullptr) : json::parse(d.ultimaSaude, nullptr, false);
    std::string estado = d.revogado ? "revogado" : d.online ? "online" : "offline";
    h += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"{}\">{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        escaparHtml(d.deviceId), escaparHtml(d.officeKey), escaparHtml(d.role),
        d.online ? "on" : "off", escaparHtml(estado), escaparHtml(d.agentVersion),
        escaparHtml(d.certNotAfter), escaparHtml(figura(saude, "cpuPercent")),
        escaparHtml(figura(saude, "rssBytes")), escaparHtml(figura(saude, "contextosAtivos")),
        escaparHtml(figura(saude, "jobs24h")), escaparHtml(figura(saude, "chromiumUp")),
        escaparHtml(d.ultimaSaudeEm));
  }
  if (ds.empty()) h += "<tr><td colspan=\"12\">nenhum dispositivo pareado</td></tr>\n";
  h += "</table>\n</body></html>\n";
  return h;
}

struct Operador::Impl {
  Referencia& ref;
  httplib::Server svr;
  std::thread fio;

  explicit Impl(Referencia& r) : ref(r) {}

  static std::optional<json> corpo(const httplib::Request& req, httplib::Response& res) {
    if (req.body.empty()) return json::object();
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      responder(res, 400, json{{"erro", "corpo nao e um objeto JSON"}});
      return std::nullopt;
    }
    return j;
  }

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
      auto r = ref.emitirCodigo(textoSe(*c, "escritorio"), role.empty() ? "estacao" : role);
      if (!r) return responderErro(s, r.error());
      responder(s, 200,
                json{{"codigo", r->codigo},
                     {"escritorio", r->officeKey},
                     {"role", r->role},
                     {"expira", rfc3339Utc(r->expira)}});
    });
    const std::string disp = R"(/operador/dispositivos/([^/]+))";
    svr.Post(disp + "/job", [this](R q, S s) {
      auto c = corpo(q, s);
      if (c) responderResultado(s, ref.enviarJob(q.matches[1], textoSe(*c, "runId")));
    });
    svr.Post(disp + "/wa", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      json body = c->contains("body") ? (*c)["body"] : json::object();
      responderResultado(
          s, ref.enviarWa(q.matches[1], textoSe(*c, "method"), textoSe(*c, "caminho"), body));
    });
    svr.Post(disp + "/word", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      json dados = c->contains("dados") ? (*c)["dados"] : json::object();
      responderResultado(s, ref.enviarWord(q.matches[1], textoSe(*c, "op"), dados));
    });
    svr.Post(disp + "/ping", [this](R q, S s) { responderResultado(s, ref.ping(q.matches[1])); });
    svr.Post(disp + "/mensagem", [this](R q, S s) {
      auto c = corpo(q, s);
      if (c) responderResultado(s, ref.enviarMensagem(q.matches[1], *c));
    });
    svr.Post(disp + "/frame", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      auto bin = c->find("binario");
      responderResultado(
          s, ref.enviarFrameBruto(q.matches[1], textoSe(*c, "bytes"),
                                  bin != c->end() && bin->is_boolean() && bin->get<bool>()));
    });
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
      if (f.caminho.empty()) return responder(s, 400, json{{"erro", "falta caminho"}});
      ref.falharRota(std::move(f));
      responder(s, 200, json{{"ok", true}});
    });
    svr.Post("/operador/falhas/word-salvo", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      ref.statusWordSalvo(static_cast<int>(inteiroSe(*c, "status", 200)));
      responder(s, 200, json{{"ok", true}});
    });
    svr.Delete("/operador/falhas", [this](R, S s) {
      ref.limparFalhas();
      responder(s, 200, json{{"ok", true}});
    });
    svr.Post(R"(/operador/espelho/([^/]+)/(alterar|apagar))", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, inteiroSe(*c, "quantidade", 1)));
      auto r = q.matches[2] == "alterar" ? ref.alterarEspelho(q.matches[1], n)
                                         : ref.apagarEspelho(q.matches[1], n);
      if (!r) return responderErro(s, r.error());
      responder(s, 200, json{{"registros", *r}});
    });
    svr.Post("/operador/ajustes", [this](R q, S s) {
      auto c = corpo(q, s);
      if (!c) return;
      if (c->contains("validadeCertificado")) {
        auto d = lerDuracao(textoSe(*c, "validadeCertificado"));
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
    svr.set_error_handler([](R, S s) {
      if (s.body.empty()) responder(s, s.status, json{{"erro", "rota desconhecida"}});
    });
    svr.set_exception_handler([](R, S s, std::exception_ptr) {
      responder(s, 500, json{{"erro", "erro interno"}});
    });
  }
};

Operador::Operador(Referencia& r) : impl_(std::make_unique<Impl>(r)) { impl_->rotas(); }
Operador::~Operador() { parar(); }

Resultado<std::uint16_t> Operador::iniciar(std::uint16_t porta) {
  // Always loopback: these routes hand out pairing codes and drive devices.
  int p = porta == 0 ? impl_->svr.bind_to_any_port("127.0.0.1")
                     : (impl_->svr.bind_to_port("127.0.0.1", porta) ? porta : -1);
  if (p <= 0) return falha(fmt::format("operador: nao consegui escutar em 127.0.0.1:{}", porta));
  impl_->fio = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!impl_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return static_cast<std::uint16_t>(p);
}

void Operador::parar() {
  impl_->svr.stop();
  if (impl_->fio.joinable()) impl_->fio.join();
}

}  // namespace zelto::referencia
