#pragma once
// Bare Beast WebSocket ends for the benchmarks: a server side that accepts one connection and is
// driven from one thread, and an echo client that sends back every message on a thread of its
// own. Nothing of the agent is in them, so they are the ceiling the agent's channel is measured
// against.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelto::bench {

class LadoServidor {
 public:
  LadoServidor();  // listens on 127.0.0.1, any free port
  ~LadoServidor();
  LadoServidor(const LadoServidor&) = delete;
  LadoServidor& operator=(const LadoServidor&) = delete;

  std::uint16_t porta() const;
  void aceitar();  // blocks until one WebSocket client is in
  std::string ler();
  void escrever(std::string_view texto);
  void fechar();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class EcoCliente {
 public:
  explicit EcoCliente(std::uint16_t porta);  // connects and echoes until the server closes
  ~EcoCliente();
  EcoCliente(const EcoCliente&) = delete;
  EcoCliente& operator=(const EcoCliente&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::bench
