// Each direction is a chain of callbacks on the loop: a read's completion queues the message on
// the other connection, and that write's completion asks for the next read. Nothing blocks and no
// thread is held; the shared state lives as long as some callback of either chain is pending.

#include "rede/emenda.h"

#include <atomic>
#include <utility>

namespace zelto::rede {

namespace {

class EmendaViva final : public Emenda, public std::enable_shared_from_this<EmendaViva> {
 public:
  EmendaViva(std::unique_ptr<ConexaoWs> a, std::unique_ptr<ConexaoWs> b,
             std::function<void(const FimEmenda&)> aoFim)
      : a_(std::move(a)), b_(std::move(b)), aoFim_(std::move(aoFim)) {}

  void iniciar() {
    bombear(LadoEmenda::A);
    bombear(LadoEmenda::B);
  }

  void fechar() override {
    a_->fechar();
    b_->fechar();
  }

 private:
  ConexaoWs& origem(LadoEmenda l) { return l == LadoEmenda::A ? *a_ : *b_; }
  ConexaoWs& destino(LadoEmenda l) { return l == LadoEmenda::A ? *b_ : *a_; }

  void bombear(LadoEmenda lado) {
    origem(lado).lerAssinc([self = shared_from_this(), lado](Resultado<Mensagem> m) {
      if (!m) {
        self->terminar({lado, false, m.error()});
        return;
      }
      auto aceito = self->destino(lado).enviar(std::move(m->dados), m->binaria,
                                               [self, lado](const Resultado<>& escrito) {
                                                 if (!escrito) {
                                                   self->terminar({lado, true, escrito.error()});
                                                 } else {
                                                   self->bombear(lado);
                                                 }
                                               });
      if (!aceito) self->terminar({lado, true, aceito.error()});
    });
  }

  // The close operation: once, whichever direction gets there first.
  void terminar(const FimEmenda& fim) {
    if (terminada_.exchange(true)) return;
    if (aoFim_) aoFim_(fim);
    fechar();
  }

  std::unique_ptr<ConexaoWs> a_;
  std::unique_ptr<ConexaoWs> b_;
  std::function<void(const FimEmenda&)> aoFim_;
  std::atomic<bool> terminada_{false};
};

}  // namespace

std::shared_ptr<Emenda> emendar(std::unique_ptr<ConexaoWs> a, std::unique_ptr<ConexaoWs> b,
                                std::function<void(const FimEmenda&)> aoFim) {
  auto e = std::make_shared<EmendaViva>(std::move(a), std::move(b), std::move(aoFim));
  e->iniciar();
  return e;
}

}  // namespace zelto::rede
