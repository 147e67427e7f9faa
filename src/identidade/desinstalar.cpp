/*
 * Takes a paired agent off the machine: has the backend revoke the device, deletes its key and
 * configuration directory, and prints a JSON report. desinstalar runs the steps and gathers their
 * outcome in one ResultadoDesinstalacao. Revocation has to come first, because it signs a
 * challenge with the key that the cleanup then deletes. A cleanup problem gives a warning and a
 * false flag in the report, while a failed revocation also makes the call return an error.
 */
#include "identidade/desinstalar.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "identidade/identidade.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/formato.h"
#include "rede/http.h"

namespace zelto::identidade {

namespace {

namespace fs = std::filesystem;

// Written by length because a string_view need not end in a null byte, and flushed so the text
// appears at once even when stdout is a pipe.
void imprimirNaSaida(std::string_view texto) {
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string codificarRelatorio(const ResultadoDesinstalacao& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deviceId"] = r.DeviceID;
  j["revogadoNoCadastro"] = r.Revogado;
  // Tells two cases of revogadoNoCadastro false apart: with a reason the revocation failed,
  // without one it was not asked for.
  if (!r.MotivoFalha.empty()) j["motivoFalha"] = r.MotivoFalha;
  j["chaveApagadaDoCofre"] = r.ChaveApagada;
  j["configRemovida"] = r.ConfigFora;
  // A reason quoting a server's answer cut mid-character still prints, with U+FFFD in its place.
  return jsonIndentado(j);
}

Resultado<> revogarNoCadastro(rede::ClienteHttp& http, const Config& cfg, Cofre& cofre,
                              const OpcoesBackend& o) {
  auto chave = chaveDoCofre(cfg, cofre);
  // Without a readable key nothing can be signed, so this ends before any request is sent.
  if (!chave) return falha("ler chave do cofre", chave.error());
  auto prova = provarPosse(http, cfg, *chave, {"pedir desafio", "desafio recusado"}, o);
  if (!prova) return falha(prova.error());
  const nlohmann::ordered_json corpo = {{"nonce", prova->nonce},
                                        {"assinatura", prova->assinatura},
                                        {"motivo", "desinstalacao na maquina"}};
  // Only the status of this answer counts; its body is read for a refusal's quote alone.
  OpcoesBackend ob = o;
  ob.limiteCorpo = std::min(o.limiteCorpo, kLimiteCorpoDesafio);
  auto r = pedirAoBackend(http, cfg, "POST", rotaDispositivo(cfg.DeviceID, "baixa"), &corpo, ob);
  if (!r) return falha("pedir baixa", r.error());
  // Any status but 200 is a refusal, other 2xx answers included.
  if (r->status != 200) {
    return falha(
        fmt::format("baixa recusada (HTTP {}): {}", r->status, cortar(r->corpo, kCorteResposta)),
        Tipo::Recusado);
  }
  return {};
}

Resultado<> desinstalar(rede::ClienteHttp& http, const fs::path& dirConfig, bool manterCadastro,
                        const OpcoesDesinstalar& o) {
  if (o.cofre == nullptr) return falha("sem cofre", Tipo::Invalido);
  Cofre& cofre = *o.cofre;
  Relogio& relogio = relogioOuReal(o.relogio);
  const auto imprimir = o.imprimir ? o.imprimir : imprimirNaSaida;

  auto cfg = carregarConfig(dirConfig);
  // Without the record there is no device id to revoke or delete by, so any load failure, a
  // malformed file included, ends here before anything is changed.
  if (!cfg) {
    return falha(fmt::format("sem config em {}: esta maquina nao tem agente pareado",
                             caminhoConfig(dirConfig).string()),
                 Tipo::NaoEncontrado);
  }
  ResultadoDesinstalacao rel;
  rel.DeviceID = cfg->DeviceID;

  if (!manterCadastro) {
    if (auto r = revogarNoCadastro(http, *cfg, cofre, o.backend); !r) {
      // Kept for the report and the final result instead of returned, so that the cleanup still
      // runs.
      rel.MotivoFalha = r.error().mensagem();
    } else {
      rel.Revogado = true;
    }
  }

  // The machine is cleaned whatever the revocation did.
  if (auto a = cofre.apagarChave(cfg->DeviceID); !a) {
    imprimir(
        fmt::format("aviso: nao consegui apagar a chave do cofre ({})\n", a.error().mensagem()));
  } else {
    rel.ChaveApagada = true;
  }
  // Checks the deletion by reading back: a key that still answers turns the flag to false even if
  // apagarChave reported success. A failed read leaves the flag as it was.
  if (cofre.lerChave(cfg->DeviceID)) {
    rel.ChaveApagada = false;
    imprimir("aviso: a chave AINDA responde no cofre depois do apagar\n");
  }

  const fs::path& dir = dirConfig;
  std::error_code ec;
  fs::remove_all(dir / "espelho", ec);
  // The first removal's error is dropped because the second covers the same tree and alone decides
  // configRemovida. A directory that is already gone is no error and counts as removed.
  ec.clear();
  fs::remove_all(dir, ec);
  if (ec) {
    imprimir(fmt::format(
        "aviso: nao consegui remover {} ({})\n", dir.string(),
        erroDoSistema(fmt::format("unlinkat {}", dir.string()), ec.value()).mensagem()));
  } else {
    rel.ConfigFora = true;
  }

  imprimir(fmt::format("DESINSTALACAO {}\n{}\n", rfc3339Local(relogio.agoraCivil()),
                       codificarRelatorio(rel)));
  // With manterCadastro the reason stays empty, so keeping the registration ends in success;
  // cleanup warnings do not change the result.
  if (!rel.MotivoFalha.empty()) {
    return falha(fmt::format("dispositivo NAO revogado no cadastro: {}", rel.MotivoFalha),
                 Tipo::Recusado);
  }
  return {};
}

}  // namespace zelto::identidade
