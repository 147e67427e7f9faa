/*
 * Installs a signed release over the running program and puts the old one back if the new one does
 * not prove itself. aplicar downloads and checks the artefact, backs up the current program, swaps
 * by rename and starts the new version up to kTentativas times. Confirmation travels through the
 * state file: confirmarAtualizacao sets Confirmado there and tentar polls for it. When the tries
 * run out the backup is restored and the version joins the refused list, a second file in the same
 * directory. The flag behind emAtualizacao_ stays raised while aplicar runs.
 */
#include "atualizador/instalacao.h"

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "identidade/backend.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/registro_json.h"
#include "base/versao.h"

namespace zelto::atualizador {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr mode_t kModoPrograma = 0755;
constexpr mode_t kModoEstado = 0600;
constexpr mode_t kModoNaoConferido = 0600;
// Counts starts of the same swapped-in program; the download and the swap are not repeated.
constexpr int kTentativas = 2;

// atualizacao.json's members, in the order they are written.
const std::array<CampoJson<EstadoAtualizacao>, 7> kCamposEstado{{
    {"alvo", &EstadoAtualizacao::Alvo},
    {"anterior", &EstadoAtualizacao::Anterior},
    {"anteriorBin", &EstadoAtualizacao::AnteriorBin},
    {"tentativas", &EstadoAtualizacao::Tentativas},
    {"confirmado", &EstadoAtualizacao::Confirmado},
    {"iniciadoEm", &EstadoAtualizacao::IniciadoEm},
    {"confirmadoEm", &EstadoAtualizacao::ConfirmadoEm},
}};

// Appends to the whole name and keeps any extension: agente.bin with .novo gives agente.bin.novo.
fs::path comSufixo(const fs::path& p, std::string_view sufixo) {
  return fs::path(p.string() + std::string(sufixo));
}

// A whole read through the disk layer: small state files only.
Resultado<std::string> lerPequeno(const fs::path& p) { return lerArquivo(p); }

// The child's wait runs on a thread of its own, joined before the attempt returns; this is what
// it shares with the attempt.
struct Espera {
  std::unique_ptr<Filho> filho;
  // Stopped when the waiter returns or when the whole update is told to stop. It wakes the sleep
  // in tentar, and `terminou` then tells whether the child ended.
  std::stop_source fim;
  std::atomic<bool> terminou{false};
  int status = 0;  // written before `terminou`, read after it
};

}  // namespace

std::string codificarEstado(const EstadoAtualizacao& e) {
  return codificarRegistro(e, kCamposEstado).dump(2);
}

std::optional<EstadoAtualizacao> decodificarEstado(std::string_view bytes) {
  // The last argument turns exceptions off, so broken JSON comes back as discarded and ends as
  // nullopt.
  const json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto e = decodificarRegistro(j, kCamposEstado);
  if (!e) return std::nullopt;
  return *e;
}

Instalador::Instalador(OpcoesInstalacao o)
    : o_(std::move(o)),
      relogio_(relogioOuReal(o_.relogio)),
      disco_(o_.disco != nullptr ? *o_.disco : discoReal()),
      versao_(o_.versao.empty() ? std::string(kVersao) : o_.versao),
      emAtualizacao_(o_.emAtualizacao != nullptr ? o_.emAtualizacao : &proprio_) {
  // Resolved once, ahead of any swap: after aplicar renames over this path, /proc/self/exe refers
  // to the replaced file and no longer leads to the installed name.
  exe_ = o_.executavel ? o_.executavel() : executavelDesteProcesso();
}

fs::path Instalador::caminhoEstadoAtualizacao() const { return o_.dirConfig / kArquivoEstado; }
fs::path Instalador::caminhoRecusadas() const { return o_.dirConfig / kArquivoRecusadas; }

// A missing, unreadable or malformed file reads as nullopt, the same as no update on record.
std::optional<EstadoAtualizacao> Instalador::lerEstadoAtualizacao() const {
  auto bytes = lerPequeno(caminhoEstadoAtualizacao());
  if (!bytes) return std::nullopt;
  return decodificarEstado(*bytes);
}

Resultado<> Instalador::gravarEstadoAtualizacao(const EstadoAtualizacao& e) const {
  if (auto r = criarDiretorio(o_.dirConfig); !r) return r;
  return gravarInteiro(disco_, caminhoEstadoAtualizacao(), codificarEstado(e), kModoEstado);
}

void Instalador::confirmarAtualizacao(std::string_view versaoEmUso) const {
  auto e = lerEstadoAtualizacao();
  // Only the version the record is waiting for may confirm it, so an old program started again
  // cannot confirm its successor. A repeated call finds Confirmado set and writes nothing.
  if (!e || e->Confirmado || e->Alvo != versaoEmUso) return;
  e->Confirmado = true;
  e->ConfirmadoEm = rfc3339Utc(relogio_.agoraCivil());
  if (auto r = gravarEstadoAtualizacao(*e); !r) {
    logf("nao consegui gravar a confirmacao da atualizacao: {}", r.error().mensagem());
    return;
  }
  logf("ATUALIZACAO CONFIRMADA: versao {} no ar e falando com o gateway (anterior {})", versaoEmUso,
       e->Anterior);
}

// A missing or malformed file gives an empty set, and a single entry that is not a string is
// enough for that.
std::set<std::string> Instalador::lerRecusadas() const {
  std::set<std::string> v;
  auto bytes = lerPequeno(caminhoRecusadas());
  if (!bytes) return v;
  const json j = json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return v;
  auto it = j.find("versoes");
  if (it == j.end() || it->is_null()) return v;
  if (!it->is_array()) return v;
  for (auto& x : *it) {
    if (!x.is_string()) return {};
    v.insert(x.get<std::string>());
  }
  return v;
}

void Instalador::recusarVersao(std::string_view versao) const {
  // The list is read, extended and rewritten whole; as it is a set, refusing the same version
  // twice leaves one entry.
  auto v = lerRecusadas();
  v.emplace(versao);
  ordered_json j = ordered_json::object();
  j["versoes"] = v;
  if (!criarDiretorio(o_.dirConfig)) return;
  (void)gravarInteiro(disco_, caminhoRecusadas(), j.dump(2), kModoEstado);
}

// Streams the body: each piece is counted, hashed and written as it arrives, so the artefact is
// not held whole in memory. `destino` stays on disk, and becomes executable, only after the flush
// and the digest check have succeeded.
Resultado<> Instalador::baixarArtefato(rede::ClienteHttp& http, const identidade::Config& cfg,
                                       const Manifesto& m, const ManifestoArtefato& a,
                                       const fs::path& destino) const {
  // Both names come from the signed manifest; escaping keeps each one a single path segment.
  const std::string rota = "/api/agentes/release/artefato/" +
                           identidade::escaparSegmento(m.Versao) + "/" +
                           identidade::escaparSegmento(a.Arquivo);
  // -1 means that no file has been created yet; the error paths use it to decide what there is to
  // clean up.
  int fd = -1;
  // The callback can only answer false, so the real cause is kept here and looked at before the
  // request's own result.
  std::optional<Erro> erroCriar, erroGravar;
  std::uint64_t bytes = 0;
  cripto::Sha256 sha;
  auto criar = [&]() -> bool {
    // Not executable until the digest matches: nothing can run a half-checked artefact.
    auto f = disco_.criar(destino, kModoNaoConferido);
    if (!f) {
      erroCriar = f.error();
      return false;
    }
    fd = *f;
    return true;
  };
  auto r = pedirRelease(http, cfg, rota, o_.release, [&](std::string_view pedaco) {
    // Created at the first piece, so a request that delivers no body leaves the disk untouched.
    if (fd < 0 && !criar()) return false;
    bytes += pedaco.size();
    // Checked before hashing and writing, so the piece that crosses the limit is not written. With
    // a limit of 100, pieces of 60 and 40 pass and one more byte is refused.
    if (bytes > o_.limiteArtefato) {
      erroGravar = Erro(fmt::format("artefato passa do limite de {} bytes", o_.limiteArtefato),
                        Tipo::Recusado);
      return false;
    }
    sha.atualizar(pedaco);
    if (auto w = disco_.escrever(fd, pedaco); !w) {
      erroGravar = w.error();
      return false;
    }
    return true;
  });
  auto desistir = [&](std::unexpected<Erro> e) -> Resultado<> {
    if (fd >= 0) {
      (void)disco_.fechar(fd);
      (void)disco_.remover(destino);
    }
    return e;
  };
  if (erroCriar) return desistir(std::unexpected(*erroCriar));
  if (erroGravar) return desistir(falha("gravar artefato", *erroGravar));
  if (!r) {
    // Once the file exists the answer was a 200 and the body broke off while being written.
    if (fd >= 0) return desistir(falha("gravar artefato", r.error()));
    return falha("baixar artefato", r.error());
  }
  if (r->status != 200) {
    return desistir(
        falha(fmt::format("artefato respondeu HTTP {}: {}", r->status, cortar(r->corpo, 200)),
              Tipo::Recusado));
  }
  // A 200 with an empty body never ran the callback. The file is created here so that the digest
  // check below settles this case like the others.
  if (fd < 0 && !criar()) return falha(*erroCriar);
  // The bytes must be on disk before aplicar renames this file over the program; otherwise a power
  // loss could leave the program's name on incomplete content.
  auto gravado = disco_.sincronizar(fd);
  auto fechado = disco_.fechar(fd);
  fd = -1;
  if (gravado && !fechado) gravado = fechado;
  if (!gravado) {
    (void)disco_.remover(destino);
    return falha("gravar artefato", gravado.error());
  }
  const std::string digest = sha.finalHex();
  // The digest covers the bytes as they were received. Case is ignored because the same hex digest
  // may be written in upper or lower case.
  if (!igualSemCaixa(digest, a.SHA256)) {
    (void)disco_.remover(destino);
    return falha(fmt::format("ARTEFATO RECUSADO: sha256 {} difere do manifesto assinado {}", digest,
                             a.SHA256),
                 Tipo::Recusado);
  }
  if (auto x = disco_.mudarModo(destino, kModoPrograma); !x) {
    (void)disco_.remover(destino);
    return falha("gravar artefato", x.error());
  }
  logf("artefato baixado: {} ({} bytes) sha256={} CONFERE com o manifesto", a.Arquivo, bytes,
       digest);
  return {};
}

// Copies into `destino` + ".tmp" and renames, so `destino` keeps its former content until the copy
// is complete. The rename also lets a rollback replace a program file that is being executed,
// which Linux refuses to open for writing. Used both ways: program to backup, and backup to
// program.
Resultado<> Instalador::copiarArquivo(const fs::path& origem, const fs::path& destino) const {
  auto src = disco_.abrirLeitura(origem);
  if (!src) return falha(src.error());
  const fs::path tmp = comSufixo(destino, ".tmp");
  auto dst = disco_.criar(tmp, kModoPrograma);
  if (!dst) {
    (void)disco_.fechar(*src);
    return falha(dst.error());
  }
  Resultado<> r;
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = disco_.ler(*src, buf.data(), buf.size());
    if (!n) {
      r = falha(n.error());
      break;
    }
    if (*n == 0) break;
    r = disco_.escrever(*dst, std::string_view(buf.data(), *n));
    if (!r) break;
  }
  if (r) r = disco_.sincronizar(*dst);
  auto fechado = disco_.fechar(*dst);
  if (r && !fechado) r = fechado;
  if (r) r = disco_.renomear(tmp, destino);
  if (!r) {
    (void)disco_.remover(tmp);
  } else {
    (void)disco_.sincronizarDiretorio(destino.parent_path());
  }
  (void)disco_.fechar(*src);
  return r;
}

// Tries out the ground for an installation: creating and removing the .novo file shows that the
// program's directory accepts new files, and the free space is then compared with what the backup
// and the artefact need.
Resultado<> Instalador::verificarTerreno(const Manifesto& m) const {
  if (!exe_) return falha(exe_.error());
  const fs::path novo = comSufixo(*exe_, ".novo");
  auto fd = disco_.criar(novo, kModoNaoConferido);
  if (!fd) return falha(fd.error());
  (void)disco_.fechar(*fd);
  if (auto r = disco_.remover(novo); !r) return falha(r.error());
  // The backup is a copy of the running program; the signed size is a promise, so a missing one
  // is taken as the program's size.
  std::error_code ec;
  const std::uint64_t atual = fs::file_size(*exe_, ec);
  std::uint64_t precisa = ec ? 0 : atual;
  const auto a = m.Artefatos.find(std::string(kPlataforma));
  // `precisa` still holds the program's size when the fallback reads it, so the sum doubles: a 40
  // MB program needs 80 MB without a signed size, and 90 MB with a signed size of 50 MB.
  precisa += a != m.Artefatos.end() && a->second.Bytes > 0
                 ? static_cast<std::uint64_t>(a->second.Bytes)
                 : precisa;
  const fs::path dir = exe_->parent_path();
  // Only a known shortage stops the update; when the free space cannot be read, the check is
  // passed over.
  if (auto livre = disco_.espacoLivre(dir); livre && *livre < precisa) {
    return falha(fmt::format("{}: espaco livre insuficiente ({} bytes livres, {} necessarios)",
                             dir.string(), *livre, precisa),
                 Tipo::Temporario);
  }
  return {};
}

// Starts the new program once and waits for the first of four outcomes: the child's end, its
// confirmation, a stop request or the time limit. The waiting thread is joined before each return
// that follows a start. After Confirmou the child is still running; after the other results it has
// been killed or has ended by itself.
Instalador::Fim Instalador::tentar(int tentativa, const std::string& alvo, const fs::path& exe) {
  const std::vector<std::string> argumentos =
      o_.argumentos ? *o_.argumentos : argumentosDesteProcesso();
  // This error stands when no iniciarFilho was supplied, and counts as a failed try.
  Resultado<std::unique_ptr<Filho>> filho = falha("sem como iniciar a nova versao");
  if (o_.iniciarFilho) filho = o_.iniciarFilho(exe, argumentos);
  if (!filho) {
    logf("tentativa {}: nem executou ({})", tentativa, filho.error().mensagem());
    return Fim::Falhou;
  }
  auto espera = std::make_shared<Espera>();
  espera->filho = std::move(*filho);
  // Stopped once the new version has confirmed: it runs on, and nobody here waits for it.
  std::stop_source largar;
  // The waiter wakes the loop whichever way esperar returns. `terminou` is set only when there is
  // a status, so a wait given up through `largar` is not taken for a dead child.
  std::jthread esperador([espera, t = largar.get_token()] {
    if (auto status = espera->filho->esperar(t)) {
      espera->status = *status;
      espera->terminou.store(true);
    }
    espera->fim.request_stop();
  });
  // Kill first, then join: the join returns once the child's end is collected, so the next try or
  // the rollback does not start beside it.
  auto matarEEsperar = [&] {
    espera->filho->matar();
    esperador.join();
  };
  // If the stop was requested earlier, the callback runs at once and the first sleep does not
  // wait.
  std::stop_callback pararJunto(o_.parada, [espera] { espera->fim.request_stop(); });

  const Instante limite = relogio_.agora() + o_.limiteTentativa;
  Instante proximaOlhada = relogio_.agora() + o_.intervaloConfirmacao;
  for (;;) {
    // Sleeps to the nearer of the next look and the limit, unless woken. With looks every 2 s and
    // a limit of 5 s it wakes at 2, 4 and 5 s.
    relogio_.dormirAte(espera->fim.get_token(), std::min(proximaOlhada, limite));
    // Comes before the state file is read, so a child seen to have confirmed and then died counts
    // as a failure.
    if (espera->terminou.load()) {
      esperador.join();
      logf("tentativa {}: a versao {} morreu antes de confirmar ({})", tentativa, alvo,
           textoDoFim(espera->status));
      return Fim::Falhou;
    }
    const Instante agora = relogio_.agora();
    if (agora >= proximaOlhada) {
      auto e = lerEstadoAtualizacao();
      // Alvo is compared as well, so a confirmation recorded for another version does not count.
      if (e && e->Confirmado && e->Alvo == alvo) {
        // The new version runs on; its waiter stops, and the launcher takes the child over.
        pidNovaVersao_ = espera->filho->pid();
        largar.request_stop();
        esperador.join();
        return Fim::Confirmou;
      }
      proximaOlhada = agora + o_.intervaloConfirmacao;
    }
    // Placed after the look at the state file: when a look is due, a confirmation already written
    // wins over the stop and the new version is kept.
    if (o_.parada.stop_requested()) {
      matarEEsperar();
      return Fim::Interrompida;
    }
    if (agora >= limite) {
      logf("tentativa {}: a versao {} nao confirmou handshake em {}", tentativa, alvo,
           duracaoCurta(o_.limiteTentativa));
      matarEEsperar();
      return Fim::Falhou;
    }
  }
}

Resultado<> Instalador::aplicar(rede::ClienteHttp& http, const identidade::Config& cfg,
                                const Manifesto& m, std::string_view chaveId) {
  emAtualizacao_->exchange(true);
  // Lowers the flag on every way out, the early error returns included, so that whoever waits on
  // it can go on.
  struct Baixar {
    std::atomic<bool>& f;
    ~Baixar() { f.exchange(false); }
  } baixar{*emAtualizacao_};

  auto artefato = m.Artefatos.find(std::string(kPlataforma));
  if (artefato == m.Artefatos.end()) {
    return falha(fmt::format("manifesto {} nao tem artefato para {}", m.Versao, kPlataforma),
                 Tipo::Invalido);
  }
  const auto& exe = exe_;
  if (!exe) return falha(exe.error());
  const fs::path novo = comSufixo(*exe, ".novo");
  const fs::path anterior = comSufixo(*exe, ".anterior");

  if (auto r = baixarArtefato(http, cfg, m, artefato->second, novo); !r) return r;
  // Copied and not moved, so the program's path has a runnable file throughout.
  if (auto r = copiarArquivo(*exe, anterior); !r) {
    (void)disco_.remover(novo);
    return falha("guardar versao anterior", r.error());
  }
  // Both names are in one directory, so the rename is atomic: the path leads to the old program or
  // to the new one. This process goes on running from the old file.
  if (auto r = disco_.renomear(novo, *exe); !r) {
    (void)disco_.remover(novo);
    return falha("trocar binario", r.error());
  }
  (void)disco_.sincronizarDiretorio(exe->parent_path());

  // Recorded before the first start because confirmarAtualizacao does nothing without a record
  // whose Alvo is the version in use.
  EstadoAtualizacao estado{.Alvo = m.Versao,
                           .Anterior = versao_,
                           .AnteriorBin = anterior.string(),
                           .Tentativas = 0,
                           .Confirmado = false,
                           .IniciadoEm = rfc3339Utc(relogio_.agoraCivil()),
                           .ConfirmadoEm = ""};
  (void)gravarEstadoAtualizacao(estado);
  logf("BINARIO TROCADO: {} -> {} (backup em {}, chaveId={})", versao_, m.Versao,
       anterior.filename().string(), chaveId);

  bool interrompida = false;
  for (int t = 1; t <= kTentativas && !interrompida; ++t) {
    // The record is rewritten from this copy, where Confirmado is false, so a try that confirmed
    // and then died cannot make the next one look confirmed.
    estado.Tentativas = t;
    (void)gravarEstadoAtualizacao(estado);
    logf("subindo a versao {} (tentativa {} de {})", m.Versao, t, kTentativas);
    switch (tentar(t, m.Versao, *exe)) {
      case Fim::Confirmou:
        logf("ATUALIZACAO OK: {} -> {} confirmada na tentativa {}; o processo {} sai agora",
             versao_, m.Versao, t, versao_);
        // The new version now runs beside this process; the .anterior backup and the state file
        // are left in place.
        return {};
      case Fim::Interrompida:
        interrompida = true;
        break;
      case Fim::Falhou:
        break;
    }
  }

  logf("ROLLBACK: a versao {} nao subiu em {} tentativas — restaurando {}", m.Versao, kTentativas,
       versao_);
  // An interrupted update is rolled back here too. If the copy fails, the backup and the state
  // file stay on disk, as they are removed only after it succeeds.
  if (auto r = copiarArquivo(anterior, *exe); !r) {
    return falha(fmt::format("ROLLBACK FALHOU (binario continua {} em disco)", m.Versao),
                 r.error());
  }
  if (interrompida) {
    // The process is ending: the old program is back, and the version was not given its chance.
    (void)disco_.remover(anterior);
    (void)disco_.remover(caminhoEstadoAtualizacao());
    return falha(fmt::format("atualizacao para {} interrompida", m.Versao), Tipo::Cancelado);
  }
  // Refused before the backup and the state go, so that a crash in between never leaves a
  // version that failed free to be tried again.
  recusarVersao(m.Versao);
  (void)disco_.remover(anterior);
  (void)disco_.remover(caminhoEstadoAtualizacao());
  logf(
      "ROLLBACK OK: binario voltou para a versao {}; a versao {} fica na lista de recusadas e nao "
      "sera tentada de novo",
      versao_, m.Versao);
  return falha(fmt::format("versao {} recusada por nao subir", m.Versao), Tipo::Recusado);
}

void confirmarAtualizacao(const fs::path& dirConfig, std::string_view versaoEmUso) {
  // A short-lived Instalador with just the directory set is enough: the version compared with Alvo
  // is the argument, not the object's own versao_.
  Instalador(OpcoesInstalacao{.dirConfig = dirConfig}).confirmarAtualizacao(versaoEmUso);
}

}  // namespace zelto::atualizador
