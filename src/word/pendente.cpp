// The pending pair: the bytes of an edit the service has not accepted (pendente.bin) and its
// record (pendente.json), side by side in the session directory.

#include <array>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/registro_json.h"
#include "word/sessao.h"

namespace zelto::word {

using nlohmann::json;

namespace {

// The record's members, in the order they are written.
const std::array<CampoJson<RegistroPendente>, 6> kCampos{{
    {"sessionId", &RegistroPendente::sessionId},
    {"sha", &RegistroPendente::sha},
    {"nome", &RegistroPendente::nome},
    {"caminho", &RegistroPendente::caminho},
    {"fileId", &RegistroPendente::fileId},
    {"em", &RegistroPendente::em},
}};

}  // namespace

std::string codificarPendente(const RegistroPendente& r) {
  return jsonIndentado(codificarRegistro(r, kCampos));
}

Resultado<RegistroPendente> decodificarPendente(std::string_view texto) {
  const json j = json::parse(texto, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return falha("registro pendente nao e um objeto JSON", Tipo::Invalido);
  }
  auto r = decodificarRegistro(j, kCampos);
  if (!r) {
    return falha(fmt::format("registro pendente: {} nao e texto", r.error().chave), Tipo::Invalido);
  }
  return *r;
}

void EstadoWord::guardarPendente(const Sessao& s, const std::string& conteudo,
                                 const std::string& sha) {
  // The record first, then the bytes, each replaced whole: pendente.bin is always one whole
  // edit, and a crash in between leaves the newer record beside the older bytes, which
  // recuperarPendente puts right before they are sent.
  const RegistroPendente r{.sessionId = s.ID,
                           .sha = sha,
                           .nome = s.Nome,
                           .caminho = s.Caminho.string(),
                           .fileId = s.FileID,
                           .em = rfc3339Local(relogio_.agoraCivil())};
  if (!gravarAtomico(s.arquivoPendente(), codificarPendente(r))) return;
  (void)gravarAtomico(s.arquivoBytes(), conteudo);
}

std::optional<EstadoWord::Pendente> EstadoWord::recuperarPendente(const Sessao& s) {
  const std::string nomeBytes = s.arquivoBytes().filename().string();
  const std::string nomeRegistro = s.arquivoPendente().filename().string();
  std::optional<RegistroPendente> registro;
  if (auto texto = lerArquivo(s.arquivoPendente())) {
    if (auto r = decodificarPendente(*texto)) registro = std::move(*r);
  }
  auto bytes = lerArquivo(s.arquivoBytes());
  std::string sha = bytes ? cripto::shaHex(*bytes) : std::string();

  // Temporaries of a write that was cut. One of pendente.bin that hashes to the record is that
  // edit whole, only not yet renamed; anything else may be torn and is dropped unread.
  std::error_code ec;
  std::vector<std::filesystem::path> temporarios;
  for (std::filesystem::directory_iterator it(s.dir, ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string nome = it->path().filename().string();
    if (temporarioDeGravacao(nome, nomeBytes) || temporarioDeGravacao(nome, nomeRegistro)) {
      temporarios.push_back(it->path());
    }
  }
  for (const auto& t : temporarios) {
    if (registro && sha != registro->sha &&
        temporarioDeGravacao(t.filename().string(), nomeBytes)) {
      auto inteiro = lerArquivo(t);
      if (inteiro && cripto::shaHex(*inteiro) == registro->sha &&
          ::rename(t.c_str(), s.arquivoBytes().c_str()) == 0) {
        bytes = std::move(inteiro);
        sha = registro->sha;
        continue;
      }
    }
    ::unlink(t.c_str());
  }

  if (!registro || !bytes || bytes->empty()) return std::nullopt;
  if (sha != registro->sha) {
    // The record of a newer edit whose bytes never reached the disk: the bytes there are the
    // newest whole edit, so the record is made theirs, dated by the file.
    const auto quando = modificadoEm(s.arquivoBytes());
    registro->sha = sha;
    registro->em = rfc3339Local(quando ? *quando : relogio_.agoraCivil());
    (void)gravarAtomico(s.arquivoPendente(), codificarPendente(*registro));
    logf(
        "[WORD] sessao={} edicao guardada sem o registro dela (gravacao interrompida): registro "
        "refeito para os {} bytes de pendente.bin",
        s.ID, bytes->size());
  }
  return Pendente{std::move(*registro), std::move(*bytes)};
}

void EstadoWord::limparPendente(const Sessao& s) {
  std::error_code ec;
  std::filesystem::remove(s.arquivoPendente(), ec);
  std::filesystem::remove(s.arquivoBytes(), ec);
}

}  // namespace zelto::word
