#pragma once
// A private session bus for one test binary (a dbus-daemon of its own, stopped at the end), a
// stand-in StatusNotifierWatcher on it, a listener that records the signals a client sees, and
// busctl as the real outside client.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <systemd/sd-bus.h>

#include "base/processo.h"

namespace zelto::teste {

class BusPrivado : public ::testing::Environment {
 public:
  static const std::string& endereco() { return endereco_; }

  void SetUp() override {
    auto r =
        executar({.programa = "dbus-daemon",
                  .argumentos = {"--session", "--fork", "--print-address=1", "--print-pid=1"}});
    ASSERT_TRUE(r && r->ok()) << "dbus-daemon nao subiu";
    const auto fim = r->saida.find('\n');
    endereco_ = r->saida.substr(0, fim);
    pid_ = std::atoi(r->saida.substr(fim + 1).c_str());
  }
  void TearDown() override {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

 private:
  static inline std::string endereco_;
  int pid_ = 0;
};

// A connection of the test's own, processed on a thread of its own.
class ConexaoTeste {
 public:
  ConexaoTeste() {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, BusPrivado::endereco().c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0;
  }
  virtual ~ConexaoTeste() {
    parar();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  sd_bus* bus() { return bus_; }
  std::mutex& mu() { return mu_; }

  void rodar() {
    fio_ = std::thread([this] {
      while (!fim_) {
        {
          std::lock_guard lk(mu_);
          while (sd_bus_process(bus_, nullptr) > 0) {
          }
        }
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  void parar() {
    fim_ = true;
    if (fio_.joinable()) fio_.join();
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::atomic<bool> fim_{false};
  std::thread fio_;
};

// Answers RegisterStatusNotifierItem as a desktop's watcher does (or refuses it while told to),
// counts the calls and remembers who registered. naFila: waits in the bus's queue for the name
// and takes it the moment its owner leaves.
class WatcherFalso : public ConexaoTeste {
 public:
  explicit WatcherFalso(bool recusar = false, bool naFila = false) : recusar_(recusar) {
    static const sd_bus_vtable vt[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &WatcherFalso::registrar,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus_add_object_vtable(bus(), nullptr, "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", vt, this);
    sd_bus_request_name(bus(), "org.kde.StatusNotifierWatcher", naFila ? SD_BUS_NAME_QUEUE : 0);
    rodar();
  }
  ~WatcherFalso() override { parar(); }
  std::string unico() {
    const char* u = nullptr;
    std::lock_guard lk(mu());
    sd_bus_get_unique_name(bus(), &u);
    return u != nullptr ? u : "";
  }
  std::vector<std::string> registrados() {
    std::lock_guard lk(m_);
    return nomes_;
  }
  int chamadas() const { return chamadas_; }
  void aceitar() { recusar_ = false; }

 private:
  static int registrar(sd_bus_message* m, void* dados, sd_bus_error*) {
    const char* nome = nullptr;
    sd_bus_message_read(m, "s", &nome);
    auto* self = static_cast<WatcherFalso*>(dados);
    // Counted before the answer goes out, so whoever saw the answer sees the count.
    ++self->chamadas_;
    if (self->recusar_) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "recusado");
    }
    {
      std::lock_guard lk(self->m_);
      self->nomes_.push_back(nome);
    }
    return sd_bus_reply_method_return(m, "");
  }
  std::atomic<bool> recusar_;
  std::atomic<int> chamadas_{0};
  std::mutex m_;
  std::vector<std::string> nomes_;
};

// Records the signals sent from the given object paths: member and first argument as text.
class OuvinteSinais : public ConexaoTeste {
 public:
  struct Sinal {
    std::string membro;
    std::string arg;
  };
  explicit OuvinteSinais(const std::vector<std::string>& caminhos) {
    for (const auto& c : caminhos) {
      sd_bus_match_signal(bus(), nullptr, nullptr, c.c_str(), nullptr, nullptr,
                          &OuvinteSinais::chegou, this);
    }
    rodar();
  }
  ~OuvinteSinais() override { parar(); }
  std::vector<Sinal> sinais() {
    std::lock_guard lk(m_);
    return sinais_;
  }

 private:
  static int chegou(sd_bus_message* m, void* dados, sd_bus_error*) {
    Sinal s{sd_bus_message_get_member(m), ""};
    char tipo = 0;
    const char* conteudo = nullptr;
    if (sd_bus_message_peek_type(m, &tipo, &conteudo) > 0) {
      if (tipo == 's') {
        const char* t = nullptr;
        sd_bus_message_read(m, "s", &t);
        s.arg = t;
      } else if (tipo == 'u') {
        uint32_t u = 0;
        sd_bus_message_read(m, "u", &u);
        s.arg = std::to_string(u);
      }
    }
    auto* self = static_cast<OuvinteSinais*>(dados);
    std::lock_guard lk(self->m_);
    self->sinais_.push_back(std::move(s));
    return 0;
  }
  std::mutex m_;
  std::vector<Sinal> sinais_;
};

// busctl against the private bus, with JSON output; nullopt when the call failed.
inline std::optional<nlohmann::json> busctl(std::vector<std::string> args) {
  std::vector<std::string> a{"--address=" + BusPrivado::endereco(), "--json=short", "--"};
  a.insert(a.end(), args.begin(), args.end());
  auto r = executar({.programa = "busctl", .argumentos = a, .juntarErros = true});
  if (!r || !r->ok()) {
    if (r) std::fprintf(stderr, "busctl: %s\n", r->saida.c_str());
    return std::nullopt;
  }
  if (r->saida.empty()) return nlohmann::json();
  auto j = nlohmann::json::parse(r->saida, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace zelto::teste
