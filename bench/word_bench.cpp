// Document sessions at rest and on save: the CPU that 100 open, idle sessions cost, against a bare
// loop doing the same examinations (one stat per document per period on as many threads); and the
// time from a save settling (its last write done) to the upload leaving, against one watch period
// plus the settle wait. Prints its figures; nothing is asserted.
//
//   bench_word [seconds idle] [saves]   (defaults: 60 20)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/processo.h"
#include "word/word.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using zelto::word::EstadoWord;
using zelto::word::OpcoesWord;

namespace {

constexpr int kSessoes = 100;

double cpuSegundos() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// CPU as a share of one core over `segundos` of wall time.
double medirCpu(int segundos) {
  const double c0 = cpuSegundos();
  const auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(segundos));
  const double parede = duration<double>(steady_clock::now() - t0).count();
  return (cpuSegundos() - c0) / parede;
}

nlohmann::json dadosAbrir(int i) {
  return {{"sessionId", fmt::format("bench-{}", i)},
          {"nome", "documento.docx"},
          {"conteudoBase64", zelto::codificarBase64(fmt::format("conteudo {}", i))},
          {"fileId", i}};
}

}  // namespace

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? std::atoi(argv[1]) : 60;
  const int salvamentos = argc > 2 ? std::atoi(argv[2]) : 20;
  zelto::capturarLogParaTeste([](std::string_view) {});
  const fs::path raiz = fs::temp_directory_path() / fmt::format("bench_word_{}", ::getpid());
  fs::remove_all(raiz);

  // The ceiling: the same examinations on a bare loop, one thread per document.
  {
    fs::create_directories(raiz / "teto");
    std::vector<std::jthread> fios;
    for (int i = 0; i < kSessoes; ++i) {
      const fs::path p = raiz / "teto" / fmt::format("d{}", i);
      std::ofstream(p) << "x";
      fios.emplace_back([p](std::stop_token parada) {
        std::mutex mu;
        std::condition_variable_any cv;
        auto proximo = steady_clock::now();
        for (;;) {
          proximo += milliseconds(700);
          std::unique_lock lk(mu);
          if (cv.wait_until(lk, parada, proximo, [] { return false; })) return;
          if (parada.stop_requested()) return;
          struct stat st {};
          ::stat(p.c_str(), &st);
        }
      });
    }
    std::this_thread::sleep_for(seconds(1));
    const double teto = medirCpu(segundos);
    fios.clear();
    std::printf("teto: %d threads, one stat each per 700 ms, %d s: %.4f%% of a core\n", kSessoes,
                segundos, teto * 100);

    std::atomic<int> enviados{0};
    std::mutex mu;
    std::condition_variable cv;
    steady_clock::time_point saiu;
    const zelto::Lancador lancador{zelto::Variaveis()};
    std::unique_ptr<EstadoWord> word;
    word = std::make_unique<EstadoWord>(
        [&](std::string texto) -> zelto::Resultado<> {
          const nlohmann::json m = nlohmann::json::parse(texto);
          {
            std::lock_guard lk(mu);
            saiu = steady_clock::now();
            ++enviados;
          }
          cv.notify_all();
          word->resultado({{"opId", m["opId"]}, {"status", 200}});
          return {};
        },
        OpcoesWord{.dirConfig = raiz / "config", .abridor = "zelto-abridor-inexistente"}, lancador);
    for (int i = 0; i < kSessoes; ++i) {
      const nlohmann::json d = dadosAbrir(i);
      if (word->tratar("abrir", &d).status != 200) {
        std::fprintf(stderr, "abrir %d falhou\n", i);
        return 1;
      }
    }
    std::this_thread::sleep_for(seconds(1));
    const double ocioso = medirCpu(segundos);
    std::printf("agent: %d open sessions idle, %d s: %.4f%% of a core (aim < 0.2%%)\n", kSessoes,
                segundos, ocioso * 100);
    std::printf("ratio agent / ceiling: %.2f; agent / aim: %.3f\n", ocioso / teto, ocioso / 0.002);

    // Saves at random moments of the watch period; the upload leaves from the watcher.
    std::mt19937 rng(7);
    std::vector<double> atrasos;
    const fs::path doc = raiz / "config" / "word" / "bench-0" / "documento.docx";
    for (int i = 0; i < salvamentos; ++i) {
      std::this_thread::sleep_for(milliseconds(rng() % 700));
      const int antes = enviados.load();
      std::ofstream(doc, std::ios::trunc)
          << fmt::format("salvamento {} {}", i, std::string(i, '.'));
      const auto assentou = steady_clock::now();
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, seconds(5), [&] { return enviados.load() > antes; })) {
        std::fprintf(stderr, "salvamento %d nao subiu\n", i);
        return 1;
      }
      atrasos.push_back(duration<double, std::milli>(saiu - assentou).count());
    }
    word->parar();  // its watcher may still be inside the sender, which uses `word`
    word.reset();
    std::sort(atrasos.begin(), atrasos.end());
    const double mediana = atrasos[atrasos.size() / 2];
    const double pior = atrasos.back();
    std::printf(
        "save settled -> upload leaves, %d saves: median %.1f ms, max %.1f ms; aim 950 ms "
        "(one 700 ms tick + 250 ms settle): max / aim %.2f\n",
        salvamentos, mediana, pior, pior / 950.0);
  }
  fs::remove_all(raiz);
  return 0;
}
