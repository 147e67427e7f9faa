// The browser tunnel's cost, measured against its own ceiling in the same run: one WebSocket echo
// server (standing in for the browser server), reached once directly and once through a tunnel
// whose gateway side is this program. The measuring end is the same in both: a Beast stream on
// this thread, the client of a direct connection, or the server side of the gateway's tunnel
// route, as the service's gateway is.
//
// Usage: bench_cano [mensagens de 64 KiB por rodada] [idas e voltas por rodada] [rodadas]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "browser/cano.h"
#include "fakes/servidor_falso.h"
#include "rede/websocket.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Relogio = std::chrono::steady_clock;

constexpr std::size_t kTamanhoVazao = 64 * 1024;
const std::string kMensagemPequena = R"({"id":17,"method":"Runtime.evaluate","params":{}})";

// One measuring end: a WebSocket stream driven from this thread.
class Ponta {
 public:
  // Client of a direct connection to the echo server.
  static std::unique_ptr<Ponta> conectar(std::uint16_t porta, const std::string& caminho) {
    auto p = std::unique_ptr<Ponta>(new Ponta);
    p->ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), porta));
    p->ws_.handshake(fmt::format("127.0.0.1:{}", porta), caminho);
    p->ajustar();
    return p;
  }
  // Server side of the one connection the acceptor gets (the agent's tunnel connection).
  static std::unique_ptr<Ponta> aceitar(tcp::acceptor& aceitador) {
    auto p = std::unique_ptr<Ponta>(new Ponta);
    aceitador.accept(p->ws_.next_layer());
    p->ws_.accept();
    p->ajustar();
    return p;
  }

  // n binary messages of `tamanho` bytes, at most kProfundidade of them in flight (written and
  // not yet echoed), as the cloud pipelines them; bytes per second of echoed payload.
  double vazao(std::size_t n, std::size_t tamanho) {
    constexpr std::size_t kProfundidade = 32;
    const std::string carga(tamanho, 'z');
    std::size_t escritas = 0, lidas = 0;
    bool escrevendo = false;
    beast::flat_buffer buf;
    std::function<void()> escrever, ler;
    escrever = [&] {
      if (escrevendo || escritas == n || escritas - lidas >= kProfundidade) return;
      escrevendo = true;
      ws_.async_write(net::buffer(carga), [&](beast::error_code ec, std::size_t) {
        if (ec) throw std::runtime_error("escrever: " + ec.message());
        escrevendo = false;
        ++escritas;
        escrever();
      });
    };
    ler = [&] {
      ws_.async_read(buf, [&](beast::error_code ec, std::size_t t) {
        if (ec) throw std::runtime_error("ler: " + ec.message());
        if (t != tamanho) throw std::runtime_error("eco de tamanho errado");
        buf.consume(buf.size());
        if (++lidas < n) ler();
        escrever();
      });
    };
    ws_.binary(true);
    const auto t0 = Relogio::now();
    escrever();
    ler();
    ioc_.restart();
    ioc_.run();
    const std::chrono::duration<double> d = Relogio::now() - t0;
    return static_cast<double>(n * tamanho) / d.count();
  }

  // Round trips of one small text message, in microseconds each.
  std::vector<double> idasEVoltas(std::size_t n) {
    std::vector<double> us;
    us.reserve(n);
    beast::flat_buffer buf;
    ws_.text(true);
    for (std::size_t i = 0; i < n; ++i) {
      const auto t0 = Relogio::now();
      ws_.write(net::buffer(kMensagemPequena));
      ws_.read(buf);
      const std::chrono::duration<double, std::micro> d = Relogio::now() - t0;
      if (buf.size() != kMensagemPequena.size()) throw std::runtime_error("eco errado");
      buf.consume(buf.size());
      us.push_back(d.count());
    }
    return us;
  }

  void fechar() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  Ponta() : ws_(ioc_) {}
  void ajustar() {
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
  }
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// The same two measures through the agent's own WebSocket client, which the tunnel's pumps use:
// how much of the tunnel's cost is that client's hand-off to its I/O thread.
double vazaoCliente(zelto::rede::ConexaoWs& c, std::size_t n, std::size_t tamanho) {
  const std::string carga(tamanho, 'z');
  bool errado = false;
  const auto t0 = Relogio::now();
  std::thread leitor([&] {
    for (std::size_t i = 0; i < n; ++i) {
      auto m = c.ler();
      if (!m || m->dados.size() != tamanho) {
        errado = true;
        return;
      }
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (!c.escrever(carga, true)) throw std::runtime_error("cliente do agente: escrever");
  }
  leitor.join();
  if (errado) throw std::runtime_error("cliente do agente: eco errado");
  const std::chrono::duration<double> d = Relogio::now() - t0;
  return static_cast<double>(n * tamanho) / d.count();
}

std::vector<double> idasEVoltasCliente(zelto::rede::ConexaoWs& c, std::size_t n) {
  std::vector<double> us;
  us.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t0 = Relogio::now();
    if (!c.escrever(kMensagemPequena, false)) throw std::runtime_error("cliente do agente");
    auto m = c.ler();
    const std::chrono::duration<double, std::micro> d = Relogio::now() - t0;
    if (!m || m->dados != kMensagemPequena) throw std::runtime_error("cliente do agente: eco");
    us.push_back(d.count());
  }
  return us;
}

double percentil(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::size_t argumento(int argc, char** argv, int i, std::size_t padrao) {
  return argc > i ? static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)) : padrao;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mensagens = argumento(argc, argv, 1, 2000);
  const std::size_t idas = argumento(argc, argv, 2, 5000);
  const std::size_t rodadas = argumento(argc, argv, 3, 3);
  zelto::capturarLogParaTeste([](std::string_view) {});  // the tunnel's log lines are not figures

  zelto::teste::ServidorFalso eco;
  eco.aceitarWebSocket("/eco", [](zelto::teste::ConexaoWsFalsa& c) {
    while (auto q = c.ler()) {
      if (!c.escrever(q->dados, q->binaria)) return;
    }
  });

  zelto::rede::LacoRede laco;  // before every connection that runs on it
  try {
    auto direto = Ponta::conectar(eco.porta(), "/eco");
    auto discado = zelto::rede::ConexaoWs::discar(laco, eco.urlWs("/eco"), zelto::rede::OpcoesWs{});
    if (!discado) throw std::runtime_error(discado.error().erro.mensagem());
    auto& cliente = **discado;

    net::io_context ioc;
    tcp::acceptor aceitador(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    zelto::browser::Canos canos(laco);
    zelto::browser::Chromium chromium;
    chromium.WS = eco.urlWs("/eco");
    std::string falha;
    std::thread abrir([&] {
      canos.abrirCano(fmt::format("ws://127.0.0.1:{}/", aceitador.local_endpoint().port()),
                      "bench-cano", chromium,
                      [&](std::string, std::string motivo) { falha = std::move(motivo); });
    });
    auto tunel = Ponta::aceitar(aceitador);
    abrir.join();
    if (!falha.empty() || canos.abertos() != 1) {
      std::fprintf(stderr, "bench_cano: o tunel nao abriu: %s\n", falha.c_str());
      return 1;
    }

    // Warm-up: connections, buffers and the allocator.
    direto->vazao(50, kTamanhoVazao);
    tunel->vazao(50, kTamanhoVazao);
    direto->idasEVoltas(200);
    tunel->idasEVoltas(200);
    vazaoCliente(cliente, 50, kTamanhoVazao);
    idasEVoltasCliente(cliente, 200);

    double vazaoDireto = 0, vazaoTunel = 0, vazaoCli = 0;
    std::vector<double> latDireto, latTunel, latCli;
    for (std::size_t r = 0; r < rodadas; ++r) {
      vazaoDireto = std::max(vazaoDireto, direto->vazao(mensagens, kTamanhoVazao));
      vazaoTunel = std::max(vazaoTunel, tunel->vazao(mensagens, kTamanhoVazao));
      auto d = direto->idasEVoltas(idas);
      auto t = tunel->idasEVoltas(idas);
      latDireto.insert(latDireto.end(), d.begin(), d.end());
      latTunel.insert(latTunel.end(), t.begin(), t.end());
      vazaoCli = std::max(vazaoCli, vazaoCliente(cliente, mensagens, kTamanhoVazao));
      auto c = idasEVoltasCliente(cliente, idas);
      latCli.insert(latCli.end(), c.begin(), c.end());
    }
    cliente.fechar();
    tunel->fechar();
    direto->fechar();
    canos.fecharTodos();

    const double mib = 1024.0 * 1024.0;
    const double medDireto = percentil(latDireto, 0.5), medTunel = percentil(latTunel, 0.5);
    const double p99Direto = percentil(latDireto, 0.99), p99Tunel = percentil(latTunel, 0.99);
    const double medCli = percentil(latCli, 0.5), p99Cli = percentil(latCli, 0.99);
    std::printf("bench_cano: %zu rodadas; %zu mensagens de 64 KiB e %zu idas e voltas por rodada\n",
                rodadas, mensagens, idas);
    std::printf("                         direto       tunel     razao   acrescimo\n");
    std::printf("vazao 64 KiB (MiB/s)   %8.1f    %8.1f    %6.2f\n", vazaoDireto / mib,
                vazaoTunel / mib, vazaoTunel / vazaoDireto);
    std::printf("ida e volta med (us)   %8.1f    %8.1f    %6.2f    %8.1f\n", medDireto, medTunel,
                medTunel / medDireto, medTunel - medDireto);
    std::printf("ida e volta p99 (us)   %8.1f    %8.1f    %6.2f    %8.1f\n", p99Direto, p99Tunel,
                p99Tunel / p99Direto, p99Tunel - p99Direto);
    std::printf(
        "cliente do agente direto ao eco: vazao %.1f MiB/s (razao %.2f), ida e volta med "
        "%.1f us, p99 %.1f us\n",
        vazaoCli / mib, vazaoCli / vazaoDireto, medCli, p99Cli);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cano: %s\n", e.what());
    return 1;
  }
  zelto::capturarLogParaTeste({});
  return 0;
}
