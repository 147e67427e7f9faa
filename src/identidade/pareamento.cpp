#include "identidade/pareamento.h"

#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>

#include "identidade/backend.h"
#include "identidade/config.h"
#include "identidade/identidade.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cripto.h"
#include "base/formato.h"
#include "base/versao.h"
#include "rede/http.h"
#include "rede/url.h"

namespace zelto::identidade {

namespace {

// The subject of a request made before the backend has named the device.
constexpr std::string_view kCnPendente = "pendente";

void imprimirNaSaida(std::string_view texto) {
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Resultado<RespostaPareamento> decodificarPareamento(std::string_view corpo) {
  nlohmann::json j = nlohmann::json::parse(corpo, nullptr, false);
  if (j.is_discarded()) return falha("resposta nao e JSON", Tipo::Invalido);
  RespostaPareamento r;
  if (j.is_object()) {
    auto code = j.find("code");
    if (code != j.end() && !code->is_null()) {
      if (code->is_number_unsigned()) {
        if (code->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return falha("resposta: code fora de faixa", Tipo::Invalido);
        }
        r.code = static_cast<std::int64_t>(code->get<std::uint64_t>());
      } else if (code->is_number_integer()) {
        r.code = code->get<std::int64_t>();
      } else {
        return falha("resposta: code nao e inteiro", Tipo::Invalido);
      }
    }
  }
  auto dados = dadosDoEnvelope(corpo);
  if (!dados) return falha(dados.error());
  struct Campo {
    const char* chave;
    std::string RespostaPareamento::*membro;
  };
  for (const Campo& c :
       {Campo{"deviceId", &RespostaPareamento::deviceId},
        Campo{"officeKey", &RespostaPareamento::officeKey},
        Campo{"role", &RespostaPareamento::role}, Campo{"certPem", &RespostaPareamento::certPem},
        Campo{"caPem", &RespostaPareamento::caPem},
        Campo{"certFingerprint", &RespostaPareamento::certFingerprint},
        Campo{"certNotAfter", &RespostaPareamento::certNotAfter}}) {
    auto t = membroTexto(*dados, c.chave);
    if (!t) return falha(t.error());
    r.*c.membro = std::move(*t);
  }
  return r;
}

std::string normalizarCodigo(std::string_view codigo) {
  std::string r(aparar(codigo));
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

Resultado<> parear(rede::ClienteHttp& http, const std::filesystem::path& dirConfig,
                   const std::string& codigo, const std::string& backend,
                   const std::string& gateway, const std::string& /*role*/,
                   const OpcoesPareamento& o) {
  if (o.cofre == nullptr) return falha("sem cofre", Tipo::Invalido);
  Cofre& cofre = *o.cofre;
  const auto imprimir = o.imprimir ? o.imprimir : imprimirNaSaida;

  // The code and, later, the device's signatures must not cross the network in the clear.
  for (const std::string* url : {&backend, &gateway}) {
    if (auto ok = rede::exigirCifraForaDoLoopback(*url); !ok) return falha(ok.error());
  }

  auto chave = cripto::ChaveEc::gerar();
  if (!chave) return falha("gerar par P-256", chave.error());
  auto csr = cripto::gerarCsr(*chave, kCnPendente, kOrganizacaoCsr);
  if (!csr) return falha("criar CSR", csr.error());

  // Pairing runs without a browser runtime or a WhatsApp instance.
  nlohmann::ordered_json corpo = {
      {"codigo", normalizarCodigo(codigo)},
      {"csr", *csr},
      {"agentVersion", kVersao},
      {"caps", capacidades(std::nullopt, "close", nomeDoCofre(cofre.emUso()))}};
  // A plain POST: the device has no identity yet, so no device header and no agent header.
  rede::PedidoHttp p;
  p.metodo = "POST";
  p.url = semBarraFinal(backend) + "/api/agentes/parear";
  p.cabecalhos = {{"Content-Type", "application/json"}};
  p.corpo = jsonCompacto(corpo);
  p.limite = o.limite;
  p.limiteCorpo = o.limiteCorpo;
  p.textoClaroSoNoLoopback = true;
  p.aceitarCorpoParcial = true;
  p.raizesPemParaTeste = o.raizesPemParaTeste;
  auto r = http.pedir(p);
  if (!r) return falha("POST /api/agentes/parear", r.error());

  // A refusal is quoted like every other answer: its first bytes only, and quoted when they hold
  // more than printable text, as a hostile backend could make the body endless or fill it with
  // terminal escapes.
  auto resposta = decodificarPareamento(r->corpo);
  if (!resposta || r->falhaNoCorpo || resposta->code != 200 || resposta->deviceId.empty()) {
    return falha(
        fmt::format("pareamento recusado (HTTP {}): {}", r->status, trechoDaResposta(r->corpo)),
        Tipo::Recusado);
  }

  auto pem = chave->pemPkcs8();
  if (!pem) return falha(pem.error());
  // The vault first: a configuration that names a key nobody holds would be worse than none.
  auto guardada = cofre.guardarChave(resposta->deviceId, *pem);
  cripto::limparSegredo(*pem);
  if (!guardada) return falha("cofre do SO", guardada.error());

  Config novo;
  novo.DeviceID = resposta->deviceId;
  novo.OfficeKey = resposta->officeKey;
  novo.Role = resposta->role;
  novo.CertPEM = resposta->certPem;
  novo.CAPEM = resposta->caPem;
  novo.CertNotAfter = resposta->certNotAfter;
  novo.CertFingerprint = resposta->certFingerprint;
  novo.BackendURL = backend;
  novo.GatewayURL = gateway;
  if (auto antigo = carregarConfig(dirConfig)) {
    novo.PainelURL = antigo->PainelURL;
    novo.RuntimeDir = antigo->RuntimeDir;
    novo.RenovarAntesDias = antigo->RenovarAntesDias;
  }
  if (auto g = gravarConfig(dirConfig, novo); !g) {
    // The promise is "nothing written on failure": a key without its configuration is an orphan.
    (void)cofre.apagarChave(novo.DeviceID);
    return g;
  }

  imprimir(fmt::format("PAREADO deviceId={} officeKey={} role={}\n", resposta->deviceId,
                       resposta->officeKey, resposta->role));
  imprimir(fmt::format("cert fingerprint sha256={} validade ate {}\n", resposta->certFingerprint,
                       resposta->certNotAfter));
  imprimir(
      fmt::format("chave privada: {} (nunca em arquivo de config)\n", nomeDoCofre(cofre.emUso())));
  imprimir(fmt::format("config publica: {}\n", caminhoConfig(dirConfig).string()));
  return {};
}

}  // namespace zelto::identidade
