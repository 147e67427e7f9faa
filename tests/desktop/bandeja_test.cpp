/*
 * Starts the tray on a private session bus and checks it from outside, as a desktop would see it:
 * busctl calls its methods and reads its properties, a listener records its signals and a fake
 * watcher takes its registration. The fixture supplies the tray's callbacks, which count actions
 * and return health, pause and gateway values that a test can change while the tray runs. Time
 * comes from a fake clock, so a test waits until the tray's tasks are asleep on it before moving
 * it on. The last test needs no bus and reads the icon's pixels directly.
 */
#include "desktop/bandeja.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "desktop/bus_privado.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/relogio_falso.h"
#include "fakes/temporario.h"

namespace zelto::desktop {
namespace {

using nlohmann::json;
using teste::busctl;

// Registered during static initialization, before the tests run, so that the bus address is filled
// in by the time subir() asks for it. GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const kBus = ::testing::AddGlobalTestEnvironment(new teste::BusPrivado);

using teste::LogCapturado;

// The tray is a local of each test, so it is destroyed before these members, which its callbacks
// reach through this.
class BandejaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Labels show clock times such as 13:00, so the zone is fixed to keep them the same on each
    // machine. tzset makes the C library read the new value.
    ambiente_.definir("TZ", "UTC");
    ::tzset();
  }

  // Starts the tray with counting actions; the figures come from saude_ and pausa_.
  std::unique_ptr<Bandeja> subir(bool online = true) {
    // Set before the tray starts, so its first look at the gateway already sees the state the test
    // asked for.
    online_ = online;
    AcoesBandeja a;
    // Runs in step with membros below: position i in both arrays must be the same action, or a
    // click would be counted under the wrong name.
    const char* nomes[] = {"abrirJanela", "abrirPainel",  "pausar1h",
                           "verLog",      "checarUpdate", "sair"};
    std::function<void()>* membros[] = {&a.abrirJanela, &a.abrirPainel,  &a.pausar1h,
                                        &a.verLog,      &a.checarUpdate, &a.sair};
    for (int i = 0; i < 6; ++i) {
      *membros[i] = [this, n = std::string(nomes[i])] {
        // The tray may run an action on a thread other than the test's, so the counts are changed
        // and read under the lock.
        std::lock_guard lk(mu_);
        ++chamadas_[n];
      };
    }
    a.officeKey = "OF1";
    a.deviceID = "dev-123";
    a.gatewayOnline = [this] { return online_.load(); };
    OpcoesBandeja o;
    o.enderecoBus = teste::BusPrivado::endereco();
    o.relogio = &relogio_;
    // Returns a copy taken under the lock, so a test can change several figures and the tray sees
    // them all or none.
    o.coletarSaude = [this] {
      std::lock_guard lk(mu_);
      return saude_;
    };
    o.estaPausado = [this] {
      std::lock_guard lk(mu_);
      return pausa_;
    };
    auto b = iniciarBandeja(std::move(a), std::move(o));
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here and null goes back, which is why callers go on to ASSERT_TRUE(b).
    EXPECT_TRUE(b) << (b ? "" : b.error().mensagem());
    return b ? std::move(*b) : nullptr;
  }

  // Gives a copy, so two calls make a before and an after picture that can be compared.
  std::map<std::string, int> chamadas() {
    std::lock_guard lk(mu_);
    return chamadas_;
  }

  // The tray runs inside the test process, so getpid() here gives the same number as in the name
  // it takes on the bus.
  std::string nome() { return fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()); }

  // busctl wants the verb, then the service, then the rest, so the name is put in second place:
  // get-property, /MenuBar becomes get-property, the name, /MenuBar. The list must not be empty,
  // since its front is read.
  std::optional<json> item(std::vector<std::string> resto) {
    std::vector<std::string> a{resto.front(), nome()};
    a.insert(a.end(), resto.begin() + 1, resto.end());
    return busctl(a);
  }
  // A failed call gives a null JSON value. Indexing it with "data" yields null again, so the
  // caller's comparison fails instead of the test crashing.
  json propItem(const std::string& p) {
    auto j = item({"get-property", "/StatusNotifierItem", "org.kde.StatusNotifierItem", p});
    return j ? *j : json();
  }
  json propMenu(const std::string& p) {
    auto j = item({"get-property", "/MenuBar", "com.canonical.dbusmenu", p});
    return j ? *j : json();
  }
  // A method reply carries its results as an array under "data", hence the index 0; a property
  // read puts the value there directly.
  std::optional<std::string> introspeccao(const std::string& caminho) {
    auto j = busctl({"call", nome(), caminho, "org.freedesktop.DBus.Introspectable", "Introspect"});
    if (!j) return std::nullopt;
    return (*j)["data"][0].get<std::string>();
  }
  // The arguments are the method, its D-Bus signature and then the values. An array value is
  // written as its length followed by its elements.
  std::optional<json> menu(std::vector<std::string> args) {
    std::vector<std::string> a{"call", "/MenuBar", "com.canonical.dbusmenu"};
    a.insert(a.end(), args.begin(), args.end());
    return item(a);
  }

  teste::Ambiente ambiente_;
  teste::RelogioFalso relogio_;
  // Guards chamadas_, saude_ and pausa_. It must not be held across a busctl call that makes the
  // tray read them, or the callback and the test would wait for each other.
  std::mutex mu_;
  std::map<std::string, int> chamadas_;
  // The other figures keep their defaults, which the labels show as no job in this session.
  Saude saude_{.Versao = "0.8.0"};
  // Whether the agent is paused, and until when.
  std::pair<bool, InstanteCivil> pausa_{false, {}};
  std::atomic<bool> online_{true};
};

TEST_F(BandejaTest, ServeTodasAsPropriedadesDoItemEDoMenu) {
  auto b = subir();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->nomeNoBus(), nome());
  const std::map<std::string, json> esperadas{
      {"Category", "ApplicationStatus"},
      {"Id", "zelto-agente"},
      {"Title", "ZELTO Vidudo — escritorio OF1"},
      {"Status", "Active"},
      {"IconName", "zelto-agente"},
      {"ItemIsMenu", true},
      {"Menu", "/MenuBar"},
  };
  for (const auto& [p, v] : esperadas) EXPECT_EQ(propItem(p)["data"], v) << p;

  // The same bytes are expected in the item's pixmap and in the tooltip's, so both are compared
  // with this one array.
  const json icone = json(iconeZELTO());
  json pix = propItem("IconPixmap");
  EXPECT_EQ(pix["type"], "a(iiay)");
  ASSERT_EQ(pix["data"].size(), 1u);
  EXPECT_EQ(pix["data"][0][0], 22);
  EXPECT_EQ(pix["data"][0][1], 22);
  EXPECT_EQ(pix["data"][0][2], icone);

  // The four parts are icon name, pixmaps, title and text, so [1][0][2] is the byte array of the
  // first pixmap.
  json dica = propItem("ToolTip");
  EXPECT_EQ(dica["type"], "(sa(iiay)ss)");
  EXPECT_EQ(dica["data"][0], "zelto-agente");
  EXPECT_EQ(dica["data"][1][0][2], icone);
  EXPECT_EQ(dica["data"][2], "ZELTO Vidudo — escritorio OF1");
  EXPECT_EQ(dica["data"][3], "dispositivo dev-123");

  EXPECT_EQ(propMenu("Version")["data"], 3);
  EXPECT_EQ(propMenu("TextDirection")["data"], "ltr");
  EXPECT_EQ(propMenu("Status")["data"], "normal");
  EXPECT_EQ(propMenu("IconThemePath")["data"], json::array());

  // Read-only for everyone else.
  EXPECT_FALSE(item({"set-property", "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Status",
                     "s", "Passive"}));
}

TEST_F(BandejaTest, IntrospeccaoEODocumentoFixoDeCadaCaminho) {
  auto b = subir();
  ASSERT_TRUE(b);
  for (const char* caminho : {"/StatusNotifierItem", "/MenuBar"}) {
    auto doc = introspeccao(caminho);
    ASSERT_TRUE(doc) << caminho;
    EXPECT_NE(doc->find("org.freedesktop.DBus.Introspectable"), std::string::npos);
    // Only the path's own interface and the introspection one: no properties or peer interface.
    EXPECT_EQ(doc->find("org.freedesktop.DBus.Properties"), std::string::npos) << caminho;
    EXPECT_EQ(doc->find("org.freedesktop.DBus.Peer"), std::string::npos) << caminho;
  }
  // Read without a check, as the loop above has already required an answer from both paths.
  auto item = introspeccao("/StatusNotifierItem");
  for (const char* t : {"name=\"Activate\"", "name=\"Scroll\"", "name=\"orientation\"",
                        "name=\"NewStatus\"", "name=\"ToolTip\" type=\"(sa(iiay)ss)\""}) {
    EXPECT_NE(item->find(t), std::string::npos) << t;
  }
  auto menuDoc = introspeccao("/MenuBar");
  for (const char* t : {"name=\"GetLayout\"", "type=\"(ia{sv}av)\"", "name=\"AboutToShowGroup\"",
                        "name=\"ItemsPropertiesUpdated\"", "name=\"LayoutUpdated\"",
                        "name=\"IconThemePath\" type=\"as\" access=\"read\""}) {
    EXPECT_NE(menuDoc->find(t), std::string::npos) << t;
  }
}

TEST_F(BandejaTest, GetLayoutDaRaizTrazDezesseteItensEmOrdem) {
  auto b = subir();
  ASSERT_TRUE(b);
  // Parent 0 is the root, depth -1 asks for the whole tree and the last 0 is the length of an
  // empty list of property names.
  auto r = menu({"GetLayout", "iias", "0", "-1", "0"});
  ASSERT_TRUE(r);
  const json& d = (*r)["data"];
  EXPECT_EQ(d[0], 2);  // 1 at creation, plus the first recomputation
  EXPECT_EQ(d[1][0], 0);
  EXPECT_EQ(d[1][1]["children-display"]["data"], "submenu");
  const json& filhos = d[1][2];
  ASSERT_EQ(filhos.size(), 17u);
  // Ids follow position, starting at 1, so the entry at index 11 is id 12.
  for (int i = 0; i < 17; ++i) {
    const json& f = filhos[i]["data"];
    EXPECT_EQ(f[0], i + 1);
    EXPECT_EQ(f[2], json::array());
    const int id = i + 1;
    if (id == 3 || id == 7 || id == 11) {
      // The whole property map is compared, so a separator that also carried a label or an enabled
      // flag would fail.
      EXPECT_EQ(f[1], json({{"type", {{"type", "s"}, {"data", "separator"}}}})) << id;
    } else {
      // Ids below 12 are lines of information and cannot be clicked; 12 to 17 are the actions.
      EXPECT_EQ(f[1]["enabled"]["data"], id >= 12) << id;
      EXPECT_EQ(f[1]["visible"]["data"], true) << id;
    }
  }
  EXPECT_EQ(filhos[0]["data"][1]["label"]["data"], "ZELTO — escritorio OF1");
  EXPECT_EQ(filhos[11]["data"][1]["label"]["data"], "Abrir a tela desta maquina");
  EXPECT_EQ(filhos[16]["data"][1]["label"]["data"], "Sair");

  auto doze = menu({"GetLayout", "iias", "12", "0", "0"});
  ASSERT_TRUE(doze);
  EXPECT_EQ((*doze)["data"][1][0], 12);
  EXPECT_EQ((*doze)["data"][1][1]["label"]["data"], "Abrir a tela desta maquina");
  EXPECT_EQ((*doze)["data"][1][2], json::array());
  // An unknown id is not an error: the reply repeats the id with no properties.
  auto nenhum = menu({"GetLayout", "iias", "99", "0", "0"});
  ASSERT_TRUE(nenhum);
  EXPECT_EQ((*nenhum)["data"][1][0], 99);
  EXPECT_EQ((*nenhum)["data"][1][1], json::object());
}

TEST_F(BandejaTest, GetGroupPropertiesEGetProperty) {
  auto b = subir();
  ASSERT_TRUE(b);
  // An empty list of ids asks for all the items; the root is not among the 17.
  auto todos = menu({"GetGroupProperties", "aias", "0", "0"});
  ASSERT_TRUE(todos);
  ASSERT_EQ((*todos)["data"][0].size(), 17u);
  // Three ids, 5, 3 and 0, then an empty list of property names. The reply keeps the order of the
  // request, not that of the menu.
  auto alguns = menu({"GetGroupProperties", "aias", "3", "5", "3", "0", "0"});
  ASSERT_TRUE(alguns);
  ASSERT_EQ((*alguns)["data"][0].size(), 3u);
  EXPECT_EQ((*alguns)["data"][0][0][0], 5);
  EXPECT_EQ((*alguns)["data"][0][1][1]["type"]["data"], "separator");
  EXPECT_EQ((*alguns)["data"][0][2][1], json::object());  // id 0: the root has none

  auto cinco = menu({"GetProperty", "is", "5", "label"});
  ASSERT_TRUE(cinco);
  EXPECT_EQ((*cinco)["data"][0]["data"], "   nenhum job nesta sessao");
  // Item 3 is a separator with no label. A property that is missing is answered with an empty
  // string, not with an error.
  auto tres = menu({"GetProperty", "is", "3", "label"});
  ASSERT_TRUE(tres);
  EXPECT_EQ((*tres)["data"][0]["type"], "s");
  EXPECT_EQ((*tres)["data"][0]["data"], "");
  auto enabled = menu({"GetProperty", "is", "13", "enabled"});
  ASSERT_TRUE(enabled);
  EXPECT_EQ((*enabled)["data"][0]["data"], true);
}

// Each row compares the counts before and after one event, so it shows both that the right action
// ran once and that no other ran with it.
TEST_F(BandejaTest, EventClickedRodaSoAAcaoDoItem) {
  auto b = subir();
  ASSERT_TRUE(b);
  struct Caso {
    const char* id;
    const char* evento;
    const char* acao;  // nullptr: nothing runs
  };
  const Caso casos[] = {
      {"12", "clicked", "abrirJanela"},  {"13", "clicked", "abrirPainel"},
      {"14", "clicked", "pausar1h"},     {"15", "clicked", "verLog"},
      {"16", "clicked", "checarUpdate"}, {"17", "clicked", "sair"},
      {"12", "hovered", nullptr},        {"4", "clicked", nullptr},
      {"99", "clicked", nullptr},        {"0", "opened", nullptr},
  };
  for (const auto& c : casos) {
    auto antes = chamadas();
    // The values are the id, the event name, a variant holding an empty string and a timestamp of
    // 0.
    auto r = menu({"Event", "isvu", c.id, c.evento, "s", "", "0"});
    ASSERT_TRUE(r) << c.id << " " << c.evento;
    // Read as soon as the reply is in, with no waiting, so the action has to have run before the
    // tray answers.
    auto depois = chamadas();
    if (c.acao != nullptr) {
      EXPECT_EQ(depois[c.acao], antes[c.acao] + 1) << c.id;
      // Puts the one expected change back, so the comparison below fails on a change to any other
      // count. Indexing antes also creates the key when it is absent, which keeps both maps with
      // the same keys.
      depois[c.acao] = antes[c.acao];
    }
    EXPECT_EQ(depois, antes) << c.id << " " << c.evento;
  }

  // A group runs each clicked event in order and never reports an id error.
  auto g = menu({"EventGroup", "a(isvu)", "3", "14", "clicked", "i", "0", "0", "4", "clicked", "s",
                 "", "0", "15", "clicked", "b", "true", "7"});
  ASSERT_TRUE(g);
  // The list of id errors stays empty although item 4 has no action.
  EXPECT_EQ((*g)["data"][0], json::array());
  // One from the table above and one from the group.
  EXPECT_EQ(chamadas()["pausar1h"], 2);
  EXPECT_EQ(chamadas()["verLog"], 2);

  // The icon's activation opens the window; the other item methods do nothing.
  ASSERT_TRUE(item(
      {"call", "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", "1", "2"}));
  ASSERT_TRUE(item({"call", "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                    "SecondaryActivate", "ii", "1", "2"}));
  ASSERT_TRUE(item({"call", "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                    "ii", "1", "2"}));
  ASSERT_TRUE(item({"call", "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll", "is",
                    "3", "vertical"}));
  // One from the click on item 12 and one from Activate; the three calls after Activate added
  // nothing.
  EXPECT_EQ(chamadas()["abrirJanela"], 2);
  // Six names, one for each action, so every action has run by now.
  EXPECT_EQ(chamadas().size(), 6u);
}

TEST_F(BandejaTest, AboutToShowRecalculaSobeARevisaoEAvisaOLayout) {
  auto b = subir(false);
  ASSERT_TRUE(b);
  teste::OuvinteSinais ouvinte({"/MenuBar"});
  // Make sure the listener's match is in place before anything is sent.
  ASSERT_TRUE(busctl(
      {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}));
  {
    // The lock ends with this block, before the calls below make the tray read these figures
    // again.
    std::lock_guard lk(mu_);
    saude_.UltimoJobRunID = "r-42";
    saude_.UltimoJobEm = "2026-12-15T13:04:05Z";
    saude_.ContextosAtivos = 2;
    saude_.Jobs24h = 7;
    saude_.CPUPercent = 12.345;
    saude_.RSSBytes = 123456789;
    saude_.DiscoLivreBytes = 5ull << 30;
    saude_.ChromiumUp = true;
    saude_.ChromiumPID = 4321;
    saude_.PlaywrightVersao = "1.47.0";
    // The sum falls at 13:00 UTC, the time expected in the label for item 2.
    pausa_ = {true, std::chrono::system_clock::from_time_t(1765800000 + 3600)};
  }
  // Labels change only when the desktop is about to show the menu.
  auto antes = menu({"GetProperty", "is", "5", "label"});
  EXPECT_EQ((*antes)["data"][0]["data"], "   nenhum job nesta sessao");

  // The revision stood at 2 after the start. This call makes it 3 and the group call makes it 4,
  // one step per call and not per id.
  auto r = menu({"AboutToShow", "i", "0"});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["data"][0], true);
  auto g = menu({"AboutToShowGroup", "ai", "2", "1", "5"});
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["data"][0], json({1, 5}));
  EXPECT_EQ((*g)["data"][1], json::array());

  auto layout = menu({"GetLayout", "iias", "0", "-1", "0"});
  ASSERT_TRUE(layout);
  EXPECT_EQ((*layout)["data"][0], 4);
  std::map<int, std::string> rotulos;
  for (const auto& f : (*layout)["data"][1][2]) {
    // Separators have no label and are left out of the map.
    if (f["data"][1].contains("label")) rotulos[f["data"][0]] = f["data"][1]["label"]["data"];
  }
  EXPECT_EQ(rotulos[2], "Estado: offline · PAUSADO ate 13:00 · versao 0.8.0");
  EXPECT_EQ(rotulos[5], "   ultimo job: run r-42 as 13:04:05");
  EXPECT_EQ(rotulos[6], "   contextos ativos: 2 · jobs 24h: 7");
  // 123456789 bytes divided by 1048576 is 117.74, shown as 117.7 MB, and 12.345 is shown with one
  // decimal.
  EXPECT_EQ(rotulos[9], "   CPU 12.3% · RSS 117.7 MB");
  EXPECT_EQ(rotulos[10], "   disco livre 5.0 GB · Chromium: no ar (pid 4321, playwright 1.47.0)");

  // Signals reach the listener on its own thread, possibly after the method replies, so their
  // number is waited for.
  ASSERT_TRUE(teste::esperarAte([&] { return ouvinte.sinais().size() >= 2; }));
  auto s = ouvinte.sinais();
  EXPECT_EQ(s[0].membro, "LayoutUpdated");
  EXPECT_EQ(s[0].arg, "3");
  EXPECT_EQ(s[1].membro, "LayoutUpdated");
  EXPECT_EQ(s[1].arg, "4");
}

TEST_F(BandejaTest, UltimoJobComHorarioIlegivelMostraOTextoCru) {
  {
    // Filled in before the tray starts, so the first computation of the labels already uses it and
    // no AboutToShow is needed.
    std::lock_guard lk(mu_);
    saude_.UltimoJobRunID = "r-1";
    saude_.UltimoJobEm = "ontem";
  }
  auto b = subir(true);
  ASSERT_TRUE(b);
  auto r = menu({"GetProperty", "is", "5", "label"});
  EXPECT_EQ((*r)["data"][0]["data"], "   ultimo job: run r-1 as ontem");
  auto dois = menu({"GetProperty", "is", "10", "label"});
  EXPECT_EQ((*dois)["data"][0]["data"], "   disco livre 0 B · Chromium: fora do ar");
}

TEST_F(BandejaTest, StatusFicaPassiveDezSegundosDepoisQuandoOGatewayCai) {
  auto b = subir(false);
  ASSERT_TRUE(b);
  // Listens on the item's path alone, so signals from the menu cannot upset the counts and
  // positions below.
  teste::OuvinteSinais ouvinte({"/StatusNotifierItem"});
  ASSERT_TRUE(busctl(
      {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}));
  // Registration task and status task are both asleep on the clock.
  ASSERT_TRUE(relogio_.esperarDormentes(2));
  // Stops one second short of the ten, to show that the status does not change early.
  relogio_.avancar(std::chrono::seconds(9));
  EXPECT_EQ(propItem("Status")["data"], "Active");
  relogio_.avancar(std::chrono::seconds(1));
  // One change of status sends two signals, the standard PropertiesChanged and then the item's own
  // NewStatus.
  ASSERT_TRUE(teste::esperarAte([&] { return ouvinte.sinais().size() >= 2; }));
  EXPECT_EQ(propItem("Status")["data"], "Passive");
  auto s = ouvinte.sinais();
  EXPECT_EQ(s[0].membro, "PropertiesChanged");
  EXPECT_EQ(s[0].arg, "org.kde.StatusNotifierItem");
  EXPECT_EQ(s[1].membro, "NewStatus");
  EXPECT_EQ(s[1].arg, "Passive");

  // Unchanged: nothing more; back online: Active again.
  ASSERT_TRUE(relogio_.esperarDormentes(2));
  relogio_.avancar(std::chrono::seconds(10));
  // Both tasks are asleep again, so the check made while still offline is over before online_
  // changes.
  ASSERT_TRUE(relogio_.esperarDormentes(2));
  online_ = true;
  relogio_.avancar(std::chrono::seconds(10));
  ASSERT_TRUE(teste::esperarAte([&] { return ouvinte.sinais().size() >= 4; }));
  // Position 3 is the second signal of the second change. Had the unchanged check sent a pair of
  // its own, that position would hold Passive.
  EXPECT_EQ(ouvinte.sinais()[3].arg, "Active");
  EXPECT_EQ(propItem("Status")["data"], "Active");
}

TEST_F(BandejaTest, ComGatewayOnlineNadaEEnviado) {
  auto b = subir(true);
  ASSERT_TRUE(b);
  teste::OuvinteSinais ouvinte({"/StatusNotifierItem"});
  ASSERT_TRUE(busctl(
      {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}));
  // Three status periods pass with the gateway online, each one started only after both tasks went
  // back to sleep.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(relogio_.esperarDormentes(2));
    relogio_.avancar(std::chrono::seconds(10));
  }
  ASSERT_TRUE(relogio_.esperarDormentes(2));
  // A round trip through the bus, so anything sent by then has arrived.
  EXPECT_EQ(propItem("Status")["data"], "Active");
  EXPECT_TRUE(ouvinte.sinais().empty());
}

TEST_F(BandejaTest, RegistraNoWatcherQueExiste) {
  teste::WatcherFalso watcher;
  // Capturing starts before the tray does, so the line it logs on start is caught as well.
  LogCapturado log;
  auto b = subir();
  ASSERT_TRUE(b);
  ASSERT_TRUE(teste::esperarAte([&] { return !watcher.registrados().empty(); }));
  EXPECT_EQ(watcher.registrados(), std::vector<std::string>{nome()});
  // The watcher records the name before its reply goes out, so the tray's log line can come later
  // and needs its own wait.
  ASSERT_TRUE(teste::esperarAte([&] { return log.contar("registrado no") == 1; }));
  EXPECT_EQ(log.contar(fmt::format("bandeja no ar: {} (menu em /MenuBar)", nome())), 1);
  EXPECT_EQ(log.contar(fmt::format("bandeja: item {} registrado no org.kde.StatusNotifierWatcher",
                                   nome())),
            1);
  EXPECT_EQ(log.contar("-janela"), 0);
}

TEST_F(BandejaTest, SemWatcherAPrimeiraFalhaDizSoQueAindaNaoRespondeu) {
  LogCapturado log;
  auto b = subir();
  ASSERT_TRUE(b);
  // The line break closes the number, so attempts 10 and up would not match.
  ASSERT_TRUE(teste::esperarAte([&] { return log.contar("— tentativa 1\n") == 1; }));
  ASSERT_TRUE(relogio_.esperarDormentes(2));
  EXPECT_EQ(log.contar("bandeja: org.kde.StatusNotifierWatcher ainda nao respondeu ("), 1);
  // The panel may simply not be up yet: no word of a desktop without a tray.
  EXPECT_EQ(log.contar("nao mostra icones"), 0);
  // The tray itself keeps serving.
  EXPECT_EQ(propItem("Status")["data"], "Active");
}

TEST_F(BandejaTest, RegistraDeNovoCadaVezQueOWatcherGanhaOutroDono) {
  LogCapturado log;
  // Held by pointer so that the test decides when each watcher leaves the bus.
  auto primeiro = std::make_unique<teste::WatcherFalso>();
  auto b = subir();
  ASSERT_TRUE(b);
  ASSERT_TRUE(teste::esperarAte([&] { return log.contar("registrado no") == 1; }));
  // The expected line carries the watcher's unique bus name, which ties each new registration to
  // one owner and not just to the well-known name.
  const auto deNovo = [&](teste::WatcherFalso& w) {
    return fmt::format("bandeja: item {} registrado de novo no org.kde.StatusNotifierWatcher ({})",
                       nome(), w.unico());
  };

  // The panel restarts at once: the next one was waiting for the name.
  auto segundo = std::make_unique<teste::WatcherFalso>(false, /*naFila=*/true);
  // Dropping the first watcher passes the name straight to the queued one, so the owner changes
  // without a gap.
  primeiro.reset();
  ASSERT_TRUE(teste::esperarAte([&] { return !segundo->registrados().empty(); }));
  EXPECT_EQ(segundo->registrados(), std::vector<std::string>{nome()});
  ASSERT_TRUE(teste::esperarAte([&] { return log.contar(deNovo(*segundo)) == 1; }));

  // The panel goes away for a while: nothing is retried meanwhile, and the next one gets the item.
  segundo.reset();
  // The query fails once the name has no owner. Waiting for that makes sure the time passed below
  // falls inside the gap.
  ASSERT_TRUE(teste::esperarAte([&] {
    return !busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetNameOwner", "s", "org.kde.StatusNotifierWatcher"});
  }));
  for (int i = 0; i < 3; ++i) {
    // One sleeper is enough here: after the first success the registration waits for a new owner,
    // not for the clock.
    ASSERT_TRUE(relogio_.esperarDormentes(1));
    relogio_.avancar(std::chrono::seconds(10));
  }
  teste::WatcherFalso terceiro;
  ASSERT_TRUE(teste::esperarAte([&] { return log.contar(deNovo(terceiro)) == 1; }));
  EXPECT_EQ(terceiro.registrados(), std::vector<std::string>{nome()});
  EXPECT_EQ(terceiro.chamadas(), 1);
  // One first registration and two repeated ones.
  EXPECT_EQ(log.contar("registrado"), 3);
  EXPECT_EQ(log.contar("ainda nao respondeu"), 0);

  // The agent kept serving throughout.
  EXPECT_EQ(propItem("Status")["data"], "Active");
  ASSERT_TRUE(menu({"Event", "isvu", "14", "clicked", "s", "", "0"}));
  EXPECT_EQ(chamadas()["pausar1h"], 1);
}

// Twelve attempts are refused and the thirteenth is accepted. Attempt 10 comes after nine waits of
// 3 seconds, 27 seconds after the first.
TEST_F(BandejaTest, WatcherQueRecusaETentadoACada3sELogadoNas1e10) {
  teste::WatcherFalso watcher(true);
  LogCapturado log;
  auto b = subir();
  ASSERT_TRUE(b);
  for (int n = 1; n <= 12; ++n) {
    // Attempt n has failed and the task sleeps (the status task sleeps throughout).
    ASSERT_TRUE(teste::esperarAte([&] { return watcher.chamadas() == n; })) << n;
    // The watcher counts a call before it answers, so the count alone does not show that the tray
    // has dealt with the refusal. Once the task sleeps, its log lines are written.
    ASSERT_TRUE(relogio_.esperarDormentes(2)) << n;
    // Half a minute without a tray before the agent says this desktop may have none.
    EXPECT_EQ(log.contar("bandeja: este desktop nao mostra icones"), n >= 10 ? 1 : 0) << n;
    // Changed while the task sleeps, so the next attempt, number 13, is the first to be accepted.
    if (n == 12) watcher.aceitar();
    relogio_.avancar(std::chrono::seconds(3));
  }
  ASSERT_TRUE(teste::esperarAte([&] { return !watcher.registrados().empty(); }));
  ASSERT_TRUE(teste::esperarAte([&] { return log.contar("registrado no") == 1; }));
  EXPECT_EQ(watcher.chamadas(), 13);
  // Twelve refusals leave two lines, for attempts 1 and 10.
  EXPECT_EQ(log.contar("ainda nao respondeu (recusado) — tentativa "), 2);
  EXPECT_EQ(log.contar("— tentativa 1\n"), 1);
  EXPECT_EQ(log.contar("— tentativa 10\n"), 1);
  EXPECT_EQ(log.contar("rode: zelto-vidudo -janela"), 1);
  // Registered once: time going on brings no further call.
  ASSERT_TRUE(relogio_.esperarDormentes(1));
  relogio_.avancar(std::chrono::seconds(30));
  EXPECT_EQ(watcher.chamadas(), 13);
}

TEST_F(BandejaTest, NomeTomadoEBusAusenteSaoErros) {
  teste::ConexaoTeste outro;
  ASSERT_TRUE(outro.ok());
  // Another connection takes the name first, so the tray finds it in use when it starts.
  ASSERT_GE(sd_bus_request_name(outro.bus(), nome().c_str(), 0), 0);
  {
    AcoesBandeja a{[] {}, [] {}, [] {}, [] {}, [] {}, [] {}};
    OpcoesBandeja o{.enderecoBus = teste::BusPrivado::endereco(), .relogio = &relogio_};
    auto b = iniciarBandeja(a, o);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().mensagem(), fmt::format("nome {} ja tomado no bus", nome()));
  }
  AcoesBandeja a{[] {}, [] {}, [] {}, [] {}, [] {}, [] {}};
  OpcoesBandeja o{.enderecoBus = "unix:path=/nao/existe/bus", .relogio = &relogio_};
  auto b = iniciarBandeja(a, o);
  ASSERT_FALSE(b);
  // Only the start of the message is compared; the reason that follows the colon is left open.
  EXPECT_TRUE(b.error().mensagem().starts_with("sem bus de sessao (maquina sem desktop?): "))
      << b.error().mensagem();
}

TEST(IconeTest, PixelsDosCantosDaMolduraEDaBarra) {
  const auto px = iconeZELTO();
  // 22 by 22 pixels of 4 bytes each: 484 times 4 is 1936.
  ASSERT_EQ(px.size(), 1936u);
  using C = std::array<int, 4>;
  // Alpha comes first, then red, green and blue.
  const C transparente{0, 0, 0, 0}, escuro{255, 10, 40, 90}, azul{255, 16, 64, 140},
      branco{255, 255, 255, 255};
  struct Caso {
    int x, y;
    C cor;
  };
  // The points sit on both sides of an edge where they can: in the top row x = 4 is transparent
  // and 5 is dark, then 16 is dark and 17 transparent.
  const Caso casos[] = {
      {0, 0, transparente}, {4, 0, transparente},  {2, 2, transparente}, {5, 0, escuro},
      {0, 5, escuro},       {3, 3, azul},          {10, 10, branco},     {21, 21, transparente},
      {21, 16, escuro},     {17, 0, transparente}, {16, 0, escuro},      {16, 12, branco},
      {17, 12, azul},       {4, 9, azul}};
  for (const auto& c : casos) {
    // Rows run from the top, so the pixel at 16,12 starts at (12 * 22 + 16) * 4 = 1120.
    const std::size_t i = (static_cast<std::size_t>(c.y) * 22 + c.x) * 4;
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((C{px[i], px[i + 1], px[i + 2], px[i + 3]}), c.cor) << c.x << "," << c.y;
  }
  int transparentes = 0;
  // Counts the pixels whose alpha is 0, which catches a change in the outline between the points
  // sampled above.
  for (std::size_t i = 0; i < px.size(); i += 4) transparentes += px[i] == 0;
  EXPECT_EQ(transparentes, 60);
}

}  // namespace
}  // namespace zelto::desktop
