// Replays a fuzz target's corpus, then feeds it deterministic mutations of the corpus, so that
// builds without libFuzzer still exercise every parser on hostile input. Every target is linked
// into this one binary; the first argument names the one to run: alvos_fuzz <alvo> <corpus>...

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

using AlvoFuzz = int (*)(const uint8_t*, size_t);
const std::map<std::string, AlvoFuzz>& alvosFuzz();

namespace {

std::string mutar(std::string s, std::mt19937_64& rng) {
  const int passos = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < passos; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert a byte
        s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : rng() % (s.size() + 1)),
                 static_cast<char>(rng()));
        break;
      case 2:  // delete a range
        if (!s.empty()) {
          size_t a = rng() % s.size();
          s.erase(a, rng() % (s.size() - a + 1));
        }
        break;
      case 3:  // truncate
        if (!s.empty()) s.resize(rng() % s.size());
        break;
      case 4: {  // duplicate a range
        if (!s.empty() && s.size() < 100000) {
          size_t a = rng() % s.size();
          s.insert(a, s.substr(a, rng() % 64));
        }
        break;
      }
      default: {  // interesting characters
        static const char* kInteressantes[] = {"\"", "{", "}", "[", "]",    "\\",   "\0", ":", ",",
                                               "=",  "-", "e", "9", "\xff", "\xc3", "/",  ".."};
        std::string x = kInteressantes[rng() % std::size(kInteressantes)];
        if (x.empty()) x.push_back('\0');
        s.insert(s.empty() ? 0 : rng() % (s.size() + 1), x);
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const auto& alvos = alvosFuzz();
  const auto alvo = argc > 1 ? alvos.find(argv[1]) : alvos.end();
  if (alvo == alvos.end()) {
    std::fprintf(stderr, "uso: %s <alvo> [corpus...]; alvos:", argc > 0 ? argv[0] : "alvos_fuzz");
    for (const auto& [nome, _] : alvos) std::fprintf(stderr, " %s", nome.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const AlvoFuzz testar = alvo->second;
  std::vector<std::string> entradas;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> arquivos;
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::directory_iterator(p)) arquivos.push_back(e.path());
    } else if (std::filesystem::exists(p)) {
      arquivos.push_back(p);
    }
    std::sort(arquivos.begin(), arquivos.end());
    for (auto& a : arquivos) {
      std::ifstream f(a, std::ios::binary);
      entradas.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  if (entradas.empty()) entradas.emplace_back();
  for (auto& e : entradas) {
    testar(reinterpret_cast<const uint8_t*>(e.data()), e.size());
  }
  const char* n_env = std::getenv("ZELTO_FUZZ_MUTACOES");
  const long n = n_env ? std::atol(n_env) : 3000;
  // A seed of many kilobytes (deep nesting, a long line) is there for its size, which a few
  // mutations keep; mutating it thousands of times only multiplies the time of one case.
  constexpr size_t kSementeGrande = 16 * 1024;
  constexpr long kMutacoesSementeGrande = 30;
  std::vector<long> feitas(entradas.size(), 0);
  std::mt19937_64 rng(20261215);
  long total = 0;
  for (long i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i) % entradas.size();
    if (entradas[k].size() > kSementeGrande && feitas[k] >= kMutacoesSementeGrande) continue;
    ++feitas[k];
    ++total;
    std::string m = mutar(entradas[k], rng);
    testar(reinterpret_cast<const uint8_t*>(m.data()), m.size());
  }
  std::printf("%zu entradas, %ld mutacoes: ok\n", entradas.size(), total);
  return 0;
}
