// The launcher against the real runtime that scripts/setup assembles in build/runtime: Debian's
// Chromium behind playwright-core's browser server, driven by a Playwright client.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/processo.h"
#include "browser/chromium.h"
#include "fakes/esperar.h"
#include "fakes/runtime_montado.h"
#include "fakes/temporario.h"

namespace zelto::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields "", which processos relies on when a process vanishes
// between the directory listing and the read.
std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct InfoProcesso {
  pid_t pai = 0;
  char estado = '?';
};

// Takes a snapshot of /proc, keyed by pid. Processes may come and go during the walk, so an entry
// whose stat is empty or too short is skipped rather than treated as an error.
std::map<pid_t, InfoProcesso> processos() {
  std::map<pid_t, InfoProcesso> m;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string nome = e.path().filename().string();
    if (nome.empty() || nome.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ler(e.path() / "stat");
    // The command name sits in parentheses and may itself contain spaces or parentheses, so the
    // last one is the delimiter. For "42 (a) b) S 7" it is at index 8, and reading from index 10
    // gives state S and parent 7.
    const auto fecha = stat.rfind(')');
    if (fecha == std::string::npos || stat.size() < fecha + 4) continue;
    std::istringstream resto(stat.substr(fecha + 2));
    InfoProcesso info;
    resto >> info.estado >> info.pai;
    m[static_cast<pid_t>(std::stol(nome))] = info;
  }
  return m;
}

// pid and every process below it.
std::set<pid_t> arvore(pid_t raiz) {
  // Repeats passes over one snapshot until nothing is added, because a child can have a lower pid
  // than its parent. With root 500, 300 under 500 and 200 under 300, the first pass meets 200 too
  // early and adds only 300, the second adds 200, and the third adds nothing and stops.
  const auto todos = processos();
  std::set<pid_t> dentro{raiz};
  for (bool cresceu = true; cresceu;) {
    cresceu = false;
    for (const auto& [pid, info] : todos) {
      if (dentro.contains(info.pai) && dentro.insert(pid).second) cresceu = true;
    }
  }
  return dentro;
}

// Processes of the set still running (a zombie waiting to be reaped has ended).
std::set<pid_t> vivos(const std::set<pid_t>& pids) {
  // A fresh snapshot on each call is what lets esperarAte poll this function. A pid missing from
  // it counts as ended.
  const auto todos = processos();
  std::set<pid_t> v;
  for (pid_t p : pids) {
    auto it = todos.find(p);
    if (it != todos.end() && it->second.estado != 'Z' && it->second.estado != 'X') v.insert(p);
  }
  return v;
}

std::string texto(const std::set<pid_t>& pids) {
  std::string s;
  for (pid_t p : pids) s += std::to_string(p) + " ";
  return s;
}

class ChromiumE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = teste::runtimeMontado();
    if (!teste::runtimeCompleto(rt_)) {
      GTEST_SKIP() << "runtime Playwright nao montado em " << rt_
                   << ": rode scripts/setup (ou runtime/montar build/runtime)";
    }
  }

  teste::DiretorioTemporario dirTemporario_;
  fs::path rt_, tmp_ = dirTemporario_.raiz();
};

TEST_F(ChromiumE2eTest, SobeChromiumRealAtendeUmClienteEParaSemSobras) {
  auto c = subirChromium(rt_, Lancador(Variaveis::doProcesso()));
  ASSERT_TRUE(c) << c.error().mensagem();
  EXPECT_TRUE(c->WS.starts_with("ws://127.0.0.1:")) << c->WS;
  // The shortest prefix, with a one-digit port, has 17 characters, so the endpoint needs at least
  // 34. With a five-digit port the prefix takes 21, leaving a path of at least 13.
  EXPECT_GT(c->WS.size(), std::string("ws://127.0.0.1:1/").size() + 16) << "caminho adivinhavel";
  // The expected version is read from the installed package, so updating the runtime does not
  // require editing this test.
  const auto pacote = nlohmann::json::parse(ler(rt_ / "node_modules/playwright-core/package.json"));
  EXPECT_EQ(c->PlaywrightVersao, pacote.at("version").get<std::string>());

  // Captured while everything runs. Once a parent dies its children are given another parent, and
  // the tree could no longer be rebuilt from /proc.
  const std::set<pid_t> antes = arvore(c->cmd->pid());
  EXPECT_TRUE(antes.contains(static_cast<pid_t>(c->PID)))
      << "o pid anunciado nao esta sob o Node: " << c->PID;

  const fs::path cliente = tmp_ / "cliente.cjs";
  // Uses a data: page, so no web server is involved, and closes the browser itself, so the client
  // ends on its own and executar can collect its status and output.
  std::ofstream(cliente) << R"(
const { chromium } = require(process.argv[2]);
(async () => {
  const browser = await chromium.connect(process.argv[3], { timeout: 30000 });
  const page = await browser.newPage();
  await page.goto('data:text/html,<title>zelto-ok</title><p>ola</p>');
  console.log(await page.title());
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
)";
  OpcoesProcesso op;
  op.programa = (rt_ / "node/bin/node").string();
  op.argumentos = {cliente.string(), (rt_ / "node_modules/playwright-core").string(), c->WS};
  op.erroPara = STDERR_FILENO;
  auto r = executar(op);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->saida, "zelto-ok\n");

  // Copied before parar so the folder check below does not depend on the handle of a stopped
  // process.
  const pid_t node = c->cmd->pid();
  c->parar();
  // It closed itself on SIGTERM, so its temporary folder, the browser profile inside, is gone by
  // the time parar returns; nothing waits for the next start's sweep.
  std::vector<fs::path> sobras;
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(dirTemporarioDoRuntime(Variaveis::doProcesso()), ec)) {
    // Matching the pid file as well as the prefix keeps folders of other runtimes on the same
    // machine from counting as leftovers. The comparison is exact, so the file must hold just the
    // digits.
    if (e.path().filename().string().starts_with("zelto-runtime-") &&
        ler(e.path() / "pid") == std::to_string(node)) {
      sobras.push_back(e.path());
    }
  }
  EXPECT_TRUE(sobras.empty()) << sobras.front();
  EXPECT_TRUE(teste::esperarAte([&] { return vivos(antes).empty(); }, 10s))
      << "sobraram: " << texto(vivos(antes));
}

// The helper only pauses after printing its line and has no code that stops the runtime, so the
// Node and browser processes must end without its cooperation once it is killed.
TEST_F(ChromiumE2eTest, AgenteMortoComSigkillNaoDeixaNavegador) {
  OpcoesProcesso op;
  op.programa = ZELTO_AUXILIAR_CHROMIUM;
  op.argumentos = {rt_.string()};
  op.erroPara = STDERR_FILENO;
  auto agente = Processo::iniciar(op);
  ASSERT_TRUE(agente) << agente.error().mensagem();

  // Its first line tells the runtime's Node and the browser; EOF means the launch failed.
  std::string linha;
  char ch = 0;
  while (::read(agente->saida(), &ch, 1) == 1 && ch != '\n') linha.push_back(ch);
  ASSERT_FALSE(linha.empty()) << "o auxiliar nao subiu o runtime";
  // The fields are the Node pid, the browser pid and the endpoint, separated by spaces; a line
  // that does not start with a number leaves node at 0 and fails the check below.
  std::istringstream campos(linha);
  long node = 0, navegador = 0;
  std::string ws;
  campos >> node >> navegador >> ws;
  ASSERT_GT(node, 0);
  EXPECT_TRUE(ws.starts_with("ws://127.0.0.1:")) << ws;

  // Rooted at the helper, so the set holds the helper, Node, the browser and their descendants. It
  // must be taken before the kill, while the parent links still connect them.
  const std::set<pid_t> antes = arvore(agente->pid());
  EXPECT_TRUE(antes.contains(static_cast<pid_t>(node)));
  EXPECT_TRUE(antes.contains(static_cast<pid_t>(navegador)));
  agente->matar();
  agente->esperar();
  // Polled because the descendants end some time after the helper does; waiting on the helper says
  // nothing about them.
  EXPECT_TRUE(teste::esperarAte([&] { return vivos(antes).empty(); }, 10s))
      << "sobraram: " << texto(vivos(antes));
}

}  // namespace
}  // namespace zelto::browser
