/*
 * Serves the agent's HTTP routes over a Contexto, which gives access to the database, the
 * certificate identity, the mirror and the clock. A request passes first through aplicarFalhas,
 * which may delay it or answer in its place, and then reaches its handler in Impl. Pairing trades
 * a one-time code for a device id and a certificate. Later the device fetches a challenge and
 * signs it, and provar checks that signature before a renewal, a removal or a new mirror session.
 * Mirror reads are admitted by the session's bearer token. The checking helpers write the refusal
 * themselves, so their callers just return.
 */
#include "referencia/backend.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/base64.h"
#include "base/cripto.h"
#include "base/log.h"
#include "referencia/contexto.h"

namespace zelto::referencia {

using nlohmann::json;

namespace {

void responderJson(httplib::Response& res, int status, const std::string& corpo) {
  res.status = status;
  res.set_content(corpo, "application/json");
}

// Every refusal has the same shape, so a person reading the agent's log sees what went wrong.
void recusar(httplib::Response& res, int status, std::string_view erro, std::string_view mensagem) {
  responderJson(res, status, json{{"code", status}, {"erro", erro}, {"mensagem", mensagem}}.dump());
}

// dadosJson is spliced in as it stands, so it must already be complete JSON text; an empty string
// would leave "data" without a value and the answer would not parse.
void responderDados(httplib::Response& res, const std::string& dadosJson) {
  responderJson(res, 200, R"({"code":200,"result":{"data":)" + dadosJson + "}}");
}

std::string maiusculasSemBrancos(std::string s) {
  // Text of nothing but blanks becomes empty. Only ASCII letters are raised, so "  ab-12 " becomes
  // "AB-12".
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Dotted versions compared by their first three numbers, as the agent compares them.
int compararVersao(const std::string& a, const std::string& b) {
  // Turns a version into three numbers, with 0 for a part that is missing or not wholly numeric:
  // "1.2" gives 1, 2, 0 and "v1.4" gives 0, 4, 0.
  auto partes = [](const std::string& v) {
    std::vector<long> n(3, 0);
    std::size_t i = 0, pos = 0;
    // A trailing dot leaves pos equal to the size. substr accepts that position, and the empty
    // part counts as 0.
    while (i < 3 && pos <= v.size()) {
      auto fim = v.find('.', pos);
      std::string c = v.substr(pos, fim == std::string::npos ? std::string::npos : fim - pos);
      // A suffix is cut at the first hyphen of the part, so 1.2.3-rc1 compares equal to 1.2.3.
      c = c.substr(0, c.find('-'));
      long x = 0;
      auto r = std::from_chars(c.data(), c.data() + c.size(), x);
      // The number must use up the whole part: "12a" stops at the letter and counts as 0, as does
      // a value too large for long.
      n[i++] = (r.ec == std::errc() && r.ptr == c.data() + c.size()) ? x : 0;
      if (fim == std::string::npos) break;
      pos = fim + 1;
    }
    return n;
  };
  auto x = partes(a), y = partes(b);
  // The parts are compared as numbers, so 1.10.0 is above 1.9.9, which a text comparison would get
  // wrong.
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

struct Backend::Impl {
  // Held by reference, so the Contexto must outlive the Backend.
  Contexto& ctx;
  httplib::Server svr;
  // Runs the listening loop. It has to be joined before Impl goes away, since destroying a
  // joinable std::thread terminates the process.
  std::thread fio;

  std::mutex mu;
  // Wakes requests held in a canned delay once parando is set.
  std::condition_variable cv;
  bool parando = false;          // protegido por mu
  std::deque<FalhaRota> falhas;  // protegido por mu

  explicit Impl(Contexto& c) : ctx(c) {}

  // ---- device proof: a challenge of ours, signed with the registered key

  Resultado<RegistroDispositivo> dispositivoAtivo(const std::string& id, httplib::Response& res) {
    auto d = ctx.banco->dispositivo(id);
    if (!d) {
      // The kind of the error separates a device that is not registered, a 404, from a database
      // failure, a 500.
      if (d.error().tem(Tipo::NaoEncontrado)) {
        recusar(res, 404, "dispositivo_desconhecido", "dispositivo desconhecido");
      } else {
        recusar(res, 500, "interno", d.error().mensagem());
      }
      return falha(d.error());
    }
    // A revoked device keeps its row, so the lookup still finds it and this test is what turns it
    // away.
    if (d->revogado()) {
      recusar(res, 403, "dispositivo_revogado", "dispositivo revogado");
      return falha("dispositivo revogado", Tipo::Recusado);
    }
    return d;
  }

  // Checks "nonce" and "assinatura" of a device-authenticated body. On failure the answer is
  // already written.
  Resultado<RegistroDispositivo> provar(const std::string& id, const json& corpo,
                                        httplib::Response& res) {
    // Comes before the challenge is touched, so an unknown or revoked device does not use one up.
    auto d = dispositivoAtivo(id, res);
    if (!d) return d;
    // operator[] on a const json requires the key to exist, so contains has to come before each
    // access.
    if (!corpo.contains("nonce") || !corpo["nonce"].is_string() || !corpo.contains("assinatura") ||
        !corpo["assinatura"].is_string()) {
      recusar(res, 400, "corpo_invalido", "faltam nonce e assinatura");
      return falha("corpo invalido", Tipo::Invalido);
    }
    const std::string nonce = corpo["nonce"].get<std::string>();
    // The challenge is spent here, before the signature is checked: a bad signature costs the
    // nonce, and the device must ask for another one.
    if (auto c = ctx.banco->consumirDesafio(nonce, id, ctx.agoraSeg()); !c) {
      recusar(res, 401, "desafio_invalido", c.error().mensagem());
      return falha(c.error());
    }
    // The signature covers the decoded bytes of the nonce, not its Base64 text. A value that does
    // not decode and a signature that does not match get the same answer.
    auto bytes = decodificarBase64(nonce);
    auto sig = decodificarBase64(corpo["assinatura"].get<std::string>());
    auto chave = cripto::ChavePublica::lerPem(d->chavePem);
    if (!bytes || !sig || !chave || !cripto::verificarEcdsaDer(*chave, *bytes, *sig).has_value()) {
      recusar(res, 401, "assinatura_invalida", "assinatura do desafio invalida");
      return falha("assinatura invalida", Tipo::Recusado);
    }
    return d;
  }

  static std::optional<json> corpoJson(const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, broken text comes back as a discarded value. Arrays and scalars
    // are refused too, because the handlers look members up by name.
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      recusar(res, 400, "corpo_invalido", "corpo nao e um objeto JSON");
      return std::nullopt;
    }
    return j;
  }

  std::string texto(const json& j, const char* chave) {
    // A member that is missing or not a string reads as empty, so the check that uses the value
    // decides whether it was required.
    auto it = j.find(chave);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Issues a device certificate for `chave` and answers with the identity members.
  std::optional<json> emitir(const cripto::ChavePublica& chave, const std::string& deviceId,
                             const std::string& officeKey, httplib::Response& res) {
    auto agora = ctx.relogio->agoraCivil();
    // The validity is read on each issue, so a change applies from the next certificate on and
    // leaves those already issued alone.
    auto fim = agora + std::chrono::seconds(ctx.validadeCertificadoSeg.load());
    // Validity starts five minutes in the past, so a device whose clock runs slightly behind does
    // not see its new certificate as not yet valid.
    auto cert =
        ctx.identidade->emitir(chave, deviceId, officeKey, agora - std::chrono::minutes(5), fim);
    // Carries a failed issue over into the pem result, so the one test below covers both steps.
    auto pem = cert ? cert->pem() : Resultado<std::string>(std::unexpected(cert.error()));
    if (!pem) {
      recusar(res, 500, "interno", pem.error().mensagem());
      return std::nullopt;
    }
    // Read back from the certificate, so the expiry that is stored and reported is the one that
    // was signed.
    auto naoDepois =
        std::chrono::duration_cast<std::chrono::seconds>(cert->naoDepois().time_since_epoch())
            .count();
    // "_naoDepois" is the same expiry in seconds, meant for the database row; parear and renovar
    // erase it before they answer.
    return json{{"certPem", *pem},
                {"caPem", ctx.identidade->caPem()},
                {"certFingerprint", cert->impressaoDigital()},
                {"certNotAfter", rfc3339DeSegundos(naoDepois)},
                {"_naoDepois", naoDepois}};
  }

  // ---- routes

  void parear(const httplib::Request& req, httplib::Response& res) {
    auto corpo = corpoJson(req, res);
    if (!corpo) return;
    // A code typed as " ab12 " is looked up as AB12.
    const std::string codigo = maiusculasSemBrancos(texto(*corpo, "codigo"));
    auto csr = cripto::lerCsr(texto(*corpo, "csr"));
    if (!csr) return recusar(res, 400, "csr_invalido", csr.error().mensagem());
    auto ponto = csr->chave.pontoPublico();
    // An uncompressed P-256 point is one prefix byte and two 32-byte coordinates, 65 bytes in all;
    // a P-384 key would give 97.
    if (!ponto || ponto->size() != 65) {
      return recusar(res, 400, "csr_invalido", "a chave do pedido nao e P-256");
    }
    // The request has been checked by now, so a malformed CSR leaves the code usable for another
    // try. From here on the code is spent, even if a later step fails.
    auto cp = ctx.banco->consumirCodigo(codigo, ctx.agoraSeg());
    if (!cp) {
      if (cp.error().tem(Tipo::NaoEncontrado)) {
        return recusar(res, 404, "codigo_desconhecido", "codigo de pareamento desconhecido");
      }
      // Recusado covers both used and expired codes. They are told apart by the exact words of
      // Banco::consumirCodigo, so a change of wording there must be made here too.
      if (cp.error().tem(Tipo::Recusado)) {
        return recusar(
            res, 403,
            cp.error().mensagem() == "codigo ja usado" ? "codigo_usado" : "codigo_expirado",
            cp.error().mensagem());
      }
      return recusar(res, 500, "interno", cp.error().mensagem());
    }
    // Ten random bytes give 20 hex digits, so an id has 24 characters with its prefix.
    auto sufixo = cripto::bytesAleatorios(10);
    auto chavePem = csr->chave.pem();
    if (!sufixo || !chavePem) return recusar(res, 500, "interno", "fonte aleatoria");
    const std::string deviceId = "dsp-" + cripto::hex(*sufixo);
    auto dados = emitir(csr->chave, deviceId, cp->officeKey, res);
    if (!dados) return;
    // officeKey stays unset in d: the table stores only the office's number, and reads get the key
    // back through a join.
    RegistroDispositivo d;
    d.id = deviceId;
    d.escritorio = cp->escritorio;
    d.role = cp->role;
    d.chavePem = *chavePem;
    d.certFingerprint = (*dados)["certFingerprint"].get<std::string>();
    d.certNaoDepois = (*dados)["_naoDepois"].get<std::int64_t>();
    d.agentVersion = texto(*corpo, "agentVersion");
    // Kept as JSON text whatever its type, and as an empty object when absent.
    d.caps = corpo->contains("caps") ? (*corpo)["caps"].dump() : "{}";
    d.criadoEm = ctx.agoraSeg();
    // The row is written before the answer goes out, so a device that holds its certificate is
    // already known to the challenge route.
    if (auto g = ctx.banco->gravarDispositivo(d); !g) {
      return recusar(res, 500, "interno", g.error().mensagem());
    }
    dados->erase("_naoDepois");
    (*dados)["deviceId"] = deviceId;
    (*dados)["officeKey"] = cp->officeKey;
    (*dados)["role"] = cp->role;
    logf("backend: PAREADO {} escritorio={} role={}", deviceId, cp->officeKey, cp->role);
    responderDados(res, dados->dump());
  }

  void desafio(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    if (!dispositivoAtivo(id, res)) return;
    auto bytes = cripto::bytesAleatorios(32);
    if (!bytes) return recusar(res, 500, "interno", bytes.error().mensagem());
    // This text is both what the device receives and the key of the stored row, so it must come
    // back unchanged, character for character.
    std::string nonce = codificarBase64(*bytes);
    // The expiry is an absolute time on the clock of ctx.agoraSeg(), the same one provar reads
    // when the challenge comes back.
    if (auto g = ctx.banco->gravarDesafio(nonce, id,
                                          ctx.agoraSeg() + ctx.opcoes.validadeDesafio.count());
        !g) {
      return recusar(res, 500, "interno", g.error().mensagem());
    }
    responderDados(res, json{{"nonce", nonce}}.dump());
  }

  void renovar(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    auto corpo = corpoJson(req, res);
    if (!corpo) return;
    // The proof comes before the CSR is read, so a renewal refused for its CSR has already used up
    // its challenge.
    auto d = provar(id, *corpo, res);
    if (!d) return;
    auto csr = cripto::lerCsr(texto(*corpo, "csr"));
    if (!csr) return recusar(res, 400, "csr_invalido", csr.error().mensagem());
    auto registrada = cripto::ChavePublica::lerPem(d->chavePem);
    // Renewal issues a certificate for the registered key and cannot replace that key. A device
    // with a new key has to pair again, which gives it a new id.
    if (!registrada || !(csr->chave == *registrada)) {
      return recusar(res, 403, "chave_diferente",
                     "a chave do pedido nao e a chave registrada do dispositivo");
    }
    auto dados = emitir(*registrada, id, d->officeKey, res);
    if (!dados) return;
    // When the update fails the new certificate is not handed out, so the device does not end up
    // with one that the table does not record.
    if (auto u = ctx.banco->atualizarCertificado(id, (*dados)["certFingerprint"].get<std::string>(),
                                                 (*dados)["_naoDepois"].get<std::int64_t>(),
                                                 texto(*corpo, "agentVersion"));
        !u) {
      return recusar(res, 500, "interno", u.error().mensagem());
    }
    dados->erase("_naoDepois");
    logf("backend: RENOVADO {} ate {}", id, (*dados)["certNotAfter"].get<std::string>());
    responderDados(res, dados->dump());
  }

  void baixa(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    auto corpo = corpoJson(req, res);
    if (!corpo) return;
    // The device signs its own removal. motivo is optional and is passed on empty when it is
    // missing.
    if (!provar(id, *corpo, res)) return;
    std::string motivo = texto(*corpo, "motivo");
    if (auto r = ctx.revogar(id, motivo); !r)
      return recusar(res, 500, "interno", r.error().mensagem());
    responderDados(res, json{{"deviceId", id}, {"revogado", true}}.dump());
  }

  void sessaoEspelho(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    auto corpo = corpoJson(req, res);
    if (!corpo) return;
    auto d = provar(id, *corpo, res);
    if (!d) return;
    auto bytes = cripto::bytesAleatorios(32);
    if (!bytes) return recusar(res, 500, "interno", bytes.error().mensagem());
    // 32 random bytes give a token of 64 hex digits. The table keeps only its hash, so the token
    // cannot be read back later and a lost one means opening a new session.
    std::string token = cripto::hex(*bytes);
    SessaoEspelho s{id, d->escritorio, ctx.agoraSeg() + ctx.opcoes.validadeToken.count()};
    if (auto g = ctx.banco->gravarSessaoEspelho(token, s); !g) {
      return recusar(res, 500, "interno", g.error().mensagem());
    }
    responderDados(res, json{{"token", token}, {"escritorioid", d->escritorio}}.dump());
  }

  // Mirror routes: a live bearer token of a device that is still registered.
  bool autorizarEspelho(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    // The scheme is matched exactly, capital letter and single space included; cutting off those
    // seven characters leaves the token.
    if (auth.rfind("Bearer ", 0) != 0) {
      recusar(res, 401, "sem_token", "falta o token da sessao de espelho");
      return false;
    }
    auto s = ctx.banco->sessaoEspelho(auth.substr(7), ctx.agoraSeg());
    if (!s) {
      recusar(res, 401, "token_invalido", s.error().mensagem());
      return false;
    }
    // The token is tied to the device it was issued to, and the header must name that same device.
    // An absent header reads as empty and is refused.
    if (req.get_header_value("X-Agent-Device") != s->deviceId) {
      recusar(res, 403, "dispositivo_diferente", "o token e de outro dispositivo");
      return false;
    }
    // The device is read again on each request, so a revocation ends access even while the session
    // still has time left.
    auto d = ctx.banco->dispositivo(s->deviceId);
    if (!d || d->revogado()) {
      recusar(res, 403, "dispositivo_revogado", "dispositivo revogado");
      return false;
    }
    return true;
  }

  void consulta(const httplib::Request& req, httplib::Response& res) {
    if (!autorizarEspelho(req, res)) return;
    std::size_t limite = 500;
    if (req.has_param("limite")) {
      std::string l = req.get_param_value("limite");
      auto r = std::from_chars(l.data(), l.data() + l.size(), limite);
      // The whole text must be a number that fits: 50 passes, while an empty value, 50x, -1 and a
      // number beyond size_t get a 400.
      if (r.ec != std::errc() || r.ptr != l.data() + l.size()) {
        return recusar(res, 400, "limite_invalido", "limite invalido");
      }
    }
    // When desde or cursor is absent, the mirror receives an empty string for it.
    auto p = ctx.espelho->pagina(req.matches[1], limite, req.get_param_value("desde"),
                                 req.get_param_value("cursor"));
    if (!p) {
      return recusar(res, p.error().tem(Tipo::NaoEncontrado) ? 404 : 400, "consulta_invalida",
                     p.error().mensagem());
    }
    responderDados(res, *p);
  }

  void chaves(const httplib::Request& req, httplib::Response& res) {
    if (!autorizarEspelho(req, res)) return;
    auto c = ctx.espelho->chaves(req.matches[1]);
    if (!c) return recusar(res, 404, "consulta_invalida", c.error().mensagem());
    responderDados(res, *c);
  }

  void blob(const httplib::Request& req, httplib::Response& res) {
    if (!autorizarEspelho(req, res)) return;
    auto b = ctx.espelho->blob(req.matches[1]);
    if (!b) return recusar(res, 404, "blob_desconhecido", "blob desconhecido");
    res.status = 200;
    res.set_content(std::move(*b), "application/octet-stream");
  }

  std::filesystem::path dirReleases() const {
    return ctx.opcoes.dirReleases.empty() ? ctx.opcoes.dados / "releases" : ctx.opcoes.dirReleases;
  }

  // The newest release directory and its artefact, or nothing.
  struct Release {
    std::string versao;
    std::filesystem::path dir;
    std::filesystem::path artefato;
  };
  std::optional<Release> releaseAtual() const {
    std::optional<Release> melhor;
    std::error_code ec;
    // With an error code given, opening a directory that does not exist yields no entries instead
    // of throwing, and the result is no release.
    for (auto& e : std::filesystem::directory_iterator(dirReleases(), ec)) {
      if (!e.is_directory()) continue;
      std::string v = e.path().filename().string();
      // Only a strictly higher version replaces the best so far: 1.10.0 takes over from 1.9.0.
      // Among versions that compare equal the first one listed stays, and the listing order is
      // unspecified.
      if (melhor && compararVersao(v, melhor->versao) <= 0) continue;
      std::vector<std::filesystem::path> arquivos;
      for (auto& a : std::filesystem::directory_iterator(e.path(), ec)) {
        if (a.is_regular_file() && a.path().filename() != "notas.txt") arquivos.push_back(a.path());
      }
      // A directory holding no file besides notas.txt is passed over, so an older release that has
      // an artefact stays on offer.
      if (arquivos.empty()) continue;
      // Sorting makes the choice independent of the listing order, also when no name contains
      // linux-amd64 and the first file is taken.
      std::sort(arquivos.begin(), arquivos.end());
      auto preferido = std::find_if(arquivos.begin(), arquivos.end(), [](auto& p) {
        return p.filename().string().find("linux-amd64") != std::string::npos;
      });
      melhor = Release{v, e.path(), preferido != arquivos.end() ? *preferido : arquivos.front()};
    }
    return melhor;
  }

  void manifestoRelease(const httplib::Request& req, httplib::Response& res) {
    std::string canal = req.has_param("canal") ? req.get_param_value("canal") : "estavel";
    if (canal != "estavel") return recusar(res, 404, "canal_desconhecido", "canal desconhecido");
    auto r = releaseAtual();
    if (!r) return recusar(res, 404, "sem_release", "nenhuma versao publicada");
    // The artefact is read in full on each request, so the hash and size describe the file as it
    // is now.
    auto bytes = lerArquivo(r->artefato);
    if (!bytes) return recusar(res, 500, "interno", bytes.error().mensagem());
    // Notes are optional: a file that cannot be read gives empty text.
    std::string notas = lerArquivo(r->dir / "notas.txt").value_or("");
    struct stat st {};
    // The artefact's modification time serves as the publication time; if stat fails it is 0, the
    // start of 1970.
    std::int64_t publicado = ::stat(r->artefato.c_str(), &st) == 0 ? st.st_mtime : 0;
    nlohmann::ordered_json m = {{"canal", canal},
                                {"versao", r->versao},
                                {"publicadoEm", rfc3339DeSegundos(publicado)},
                                {"notas", notas},
                                {"artefatos",
                                 {{"linux-amd64",
                                   {{"arquivo", r->artefato.filename().string()},
                                    {"sha256", cripto::shaHex(*bytes)},
                                    {"bytes", static_cast<std::int64_t>(bytes->size())}}}}}};
    // The signature covers exactly these bytes, and the same bytes travel as Base64. The client
    // can verify what it decodes without having to rebuild the JSON.
    std::string manifesto = m.dump();
    auto sig = ctx.identidade->release().assinar(manifesto);
    if (!sig) return recusar(res, 500, "interno", sig.error().mensagem());
    nlohmann::ordered_json env = {{"chaveId", ctx.identidade->releaseChaveId()},
                                  {"assinatura", codificarBase64(*sig)},
                                  {"manifesto", codificarBase64(manifesto)}};
    // This envelope goes out bare, without the "result" and "data" wrapping of responderDados.
    responderJson(res, 200, env.dump());
  }

  void artefato(const httplib::Request& req, httplib::Response& res) {
    const std::string versao = req.matches[1], arquivo = req.matches[2];
    // Both names come from the URL and become parts of a path, so they are checked before a file
    // is opened. A refused name and a missing file get the same 404.
    if (!nomeSimples(versao) || !nomeSimples(arquivo)) {
      return recusar(res, 404, "artefato_desconhecido", "artefato desconhecido");
    }
    auto bytes = lerArquivo(dirReleases() / versao / arquivo);
    if (!bytes) return recusar(res, 404, "artefato_desconhecido", "artefato desconhecido");
    res.status = 200;
    res.set_content(std::move(*bytes), "application/octet-stream");
  }

  // ---- fault knobs

  httplib::Server::HandlerResponse aplicarFalhas(const httplib::Request& req,
                                                 httplib::Response& res) {
    std::unique_lock lk(mu);
    // The first match wins, in the order the entries were added. An empty metodo matches every
    // method, and caminho is a prefix: /api/agentes/espelho covers all the mirror routes.
    for (auto it = falhas.begin(); it != falhas.end(); ++it) {
      if ((!it->metodo.empty() && it->metodo != req.method) ||
          req.path.rfind(it->caminho, 0) != 0) {
        continue;
      }
      // Copied because the entry may be erased on the next line, and because limparFalhas can
      // empty the list while the wait below has released mu.
      FalhaRota f = *it;
      // A count of 2 drops to 1 and the entry stays; at the next match it drops to 0 and is
      // erased. An entry that starts at 0 or below is not counted and lasts until limparFalhas.
      if (it->vezes > 0 && --it->vezes == 0) falhas.erase(it);
      if (f.atraso.count() > 0) {
        // The wait releases mu, so other requests go on meanwhile, and parar cuts it short instead
        // of sitting out the delay.
        cv.wait_for(lk, f.atraso, [&] { return parando; });
      }
      // Status 0 means a delay only: the request then goes on to its usual route.
      if (f.status == 0) return httplib::Server::HandlerResponse::Unhandled;
      res.status = f.status;
      bool pareceJson = !f.corpo.empty() && (f.corpo[0] == '{' || f.corpo[0] == '[');
      res.set_content(f.corpo, pareceJson ? "application/json" : "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void rotas() {
    using R = const httplib::Request&;
    using S = httplib::Response&;
    svr.set_payload_max_length(64 * 1024 * 1024);
    // An answer goes out in more than one write: on a kept connection, Nagle would hold the
    // second until the client's delayed acknowledgement, some 40 ms per request.
    svr.set_tcp_nodelay(true);
    // Runs before the routes are matched, so a canned failure can also answer for a path that has
    // no route.
    svr.set_pre_routing_handler([this](R q, S s) { return aplicarFalhas(q, s); });
    svr.Post("/api/agentes/parear", [this](R q, S s) { parear(q, s); });
    svr.Get(R"(/api/agentes/dispositivo/([^/]+)/desafio)", [this](R q, S s) { desafio(q, s); });
    svr.Post(R"(/api/agentes/dispositivo/([^/]+)/renovar)", [this](R q, S s) { renovar(q, s); });
    svr.Post(R"(/api/agentes/dispositivo/([^/]+)/baixa)", [this](R q, S s) { baixa(q, s); });
    svr.Post(R"(/api/agentes/espelho/([^/]+)/sessao)", [this](R q, S s) { sessaoEspelho(q, s); });
    svr.Get("/api/agentes/espelho/manifesto", [this](R q, S s) {
      if (autorizarEspelho(q, s)) responderDados(s, ctx.espelho->manifesto());
    });
    svr.Get(R"(/api/agentes/espelho/consulta/([^/]+))", [this](R q, S s) { consulta(q, s); });
    svr.Get(R"(/api/agentes/espelho/chaves/([^/]+))", [this](R q, S s) { chaves(q, s); });
    svr.Get(R"(/api/agentes/espelho/blob/([^/]+))", [this](R q, S s) { blob(q, s); });
    svr.Get("/api/agentes/release/manifesto", [this](R q, S s) { manifestoRelease(q, s); });
    svr.Get(R"(/api/agentes/release/artefato/([^/]+)/([^/]+))",
            [this](R q, S s) { artefato(q, s); });
    // httplib calls this for error statuses, including those set by the handlers above. The test
    // for an empty body keeps a refusal that is already written.
    svr.set_error_handler([](R, S s) {
      if (s.body.empty()) recusar(s, s.status, "rota_desconhecida", "rota desconhecida");
    });
    // Gives an exception the shape of the other refusals, for instance when dump() throws on
    // release notes that are not valid UTF-8.
    svr.set_exception_handler(
        [](R, S s, std::exception_ptr) { recusar(s, 500, "interno", "erro interno"); });
    svr.set_logger([](R q, const httplib::Response& s) {
      logf("backend: {} {} -> {}", q.method, q.path, s.status);
    });
  }
};

// The route lambdas capture the Impl pointer, which stays valid because Impl lives on the heap
// behind impl_.
Backend::Backend(Contexto& ctx) : impl_(std::make_unique<Impl>(ctx)) { impl_->rotas(); }
Backend::~Backend() { parar(); }

Resultado<std::uint16_t> Backend::iniciar(const std::string& host, std::uint16_t porta) {
  // Port 0 lets the system choose a free one. p is an int so that -1 can stand for a failed bind.
  int p = porta == 0 ? impl_->svr.bind_to_any_port(host)
                     : (impl_->svr.bind_to_port(host, porta) ? porta : -1);
  if (p <= 0) return falha(fmt::format("backend: nao consegui escutar em {}:{}", host, porta));
  // Binding was done on the caller's thread, so a busy port is returned as an error before this
  // thread starts.
  impl_->fio = std::thread([this] { impl_->svr.listen_after_bind(); });
  // stop() before the listening loop runs would be lost; wait until it runs.
  while (!impl_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return static_cast<std::uint16_t>(p);
}

void Backend::parar() {
  {
    std::lock_guard lk(impl_->mu);
    // Set under mu, so a request about to wait cannot test the flag, miss the notification and
    // sleep through its whole delay.
    impl_->parando = true;
  }
  // Delayed requests are woken before the server is stopped and joined, or the join would wait for
  // them. A second call finds no thread to join, so the destructor may follow an explicit parar.
  impl_->cv.notify_all();
  impl_->svr.stop();
  if (impl_->fio.joinable()) impl_->fio.join();
}

void Backend::falharRota(FalhaRota f) {
  std::lock_guard lk(impl_->mu);
  // Goes behind the earlier entries, so an older one that matches the same requests and has no
  // count hides this one.
  impl_->falhas.push_back(std::move(f));
}

void Backend::limparFalhas() {
  std::lock_guard lk(impl_->mu);
  // Requests already in a delay are unaffected, since they work from their own copy of the entry.
  impl_->falhas.clear();
}

}  // namespace zelto::referencia
