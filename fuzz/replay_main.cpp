// Replays a fuzz target's corpus, then feeds it deterministic mutations of the corpus, so that
// builds without libFuzzer still exercise every parser on hostile input.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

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
  std::vector<std::string> entradas;
  for (int i = 1; i < argc; ++i) {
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
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(e.data()), e.size());
  }
  const char* n_env = std::getenv("ZELTO_FUZZ_MUTACOES");
  const long n = n_env ? std::atol(n_env) : 3000;
  std::mt19937_64 rng(20261215);
  for (long i = 0; i < n; ++i) {
    std::string m = mutar(entradas[i % entradas.size()], rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(m.data()), m.size());
  }
  std::printf("%zu entradas, %ld mutacoes: ok\n", entradas.size(), n);
  return 0;
}
