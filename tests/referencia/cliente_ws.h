#pragma once
// A WebSocket client for tests, independent of the service's code: connects to a loopback port,
// sends and reads whole messages, each read with a deadline. One thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/erro.h"

namespace zelto::teste {

struct Quadro {
  std::string dados;
  bool binario = false;
};

class ClienteWs {
 public:
  // A refused upgrade fails with the refusal's status and body in statusRecusa/corpoRecusa.
  [[nodiscard]] static Resultado<std::unique_ptr<ClienteWs>> conectar(
      std::uint16_t porta, const std::string& alvo, int* statusRecusa = nullptr,
      std::string* corpoRecusa = nullptr);
  ~ClienteWs();

  [[nodiscard]] Resultado<> enviar(const std::string& dados, bool binario = false);
  // Temporario when nothing arrives in time (the connection is then closed).
  [[nodiscard]] Resultado<Quadro> ler(
      std::chrono::milliseconds limite = std::chrono::milliseconds(5000));
  void fechar();

  struct Impl;

 private:
  explicit ClienteWs(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::teste
