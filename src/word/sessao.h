#pragma once
// Inside the document-editing folder: one open session, one upload waiting for its answer, the
// facts of one look at a file, and the opener. Not for other folders.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/erro.h"
#include "word/word.h"

namespace zelto::word {

// What one look at a path (links followed) says about the file there.
struct Fatos {
  dev_t dispositivo = 0;
  ino_t inode = 0;
  std::int64_t tamanho = 0;
  timespec modificado{};

  bool mesmoArquivo(const Fatos& o) const {
    return dispositivo == o.dispositivo && inode == o.inode;
  }
  bool mesmoConteudo(const Fatos& o) const {
    return tamanho == o.tamanho && modificado.tv_sec == o.modificado.tv_sec &&
           modificado.tv_nsec == o.modificado.tv_nsec;
  }
};

// NaoEncontrado when nothing is there.
[[nodiscard]] Resultado<Fatos> examinarArquivo(const std::filesystem::path& caminho);

struct EstadoWord::Sessao {
  std::string ID;
  std::string FileID;
  std::string Nome;
  std::filesystem::path dir;
  std::filesystem::path Caminho;
  // Guards ShaAtual and the pending pair. A session that replaces another under the same id takes
  // over its lock, since both write the same directory until the older one's upload ends.
  std::shared_ptr<std::mutex> mu;
  std::string ShaAtual;  // protegido por *mu
  Fatos info;            // the watcher thread's own
  // Closed once (request_stop is idempotent) when the session is ended or replaced.
  std::stop_source parar;

  std::filesystem::path arquivoPendente() const { return dir / "pendente.json"; }
  std::filesystem::path arquivoBytes() const { return dir / "pendente.bin"; }
};

// One upload waiting for its answer: a slot for one message, filled by resultado().
struct EstadoWord::Espera {
  std::mutex mu;
  std::optional<nlohmann::json> mensagem;  // protegido por mu
};

// Starts `programa` with `caminho` as its only argument, no shell, through `lancador`, which
// reaps it, and returns its pid once it runs. NaoEncontrado when the program is not installed.
[[nodiscard]] Resultado<pid_t> abrirNoAplicativo(const Lancador& lancador,
                                                 const std::string& programa,
                                                 const std::filesystem::path& caminho);

}  // namespace zelto::word
