#pragma once
// A device paired with the in-process reference service the way the agent pairs (a P-256 key, a
// CSR, the pairing route), and its files laid out in a configuration directory for an agent: the
// config.json and the file-vault key. Most end-to-end fixtures start from the reference service
// with one such device. Header only: the including target links zelto_referencia,
// zelto_rede and zelto_identidade. One thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "identidade/config.h"
#include "identidade/pareamento.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/arquivo.h"
#include "base/cripto.h"
#include "base/erro.h"
#include "fakes/cliente_http.h"
#include "rede/http.h"
#include "referencia/referencia.h"

namespace zelto::teste {

struct DispositivoPareado {
  std::string chavePem;    // PKCS#8
  identidade::Config cfg;  // as pairing writes it, with the reference's gateway address
};

[[nodiscard]] inline Resultado<DispositivoPareado> parearNaReferencia(
    referencia::Referencia& ref, const std::string& escritorio = "esc-1",
    const std::string& role = "estacao") {
  auto chave = cripto::ChaveEc::gerar();
  if (!chave) return falha(chave.error());
  auto pem = chave->pemPkcs8();
  if (!pem) return falha(pem.error());
  auto csr = cripto::gerarCsr(*chave, "pendente", "ZELTO Vidudo");
  if (!csr) return falha(csr.error());
  auto codigo = ref.emitirCodigo(escritorio, role);
  if (!codigo) return falha(codigo.error());
  rede::PedidoHttp p;
  p.metodo = "POST";
  p.url = ref.urlBackend() + "/api/agentes/parear";
  p.cabecalhos = {{"Content-Type", "application/json"}};
  p.corpo = nlohmann::json{{"codigo", codigo->codigo},
                           {"csr", *csr},
                           {"agentVersion", "0.8.0"},
                           {"caps", {{"so", "linux"}}}}
                .dump();
  p.limite = std::chrono::seconds(10);
  auto r = clienteHttp().pedir(p);
  if (!r) return falha(r.error());
  if (r->status != 200) return falha(fmt::format("pareamento: HTTP {}: {}", r->status, r->corpo));
  const nlohmann::json d = nlohmann::json::parse(r->corpo, nullptr, false)["result"]["data"];
  DispositivoPareado dp;
  dp.chavePem = *pem;
  dp.cfg.DeviceID = d.value("deviceId", "");
  dp.cfg.OfficeKey = d.value("officeKey", "");
  dp.cfg.Role = d.value("role", "");
  dp.cfg.CertPEM = d.value("certPem", "");
  dp.cfg.CAPEM = d.value("caPem", "");
  dp.cfg.CertNotAfter = d.value("certNotAfter", "");
  dp.cfg.CertFingerprint = d.value("certFingerprint", "");
  dp.cfg.BackendURL = ref.urlBackend();
  dp.cfg.GatewayURL = ref.urlGateway();
  return dp;
}

// Pairs the agent itself with the reference service, through its own pairing with these options:
// config.json lands in dirConfig and the key in the options' vault.
[[nodiscard]] inline Resultado<> parearOAgente(referencia::Referencia& ref,
                                               const std::filesystem::path& dirConfig,
                                               const identidade::OpcoesPareamento& opcoes,
                                               const std::string& escritorio = "esc-1") {
  auto codigo = ref.emitirCodigo(escritorio);
  if (!codigo) return falha(codigo.error());
  return identidade::parear(clienteHttp(), dirConfig, codigo->codigo, ref.urlBackend(),
                            ref.urlGateway(), "", opcoes);
}

struct ReferenciaPareada {
  std::unique_ptr<referencia::Referencia> ref;
  DispositivoPareado disp;
};

// Starts the reference service with these options and pairs one device with it.
[[nodiscard]] inline Resultado<ReferenciaPareada> iniciarReferenciaPareada(
    const referencia::Opcoes& opcoes, const std::string& escritorio = "esc-1") {
  auto ref = referencia::Referencia::iniciar(opcoes);
  if (!ref) return falha(ref.error());
  auto disp = parearNaReferencia(**ref, escritorio);
  if (!disp) return falha(disp.error());
  return ReferenciaPareada{std::move(*ref), std::move(*disp)};
}

// <dir>/config.json and <dir>/chave-<deviceId>.pem, as pairing with the file vault leaves them.
[[nodiscard]] inline Resultado<> instalarEm(const std::filesystem::path& dir,
                                            const DispositivoPareado& d) {
  if (auto r = criarDiretorio(dir); !r) return r;
  if (auto r = gravarAtomico(dir / "config.json", identidade::codificarConfig(d.cfg)); !r) return r;
  return gravarAtomico(dir / fmt::format("chave-{}.pem", d.cfg.DeviceID), d.chavePem);
}

// The same under HOME/.zelto-agente, where an agent started with that HOME looks.
[[nodiscard]] inline Resultado<> instalarNoHome(const std::filesystem::path& home,
                                                const DispositivoPareado& d) {
  return instalarEm(home / ".zelto-agente", d);
}

// The messages of one type that the device sent the reference gateway, oldest first.
inline std::vector<nlohmann::json> mensagensDoTipo(referencia::Referencia& ref,
                                                   const std::string& deviceId,
                                                   const std::string& tipo) {
  std::vector<nlohmann::json> v;
  auto ms = ref.mensagensRecebidas(deviceId);
  if (!ms) return v;
  for (auto& m : *ms) {
    if (m.value("type", "") == tipo) v.push_back(m);
  }
  return v;
}

}  // namespace zelto::teste
