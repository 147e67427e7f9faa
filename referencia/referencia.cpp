/*
 * Assembles the service around one shared Contexto (options, clock, store, identity, mirror data)
 * and forwards each public call to the part that handles it. iniciar() fills the context first,
 * then starts gateway, backend and operator in that order and keeps the port each one reports.
 * Calls that expect a reply build a JSON message and hand the gateway a wait key made from a fresh
 * operation id, or from the time for a ping. Revocation goes through the context, which reaches
 * the gateway by a callback set during start.
 */
#include "referencia/referencia.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/arquivo.h"
#include "base/cripto.h"
#include "base/log.h"
#include "referencia/backend.h"
#include "referencia/contexto.h"
#include "referencia/gateway.h"
#include "referencia/operador.h"

namespace zelto::referencia {

using nlohmann::json;

// gmtime_r breaks the time down in UTC, which is why the "Z" can be a literal. tm_year counts from
// 1900 and tm_mon from 0, so 0 seconds gives "1970-01-01T00:00:00Z".
std::string rfc3339DeSegundos(std::int64_t s) {
  std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The office must already be in the store, and the code is returned only once it has been written
// there.
Resultado<CodigoEmitido> Contexto::emitirCodigo(const std::string& officeKey,
                                                const std::string& role) {
  if (officeKey.empty()) return falha("escritorio vazio", Tipo::Invalido);
  auto e = banco->escritorio(officeKey);
  if (!e) return falha("emitir codigo", e.error());
  // No 0/O or 1/I: the code is read aloud and typed by hand.
  static constexpr char kAlfabeto[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // A failed write leads to a new random code, up to five times, so a clash with a stored code
  // does not reach the caller.
  for (int tentativa = 0; tentativa < 5; ++tentativa) {
    auto bytes = cripto::bytesAleatorios(8);
    if (!bytes) return falha("emitir codigo", bytes.error());
    std::string codigo;
    // The alphabet has 24 letters and 8 digits, and 256 is a multiple of 32, so the remainder
    // favours no character. Byte 65 gives 65 % 32 = 1, the letter B.
    for (unsigned char c : *bytes) codigo.push_back(kAlfabeto[c % 32]);
    auto expira = relogio->agoraCivil() + opcoes.validadeCodigo;
    // Cut to whole seconds once, and used both for the store and for the returned `expira`, so the
    // two agree exactly.
    auto seg = std::chrono::duration_cast<std::chrono::seconds>(expira.time_since_epoch()).count();
    if (banco->gravarCodigo(codigo, e->id, role, seg)) {
      return CodigoEmitido{codigo, officeKey, role, InstanteCivil(std::chrono::seconds(seg))};
    }
  }
  return falha("emitir codigo: sem codigo livre");
}

// An unknown device fails before anything is written. The store is updated before the channel is
// dropped, so there is no moment when the device is cut off but not yet recorded as revoked.
Resultado<> Contexto::revogar(const std::string& deviceId, const std::string& motivo) {
  auto d = banco->dispositivo(deviceId);
  if (!d) return falha(d.error());
  if (auto r = banco->revogar(deviceId, motivo, agoraSeg()); !r) return r;
  logf("referencia: dispositivo {} revogado ({})", deviceId, motivo);
  // Empty until iniciar() sets it, and calling an empty std::function throws.
  if (aoRevogar) aoRevogar(deviceId);
  return {};
}

// Members are destroyed in reverse order, so `ctx` must stay first: the gateway and backend are
// built on it and have to go before it does.
struct Referencia::Impl {
  Contexto ctx;
  std::unique_ptr<Gateway> gateway;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Operador> operador;
  std::uint16_t portaBackend = 0, portaGateway = 0, portaOperador = 0;
};

Referencia::Referencia(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Also runs when iniciar() fails after creating the object. `operador` is still null if the
// gateway or backend could not start, hence the checks.
Referencia::~Referencia() {
  // The operator calls into the others, and the backend may drop channels: stop it that way.
  if (impl_->operador) impl_->operador->parar();
  if (impl_->backend) impl_->backend->parar();
  if (impl_->gateway) impl_->gateway->parar();
}

Resultado<std::unique_ptr<Referencia>> Referencia::iniciar(Opcoes o) {
  auto impl = std::make_unique<Impl>();
  Contexto& ctx = impl->ctx;
  ctx.opcoes = std::move(o);
  // The caller keeps ownership of a clock passed in the options, so it must outlive the service.
  ctx.relogio = ctx.opcoes.relogio ? ctx.opcoes.relogio : &relogioReal();
  // Held apart from the options because ajustarValidadeCertificado() can change it while the
  // service runs.
  ctx.validadeCertificadoSeg = ctx.opcoes.validadeCertificado.count();
  if (ctx.opcoes.dados.empty()) return falha("falta o diretorio de dados", Tipo::Invalido);
  // The store and the identity are both opened inside this directory, so it has to exist first.
  if (auto r = criarDiretorio(ctx.opcoes.dados); !r) return falha("diretorio de dados", r.error());
  auto banco = Banco::abrir(ctx.opcoes.dados / "referencia.db");
  if (!banco) return falha(banco.error());
  ctx.banco = std::move(*banco);
  auto id = Identidade::carregar(ctx.opcoes.dados, *ctx.relogio);
  if (!id) return falha(id.error());
  ctx.identidade = std::move(*id);
  auto esp =
      FonteEspelho::montar({ctx.opcoes.dirEspelho, ctx.opcoes.espelhoSintetico}, *ctx.relogio);
  if (!esp) return falha(esp.error());
  ctx.espelho = std::move(*esp);

  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys `r`, which stops whatever was already started.
  std::unique_ptr<Referencia> r(new Referencia(std::move(impl)));
  // `impl` is null after the move, so the rest goes through `m`. The Impl itself stays at the same
  // heap address.
  Impl& m = *r->impl_;
  m.gateway = std::make_unique<Gateway>(m.ctx);
  // Set before any server starts, so that no revocation can miss it. The result is dropped because
  // revoking an offline device is normal and leaves no channel to close.
  m.ctx.aoRevogar = [g = m.gateway.get()](const std::string& deviceId) {
    (void)g->fechar(deviceId);
  };
  m.backend = std::make_unique<Backend>(m.ctx);
  auto pg = m.gateway->iniciar(m.ctx.opcoes.host, m.ctx.opcoes.portaGateway);
  if (!pg) return falha(pg.error());
  // Keeps the port returned rather than the one asked for, since 0 in the options means any free
  // port.
  m.portaGateway = *pg;
  auto pb = m.backend->iniciar(m.ctx.opcoes.host, m.ctx.opcoes.portaBackend);
  if (!pb) return falha(pb.error());
  m.portaBackend = *pb;
  // Started last, because its routes call back into this object and need the gateway and backend
  // in place.
  m.operador = std::make_unique<Operador>(*r);
  auto po = m.operador->iniciar(m.ctx.opcoes.portaOperador);
  if (!po) return falha(po.error());
  m.portaOperador = *po;
  return r;
}

std::uint16_t Referencia::portaBackend() const { return impl_->portaBackend; }
std::uint16_t Referencia::portaGateway() const { return impl_->portaGateway; }
std::uint16_t Referencia::portaOperador() const { return impl_->portaOperador; }

namespace {
// A wildcard bind is reached through loopback by the local programs that read these addresses.
std::string hostParaUrl(const std::string& host) {
  return host == "0.0.0.0" || host == "::" ? "127.0.0.1" : host;
}
}  // namespace

std::string Referencia::urlBackend() const {
  return fmt::format("http://{}:{}", hostParaUrl(impl_->ctx.opcoes.host), impl_->portaBackend);
}
std::string Referencia::urlGateway() const {
  return fmt::format("ws://{}:{}", hostParaUrl(impl_->ctx.opcoes.host), impl_->portaGateway);
}
std::string Referencia::urlOperador() const {
  return fmt::format("http://127.0.0.1:{}", impl_->portaOperador);
}
std::string Referencia::urlNavegador(const std::string& deviceId) const {
  return fmt::format("ws://127.0.0.1:{}/browser/{}", impl_->portaGateway, deviceId);
}

Resultado<CodigoEmitido> Referencia::emitirCodigo(const std::string& officeKey,
                                                  const std::string& role) {
  return impl_->ctx.emitirCodigo(officeKey, role);
}

const std::string& Referencia::caPem() const { return impl_->ctx.identidade->caPem(); }
const std::string& Referencia::chavePublicaRelease() const {
  return impl_->ctx.identidade->releasePublicaBase64();
}

// Changes only the working value in the context; the options keep the one given at start.
void Referencia::ajustarValidadeCertificado(std::chrono::seconds s) {
  impl_->ctx.validadeCertificadoSeg = s.count();
}

// The store supplies the registration data. The session fields, such as `online` and the last
// health, keep their defaults until the gateway completes the list.
Resultado<std::vector<Dispositivo>> Referencia::dispositivos() {
  auto regs = impl_->ctx.banco->dispositivos();
  if (!regs) return falha(regs.error());
  std::vector<Dispositivo> v;
  for (auto& r : *regs) {
    Dispositivo d;
    d.deviceId = r.id;
    d.officeKey = r.officeKey;
    d.role = r.role;
    d.revogado = r.revogado();
    d.agentVersion = r.agentVersion;
    d.certNotAfter = rfc3339DeSegundos(r.certNaoDepois);
    v.push_back(std::move(d));
  }
  impl_->gateway->completar(v);
  return v;
}

Resultado<json> Referencia::enviarJob(const std::string& deviceId, const std::string& runId) {
  // The same id goes into the message and the wait key: an id of "x1" waits under "job:x1".
  std::string opId = impl_->gateway->novoOpId();
  return impl_->gateway->pedir(
      deviceId, json{{"type", "job.note"}, {"runId", runId}, {"opId", opId}}, "job:" + opId);
}

namespace {

// A request as the gateway writes it: "type" and "opId" first, so that the agent can answer one
// too large for it from its first bytes; the body last, its text written once.
std::string textoDoPedido(const std::string& cabeca, json corpo) {
  // A document or media in the body is written whole, after the rest, not escaped byte by byte.
  std::string nome;
  std::string grande;
  // Only top-level string members of an object are candidates; any other body is dumped whole.
  if (corpo.is_object()) {
    for (auto it = corpo.begin(); it != corpo.end(); ++it) {
      const auto* t = it->get_ptr<const std::string*>();
      // Keeps the longest text that textoSimples() accepts, which matters because it is later
      // written between quotes unescaped. nome.empty() must be tested first: corpo[""] would
      // insert a member during the loop.
      if (t != nullptr && t->size() >= kTextoGrande && textoSimples(*t) &&
          (nome.empty() || t->size() > corpo[nome].get_ref<const std::string&>().size())) {
        nome = it.key();
      }
    }
    if (!nome.empty()) {
      // Moved out before the erase, so the large text is not copied here.
      grande = std::move(corpo[nome].get_ref<std::string&>());
      corpo.erase(nome);
    }
  }
  std::string texto = corpo.dump();
  // Frees the JSON tree before the final text grows.
  corpo = json();
  // With {"a":1,"doc":"XYZ"} and `doc` taken out, the dump {"a":1} loses its brace, then gains a
  // comma, "doc":" and XYZ"}. If `doc` was the only member, just "{" is left and no comma is
  // added.
  if (!nome.empty()) {
    texto.pop_back();  // the body's "}"
    if (texto.size() > 1) texto += ',';
    texto += json(nome).dump() + ":\"";
    texto += grande;
    texto += "\"}";
  }
  // `cabeca` opens the outer object and stops right after the last key's colon, so the body
  // becomes that key's value and the added brace closes the message.
  texto.insert(0, cabeca);
  texto += '}';
  return texto;
}

}  // namespace

Resultado<json> Referencia::enviarWa(const std::string& deviceId, const std::string& method,
                                     const std::string& caminho, json body) {
  std::string opId = impl_->gateway->novoOpId();
  // Each value passes through json().dump(), which adds the quotes and escapes, so a quote inside
  // `caminho` cannot break the message. The doubled brace is how fmt writes a single one.
  const std::string cabeca =
      fmt::format(R"({{"type":"wa.req","opId":{},"method":{},"caminho":{},"body":)",
                  json(opId).dump(), json(method).dump(), json(caminho).dump());
  return impl_->gateway->pedirTexto(deviceId, "wa.req", textoDoPedido(cabeca, std::move(body)),
                                    "wa:" + opId);
}

Resultado<json> Referencia::enviarWord(const std::string& deviceId, const std::string& op,
                                       json dados) {
  std::string opId = impl_->gateway->novoOpId();
  const std::string cabeca = fmt::format(R"({{"type":"word.req","opId":{},"op":{},"dados":)",
                                         json(opId).dump(), json(op).dump());
  return impl_->gateway->pedirTexto(deviceId, "word.req", textoDoPedido(cabeca, std::move(dados)),
                                    "word:" + opId);
}

Resultado<json> Referencia::ping(const std::string& deviceId) {
  // The time in milliseconds is both payload and wait key, so no operation id is needed. It comes
  // from the system clock even when the options supply another.
  auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return impl_->gateway->pedir(deviceId, json{{"type", "ping"}, {"t", t}},
                               "pong:" + std::to_string(t));
}

Resultado<> Referencia::enviarMensagem(const std::string& deviceId, const json& m) {
  return impl_->gateway->enviar(deviceId, m);
}

Resultado<std::vector<json>> Referencia::mensagensRecebidas(const std::string& deviceId) {
  return impl_->gateway->mensagens(deviceId);
}

Resultado<> Referencia::revogar(const std::string& deviceId, const std::string& motivo) {
  return impl_->ctx.revogar(deviceId, motivo);
}

void Referencia::recusarProximoUpgrade(int status, std::string corpo, std::string caminho) {
  impl_->gateway->recusarProximoUpgrade(status, std::move(corpo), std::move(caminho));
}
void Referencia::recusarProximoHandshake(std::string motivo) {
  impl_->gateway->recusarProximoHandshake(std::move(motivo));
}
void Referencia::atrasarProximoEnvio(std::string tipo, std::chrono::milliseconds atraso) {
  impl_->gateway->atrasarProximoEnvio(std::move(tipo), atraso);
}
Resultado<> Referencia::fecharSessao(const std::string& deviceId) {
  return impl_->gateway->fechar(deviceId);
}
Resultado<> Referencia::enviarFrameBruto(const std::string& deviceId, std::string bytes,
                                         bool binario) {
  return impl_->gateway->enviarBruto(deviceId, std::move(bytes), binario);
}
void Referencia::statusWordSalvo(int status) { impl_->gateway->statusWordSalvo(status); }
void Referencia::derrubarGateway() { impl_->gateway->suspender(); }
Resultado<> Referencia::religarGateway() { return impl_->gateway->retomar(); }
void Referencia::pausarLeitura(bool pausar) { impl_->gateway->pausarLeitura(pausar); }
void Referencia::falharRota(FalhaRota f) { impl_->backend->falharRota(std::move(f)); }
// Route faults live in the backend and the other knobs in the gateway, so both have to be cleared.
void Referencia::limparFalhas() {
  impl_->backend->limparFalhas();
  impl_->gateway->limparFalhas();
}
Resultado<std::size_t> Referencia::alterarEspelho(const std::string& consulta, std::size_t n) {
  return impl_->ctx.espelho->alterar(consulta, n);
}
Resultado<std::size_t> Referencia::apagarEspelho(const std::string& consulta, std::size_t n) {
  return impl_->ctx.espelho->apagar(consulta, n);
}

}  // namespace zelto::referencia
