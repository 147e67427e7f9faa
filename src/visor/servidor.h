#pragma once
// The viewer's HTTP server on 127.0.0.1: a fixed set of worker threads, each taking one
// connection at a time from the listening socket; the stores behind one lock. Requests need the
// address's Host and the session's token (in the address once, then in a cookie).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "visor/acervo.h"
#include "visor/visor.h"

namespace zelto::visor {

struct OpcoesServidor {
  std::filesystem::path raiz;
  std::uint16_t porta = 0;  // 0: any free port
  int trabalhadores = 8;    // connections served at once; the rest wait to be accepted
  // A connection that sends no complete request head in this time is closed.
  std::chrono::milliseconds prazoPedido = std::chrono::seconds(10);
  // Each write of a response that the browser does not take in this time ends the connection.
  std::chrono::milliseconds prazoEscrita = std::chrono::seconds(30);
};

struct Resposta {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> campos;
  std::string corpo;
  int arquivo = -1;  // a file sent after the head instead of corpo; closed once sent
  std::int64_t tamanhoArquivo = 0;
};

class Servidor {
 public:
  // Binds 127.0.0.1 and makes the token. The error text says why.
  [[nodiscard]] static std::expected<std::unique_ptr<Servidor>, std::string> abrir(
      OpcoesServidor o);
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;
  ~Servidor();

  std::uint16_t porta() const { return porta_; }
  // http://127.0.0.1:<porta>/?t=<token>
  std::string endereco() const;
  // The offices found now, with what each holds, for the start-up lines.
  std::vector<VistaEscritorio> escritorios();

  // Serves until the process ends.
  void rodar();

  // One request, answered; also the fuzz target's way in.
  Resposta atender(const Pedido& p);

 private:
  Servidor(OpcoesServidor o, int escuta, std::uint16_t porta, std::string token);
  void conversar(int conexao);
  Resposta rotear(const Pedido& p, const std::string& caminho,
                  const std::vector<std::pair<std::string, std::string>>& ps);
  Resposta inicio();
  Resposta busca(const std::vector<std::pair<std::string, std::string>>& ps);
  Resposta registro(const std::vector<std::pair<std::string, std::string>>& ps);
  Resposta arquivo(const std::string& sha,
                   const std::vector<std::pair<std::string, std::string>>& ps);
  // Every office with what it holds; mu_ held.
  std::vector<VistaEscritorio> vistas();
  // The office named by the request's "e" (its only one when there is one); mu_ held.
  Lido<Acervo*> acervo(const std::string& id, Resposta& recusa);
  std::string nomeCookie() const;

  const OpcoesServidor o_;
  const int escuta_;
  const std::uint16_t porta_;
  const std::string token_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Acervo>> acervos_;  // protegido por mu_
};

}  // namespace zelto::visor
