/*
 * Turns the stored state into a status page and hands it to the desktop. abrirJanela calls
 * renderarJanela, which reads the state file, lets derivarJanela reduce it to ready-made texts and
 * flags, has paginaJanela put those into the HTML template, and writes the result to disk. Nothing
 * is kept between calls, so each page is a snapshot that a reload in the browser does not refresh.
 * Wording and fallbacks belong in derivarJanela; the check of the link belongs in paginaJanela.
 */
#include "desktop/janela.h"

#include <cctype>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/log.h"
#include "desktop/abrir.h"
#include "desktop/hora_local.h"

namespace zelto::desktop {

namespace {

constexpr const char* kTraco = "—";

// Only 1 takes the singular: 0 gives "0 trabalhos" and 3 gives "3 trabalhos".
std::string emPalavras(int64_t n) {
  if (n == 1) return "1 trabalho";
  return fmt::format("{} {}", n, "trabalhos");
}

// Values go in only through {{...}}, which escapes & < > " ' for element text and for the
// double-quoted attribute alike.
constexpr const char* kModelo = R"(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>ZELTO nesta máquina</title>
<style>
:root { --fundo:#f4f6f9; --cartao:#ffffff; --texto:#1b1f24; --suave:#5b6470; --borda:#d9dee5;
        --verde:#1a7f37; --vermelho:#c62828; --aviso:#fff4e5; --aviso-borda:#f0b45b; }
@media (prefers-color-scheme: dark) {
  :root { --fundo:#14171c; --cartao:#1e232a; --texto:#e6e8eb; --suave:#9aa4b0; --borda:#343b45;
          --verde:#3fb950; --vermelho:#ff6b6b; --aviso:#3a2d14; --aviso-borda:#a8782c; }
}
* { box-sizing: border-box; }
body { margin:0; background:var(--fundo); color:var(--texto);
       font:16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif; }
main { max-width:620px; margin:0 auto; padding:32px 20px; }
h1 { margin:0 0 4px; font-size:1.6em; }
.sub { margin:0 0 20px; color:var(--suave); }
.selo { display:inline-flex; align-items:center; gap:10px; margin:0 0 16px; padding:8px 14px;
        border-radius:999px; background:var(--cartao); border:1px solid var(--borda); font-weight:600; }
.ponto { width:12px; height:12px; border-radius:50%; display:inline-block; }
.ok { color:var(--verde); } .ok .ponto { background:var(--verde); }
.ruim { color:var(--vermelho); } .ruim .ponto { background:var(--vermelho); }
.aviso { margin:0 0 16px; padding:12px 14px; border-radius:8px; background:var(--aviso);
         border:1px solid var(--aviso-borda); }
section { margin:0 0 16px; padding:12px 16px; border-radius:8px; background:var(--cartao);
          border:1px solid var(--borda); }
h2 { margin:0 0 8px; font-size:1.1em; }
.linha { display:flex; justify-content:space-between; gap:16px; padding:4px 0;
         border-top:1px solid var(--borda); }
.linha:first-of-type { border-top:0; }
.rotulo { color:var(--suave); }
.valor { text-align:right; overflow-wrap:anywhere; }
.vazio { color:var(--suave); font-style:italic; }
footer { color:var(--suave); font-size:.9em; }
footer p { margin:4px 0; }
a { color:inherit; }
</style>
</head>
<body>
<main>
<h1>ZELTO nesta máquina</h1>
<p class="sub">Escritório {{OfficeKey}} · computador {{DeviceCurto}}</p>
{{#Online}}<p class="selo ok" id="selo"><span class="ponto"></span>Conectado ao ZELTO</p>{{/Online}}
{{^Online}}{{#Rodando}}<p class="selo ruim" id="selo"><span class="ponto"></span>Sem conexão com o ZELTO</p>{{/Rodando}}{{^Rodando}}<p class="selo ruim" id="selo"><span class="ponto"></span>Aplicativo parado</p>{{/Rodando}}{{/Online}}
{{^Rodando}}<div class="aviso">O aplicativo não está rodando nesta máquina, então o ZELTO não pode usá-la. Ele volta sozinho no próximo login; se não voltar, reinstale pelo comando que o ZELTO mostra em Configurações.</div>{{/Rodando}}
{{#Rodando}}{{^Online}}<div class="aviso">O aplicativo está rodando, mas não está falando com o ZELTO agora. Ele tenta reconectar sozinho; nada precisa ser feito.</div>{{/Online}}{{/Rodando}}
{{#Pausado}}<div class="aviso">Pausado até {{PausadoAte}} — nenhum trabalho novo entra nesta máquina até lá.</div>{{/Pausado}}
{{#Rodando}}
<section>
<h2>Trabalho</h2>
<div class="linha"><span class="rotulo">Último trabalho</span>{{#TemUltimoJob}}<span class="valor">{{UltimoJob}}</span>{{/TemUltimoJob}}{{^TemUltimoJob}}<span class="valor vazio">nenhum nesta sessão</span>{{/TemUltimoJob}}</div>
<div class="linha"><span class="rotulo">Em andamento agora</span><span class="valor">{{Contextos}}</span></div>
<div class="linha"><span class="rotulo">Nas últimas 24 horas</span><span class="valor">{{Jobs24h}}</span></div>
</section>
<section>
<h2>Esta máquina</h2>
<div class="linha"><span class="rotulo">Navegador do ZELTO</span>{{#ChromiumUp}}<span class="valor">no ar</span>{{/ChromiumUp}}{{^ChromiumUp}}<span class="valor vazio">fora do ar</span>{{/ChromiumUp}}</div>
<div class="linha"><span class="rotulo">Processador</span><span class="valor">{{CPU}}</span></div>
<div class="linha"><span class="rotulo">Memória usada pelo aplicativo</span><span class="valor">{{RSS}}</span></div>
<div class="linha"><span class="rotulo">Espaço livre em disco</span><span class="valor">{{Disco}}</span></div>
<div class="linha"><span class="rotulo">Versão do aplicativo</span><span class="valor">{{Versao}}</span></div>
</section>
{{/Rodando}}
<footer>
{{#Rodando}}<p>Retrato de {{Agora}} — feche e abra de novo para atualizar.</p>{{/Rodando}}
{{^Rodando}}<p>Consultado em {{Agora}}.</p>{{/Rodando}}
<p>O ícone do ZELTO fica {{OndeIcone}}; é por ele que se pausa, se vê o registro e se sai.</p>
<p><a href="{{PainelURL}}">Abrir o painel do escritório no ZELTO</a></p>
</footer>
</main>
</body>
</html>
)";

bool comecaSemCaixa(std::string_view s, std::string_view prefixo) {
  if (s.size() < prefixo.size()) return false;
  for (std::size_t i = 0; i < prefixo.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefixo[i]) return false;
  }
  return true;
}

}  // namespace

std::string linkSeguro(const std::string& url) {
  // Only the two schemes a dashboard can have; anything else (javascript:, data:, file:, a
  // scheme hidden behind blanks or control characters) would run or read something locally.
  if (comecaSemCaixa(url, "https://") || comecaSemCaixa(url, "http://")) return url;
  return "about:blank";
}

// Takes the time as an argument, so the pause and the footer go by one moment. Figures are filled
// in even from a stale state; the template leaves their sections out unless Rodando is set.
DadosJanela derivarJanela(const ConfigJanela& cfg, const LeituraEstado& leitura,
                          InstanteCivil agora) {
  const Saude& s = leitura.estado.saude;
  DadosJanela d;
  d.OfficeKey = cfg.OfficeKey;
  // substr cuts at 8 characters and takes a shorter id whole; an empty one stays empty.
  d.DeviceCurto = cfg.DeviceID.substr(0, 8);
  d.PainelURL = cfg.PainelURL;
  // The backend's address stands in when no dashboard address is configured. Neither is checked
  // here; linkSeguro does that when the page is filled.
  if (d.PainelURL.empty()) {
    d.PainelURL = semBarraFinal(cfg.BackendURL);
  }
  d.OndeIcone = "na bandeja do sistema";
  d.Rodando = leitura.fresco;
  // The stored flag counts only while fresh: a file that says online but was written five minutes
  // ago gives Rodando and Online both false, and the page shows "Aplicativo parado".
  d.Online = leitura.fresco && leitura.estado.Online;
  d.ChromiumUp = s.ChromiumUp;
  if (!s.PausadoAte.empty()) {
    // The pause may have run out since the state was written, so it is compared again with agora.
    // One that ends exactly now is over, and a text that does not parse counts as no pause.
    if (auto ate = lerRfc3339(s.PausadoAte); ate && *ate > agora) {
      d.PausadoAte = horaMinutoLocal(*ate);
    }
  }
  d.Pausado = !d.PausadoAte.empty();
  if (!s.UltimoJobRunID.empty()) {
    d.UltimoJob = "trabalho " + s.UltimoJobRunID;
    // Without a readable time the run is still named, as in "trabalho r1" instead of "trabalho r1
    // às 14:07".
    if (auto em = lerRfc3339(s.UltimoJobEm)) d.UltimoJob += " às " + horaMinutoLocal(*em);
  }
  d.Versao = s.Versao;
  d.Contextos = emPalavras(s.ContextosAtivos);
  d.Jobs24h = emPalavras(s.Jobs24h);
  // Zero is what the health record holds when a reading failed, so it is shown as a dash here and
  // in the two lines below; a real 0% looks the same.
  d.CPU = s.CPUPercent <= 0 ? kTraco : fmt::format("{:.1f}%", s.CPUPercent);
  d.RSS = s.RSSBytes == 0 ? kTraco : humanoBytes(s.RSSBytes);
  d.Disco = s.DiscoLivreBytes == 0 ? kTraco : humanoBytes(s.DiscoLivreBytes);
  d.Agora = dataHoraLocal(agora);
  return d;
}

// The names set here have to match the template's tags, which the compiler cannot check. Flags go
// in as booleans to select the {{#...}} or {{^...}} form of a section, texts as strings for plain
// {{...}} tags.
Resultado<std::string> paginaJanela(const DadosJanela& d) {
  using kainjow::mustache::data;
  kainjow::mustache::mustache modelo{std::string(kModelo)};
  if (!modelo.is_valid()) return falha("modelo da pagina: " + modelo.error_message());
  data v;
  v.set("OfficeKey", d.OfficeKey);
  v.set("DeviceCurto", d.DeviceCurto);
  // Escaping does not change an address's scheme: "javascript:x" contains nothing to escape, so
  // the scheme is checked as well.
  v.set("PainelURL", linkSeguro(d.PainelURL));
  v.set("OndeIcone", d.OndeIcone);
  v.set("Online", data(d.Online));
  v.set("Rodando", data(d.Rodando));
  v.set("Pausado", data(d.Pausado));
  v.set("ChromiumUp", data(d.ChromiumUp));
  v.set("PausadoAte", d.PausadoAte);
  v.set("TemUltimoJob", data(!d.UltimoJob.empty()));
  v.set("UltimoJob", d.UltimoJob);
  v.set("Versao", d.Versao);
  v.set("Contextos", d.Contextos);
  v.set("Jobs24h", d.Jobs24h);
  v.set("CPU", d.CPU);
  v.set("RSS", d.RSS);
  v.set("Disco", d.Disco);
  v.set("Agora", d.Agora);
  std::string pagina = modelo.render(v);
  // Asked again because the first check covers only the parsing of the template; an error during
  // rendering must not pass as a page.
  if (!modelo.is_valid()) return falha("modelo da pagina: " + modelo.error_message());
  return pagina;
}

std::filesystem::path caminhoJanela(const std::filesystem::path& dirConfig) {
  return dirConfig / "status.html";
}

// A missing or stale state file is not an error: it yields the page that says the agent is
// stopped. The page is complete in memory before the disk is touched, so a failure in the template
// leaves an earlier "status.html" as it was.
Resultado<std::filesystem::path> renderarJanela(const std::filesystem::path& dirConfig,
                                                const ConfigJanela& cfg, const Relogio& relogio) {
  const LeituraEstado leitura = lerEstadoLocal(dirConfig, relogio);
  auto pagina = paginaJanela(derivarJanela(cfg, leitura, relogio.agoraCivil()));
  if (!pagina) return std::unexpected(pagina.error());
  if (auto r = criarDiretorio(dirConfig); !r) return std::unexpected(r.error());
  const auto caminho = caminhoJanela(dirConfig);
  // Replaced whole, so two renderings at once leave one complete page, never a mix.
  if (auto r = gravarAtomico(caminho, *pagina); !r) return std::unexpected(r.error());
  return caminho;
}

void abrirJanela(const std::filesystem::path& dirConfig, const ConfigJanela& cfg,
                 const Relogio& relogio, const Lancador& lancador) {
  auto caminho = renderarJanela(dirConfig, cfg, relogio);
  if (!caminho) {
    logf("janela: nao consegui escrever o retrato: {}", caminho.error().mensagem());
    // Nothing is opened after a failure, so an older page is not presented as the current one.
    return;
  }
  logf("janela: abrindo {}", caminho->string());
  abrirNoDesktop(lancador, caminho->string());
}

}  // namespace zelto::desktop
