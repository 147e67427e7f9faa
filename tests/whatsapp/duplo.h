#pragma once
// A fixture with the scripted client double (cliente_duplo.py) running as the instance's client,
// and "wa.req" messages dispatched in process through the channel's dispatcher.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "canal/despacho.h"
#include <gtest/gtest.h>

#include "base/formato.h"
#include "base/log.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/servicos_canal.h"
#include "fakes/temporario.h"
#include "rede/http.h"
#include "whatsapp/cliente_processo.h"
#include "whatsapp/whatsapp.h"

namespace zelto::whatsapp::teste {

namespace fs = std::filesystem;
using nlohmann::json;

struct Resposta {
  int status = 0;
  json corpo;
};

class DuploTest : public ::testing::Test {
 protected:
  void SetUp() override { roteiro(json::object()); }
  void TearDown() override {
    wa_.reset();
    cli_.reset();
  }

  // Rewrites the double's script; it is read again on every request.
  void roteiro(const json& r) {
    std::ofstream(dir_ / "roteiro.json.tmp") << r.dump();
    fs::rename(dir_ / "roteiro.json.tmp", dir_ / "roteiro.json");
  }

  OpcoesClienteProcesso opcoesCliente() {
    OpcoesClienteProcesso o;
    o.programa = fs::path(ZELTO_FONTE) / "tests/whatsapp/cliente_duplo.py";
    o.argumentos = {"--roteiro", (dir_ / "roteiro.json").string(), "--registro",
                    (dir_ / "registro.jsonl").string()};
    o.dirArquivos = dir_ / "midia";
    o.limitePedido = std::chrono::seconds(5);
    o.limiteUpload = std::chrono::seconds(5);
    o.atrasoInicial = std::chrono::milliseconds(20);
    o.atrasoMaximo = std::chrono::milliseconds(200);
    o.graca = std::chrono::seconds(2);
    return o;
  }

  // Starts the double with this script and waits for its first state.
  void iniciar(const json& r, OpcoesWhatsapp ow = opcoesRapidas(), OpcoesClienteProcesso oc = {}) {
    roteiro(r);
    if (oc.programa.empty()) oc = opcoesCliente();
    cli_ = std::make_shared<ClienteProcesso>(std::move(oc), lancador_);
    wa_ = std::make_unique<EstadoWhatsapp>(dir_ / "config", http_, std::move(ow));
    wa_->definirCliente(cli_);
    ASSERT_TRUE(zelto::teste::esperarAte([&] { return cli_->disponivel(); }));
  }

  static OpcoesWhatsapp opcoesRapidas() {
    OpcoesWhatsapp o;
    o.esperaQr = std::chrono::seconds(2);
    o.esperaConexao = std::chrono::milliseconds(50);
    o.webhook.limite = std::chrono::seconds(2);
    o.midia.guarda = nullptr;  // the media tests that fetch use loopback servers
    return o;
  }

  // One "wa.req" through the channel's dispatcher, answered on this thread.
  Resposta pedir(const std::string& caminho, const json& corpo = nullptr) {
    ::zelto::teste::ServicosDeTeste s;
    s.fn.waTratar = [this](std::string_view m, std::string_view c, const json* b) {
      auto r = wa_->tratar(m, c, b);
      return canal::RespostaPedido{r.status, std::move(r.corpo)};
    };
    std::string enviado;
    canal::SessaoCanal sessao;
    sessao.enviar = [&](std::string_view t) -> Resultado<> {
      enviado = t;
      return {};
    };
    sessao.emTarefa = [](std::function<void()> f) {
      f();
      return true;
    };
    canal::Despachante d(s.interfaces(), std::move(sessao));
    json m = {{"type", "wa.req"}, {"opId", "op-1"}, {"method", "POST"}, {"caminho", caminho}};
    if (!corpo.is_null()) m["body"] = corpo;
    EXPECT_TRUE(d.tratarQuadro(m.dump()).has_value());
    json res = json::parse(enviado);
    EXPECT_EQ(res["type"], "wa.res");
    EXPECT_EQ(res["opId"], "op-1");
    return {res["status"].get<int>(), res["body"]};
  }

  // The requests the double received, in order, optionally only those of one op.
  std::vector<json> registro(const std::string& op = "") {
    std::vector<json> v;
    std::ifstream f(dir_ / "registro.jsonl");
    std::string linha;
    while (std::getline(f, linha)) {
      json j = json::parse(linha);
      if (op.empty() || j["op"] == op) v.push_back(j);
    }
    return v;
  }

  std::string log() { return log_.texto(); }
  bool noLog(const std::string& s) { return log().find(s) != std::string::npos; }

  zelto::teste::DiretorioTemporario tmp_;
  fs::path dir_ = tmp_.raiz();
  zelto::teste::LogCapturado log_;
  // The double is a script run through its #! line: it needs this process's PATH.
  const Lancador lancador_{Variaveis::doProcesso()};
  std::shared_ptr<ClienteProcesso> cli_;
  rede::ClienteHttp http_{Variaveis{}};
  std::unique_ptr<EstadoWhatsapp> wa_;
};

inline json estadoPareado() {
  return json{{"logado", true},
              {"conectado", true},
              {"jid", "5511900000000:7@s.whatsapp.net"},
              {"nome", "Escritorio"}};
}

}  // namespace zelto::whatsapp::teste
