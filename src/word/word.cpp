#include "word/word.h"

#include <cctype>
#include <utility>

#include "identidade/config.h"
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/base64.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "word/sessao.h"

namespace zelto::word {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kObrigatorios = "sessionId e conteudoBase64 sao obrigatorios";

// The session's own files share its directory with the document; a document of one of these
// names would be overwritten by them, or removed along with a cleared pending pair.
constexpr std::string_view kReservados[] = {"sessao.json", "pendente.json", "pendente.bin"};

RespostaWord erroCorpo(int status, std::string mensagem) {
  return RespostaWord{status, json{{"message", std::move(mensagem)}}};
}

}  // namespace

std::string nomeSeguro(std::string_view n) {
  n = aparar(n);
  std::string nome = n.empty() || n == "<nil>" ? std::string("documento.docx") : std::string(n);
  for (char& c : nome) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (nome.find('.') == std::string::npos) nome += ".docx";
  return nome;
}

bool componenteSeguro(std::string_view nome) {
  if (!nomeSimples(nome)) return false;
  for (char c : nome) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

Resultado<PedidoAbrir> lerPedidoAbrir(const json* dados) {
  static const json vazio = json::object();
  const json& d = dados != nullptr && dados->is_object() ? *dados : vazio;
  PedidoAbrir p;
  p.id = textoDoMembro(d, "sessionId");
  p.nome = nomeSeguro(textoDoMembro(d, "nome"));
  const auto c = d.find("conteudoBase64");
  // Read where it lies: the text may be a whole document.
  const std::string* conteudo = c != d.end() ? c->get_ptr<const std::string*>() : nullptr;
  const std::string_view texto = conteudo != nullptr ? *conteudo : std::string_view();
  if (p.id.empty() || p.id == "<nil>" || texto.empty()) {
    return falha(std::string(kObrigatorios), Tipo::Invalido);
  }
  // The id names a directory below word/ and the name a file in it: each must be one plain
  // entry, so nothing the service sends reaches outside the session's directory.
  if (!componenteSeguro(p.id)) {
    return falha(fmt::format("sessionId {} nao e um nome simples de diretorio", aspas(p.id)),
                 Tipo::Invalido);
  }
  bool reservado = false;
  for (auto r : kReservados) reservado = reservado || p.nome == r;
  if (!componenteSeguro(p.nome) || reservado) {
    return falha(fmt::format("nome {} nao serve como nome de arquivo", aspas(p.nome)),
                 Tipo::Invalido);
  }
  auto bytes = decodificarBase64(texto);
  if (!bytes)
    return falha(fmt::format("base64 invalido: {}", bytes.error().mensagem()), Tipo::Invalido);
  p.conteudo = std::move(*bytes);
  p.fileId = textoDoMembro(d, "fileId");
  return p;
}

EstadoWord::EstadoWord(EnviarMensagem enviar, OpcoesWord opcoes, const Lancador& lancador)
    : relogio_(relogioOuReal(opcoes.relogio)),
      enviar_(std::move(enviar)),
      opcoes_(std::move(opcoes)),
      lancador_(lancador) {}

EstadoWord::~EstadoWord() { parar(); }

void EstadoWord::parar() {
  std::jthread vigia;
  {
    std::lock_guard lk(mu_);
    parado_ = true;
    for (auto& [id, s] : sessoes_) s->parar.request_stop();
    sessoes_.clear();
    vigia = std::move(vigia_);
  }
  // Stopped and joined outside the lock, which the watcher takes on its way out; its stop ends
  // the uploads that wait for an answer.
  vigia = std::jthread();
}

fs::path EstadoWord::dirWord() const { return opcoes_.dirConfig / "word"; }

fs::path EstadoWord::dirDaSessao(std::string_view id) const { return dirWord() / std::string(id); }

std::size_t EstadoWord::sessoesAbertas() const {
  std::lock_guard lk(mu_);
  return sessoes_.size();
}

std::size_t EstadoWord::uploadsEsperando() const {
  std::lock_guard lk(mu_);
  return esperas_.size();
}

std::string EstadoWord::deviceId() const {
  auto bytes = lerArquivo(opcoes_.dirConfig / "config.json");
  if (!bytes) return "";
  auto cfg = identidade::decodificarConfig(*bytes);
  return cfg ? cfg->DeviceID : "";
}

RespostaWord EstadoWord::tratar(std::string_view op, const json* dados) {
  {
    std::lock_guard lk(mu_);
    if (parado_) return erroCorpo(503, "agente encerrando");
  }
  if (op == "abrir") return abrir(dados);
  if (op == "encerrar") return encerrar(dados);
  return erroCorpo(404, fmt::format("operacao desconhecida: {}", op));
}

RespostaWord EstadoWord::abrir(const json* dados) {
  auto pedido = lerPedidoAbrir(dados);
  if (!pedido) return erroCorpo(400, pedido.error().mensagem());
  PedidoAbrir& p = *pedido;

  const fs::path dir = dirDaSessao(p.id);
  const fs::path caminho = dir / p.nome;
  if (auto r = criarDiretorio(dir); !r) return erroCorpo(500, r.error().mensagem());
  if (auto r = gravarAtomico(caminho, p.conteudo); !r) return erroCorpo(500, r.error().mensagem());
  auto fatos = examinarArquivo(caminho);
  if (!fatos) return erroCorpo(500, fatos.error().mensagem());

  auto s = std::make_shared<Sessao>();
  s->ID = p.id;
  s->FileID = p.fileId;
  s->Nome = p.nome;
  s->dir = dir;
  s->Caminho = caminho;
  s->ShaAtual = cripto::shaHex(p.conteudo);
  // Once published the session's sha belongs to the watcher (under its lock): read this copy.
  const std::string sha = s->ShaAtual;
  std::string().swap(p.conteudo);  // on disk now; a large document need not wait for the opener
  s->info = *fatos;
  {
    std::lock_guard lk(mu_);
    if (parado_) return erroCorpo(503, "agente encerrando");
    auto& lugar = sessoes_[s->ID];
    if (lugar) {
      lugar->parar.request_stop();
      s->mu = lugar->mu;
    }
    if (!s->mu) s->mu = std::make_shared<std::mutex>();
    lugar = s;
    // Watched from its first tick; every opening also asks for a retry pass over the sessions.
    novas_.emplace_back(s, relogio_.agora());
    retomar_ = true;
    if (!vigia_.joinable()) {
      vigia_ = std::jthread([this](std::stop_token parada) { vigiar(std::move(parada)); });
    }
    acordarVigia();
  }

  // sessao.json: keys sorted, as the map-backed writer gives them. Never read back.
  const json meta = {{"caminho", s->Caminho.string()},
                     {"fileId", s->FileID},
                     {"nome", s->Nome},
                     {"sessionId", s->ID},
                     {"sha", sha}};
  (void)gravarAtomico(dir / "sessao.json", jsonIndentado(meta));

  json corpo = {{"sessionId", s->ID}, {"caminho", s->Caminho.string()}, {"deviceId", deviceId()}};
  auto abridor = abrirNoAplicativo(lancador_, opcoes_.abridor, s->Caminho);
  if (auto& r = abridor; !r) {
    logf("[WORD] sessao={} nao consegui abrir o aplicativo: {}", s->ID, r.error().mensagem());
    corpo["abriu"] = false;
    corpo["motivo"] = r.error().mensagem();
    return RespostaWord{200, std::move(corpo)};
  }
  logf("[WORD] sessao={} aberta em {} (sha={}…)", s->ID, s->Caminho.string(), cortar(sha, 12));
  corpo["abriu"] = true;
  return RespostaWord{200, std::move(corpo)};
}

RespostaWord EstadoWord::encerrar(const json* dados) {
  static const json vazio = json::object();
  const std::string id = textoDoMembro(dados != nullptr ? *dados : vazio, "sessionId");
  if (!componenteSeguro(id)) {
    return erroCorpo(400,
                     fmt::format("sessionId {} nao e um nome simples de diretorio", aspas(id)));
  }
  {
    std::lock_guard lk(mu_);
    if (auto it = sessoes_.find(id); it != sessoes_.end()) {
      it->second->parar.request_stop();
      sessoes_.erase(it);
      acordarVigia();
    }
  }
  const fs::path dir = dirDaSessao(id);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    return erroCorpo(
        500, erroDoSistema(fmt::format("unlinkat {}", dir.string()), ec.value()).mensagem());
  }
  logf("[WORD] sessao={} encerrada e copia local removida", id);
  return RespostaWord{200, json{{"sessionId", id}, {"status", "fechada"}}};
}

Resultado<Fatos> examinarArquivo(const fs::path& caminho) {
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) {
    return falha(erroDoSistema(fmt::format("stat {}", caminho.string()), errno));
  }
  return Fatos{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), st.st_mtim};
}

}  // namespace zelto::word
