// The pages, built as strings. Values from the store are escaped where they are inserted, links
// carry their parameters percent-encoded and then escaped for the attribute.

#include "visor/paginas.h"

#include <cstdio>
#include <ctime>

#include "visor/visor.h"

namespace zelto::visor {

namespace {

// Nesting depth at which tabela prints the raw JSON instead of another table. The record itself is
// depth 0, so depths 0 to 5 become tables.
constexpr int kProfundidadeMaxima = 6;
// Applies to each table on its own, not to the record as a whole.
constexpr std::size_t kMembrosPorNivel = 500;

// The colours are custom properties, and the dark scheme redefines only those, so a new rule
// should use the variables to work in both schemes. The class names must match the ones written by
// the functions below.
constexpr std::string_view kEstilo =
    R"(:root { --fundo:#f4f6f9; --cartao:#fff; --texto:#1b1f24; --suave:#5b6470;
  --borda:#d9dee5; --destaque:#0b5cad; --marca:#ffe08a; --aviso:#fff4e5; --aviso-borda:#f0b45b; }
@media (prefers-color-scheme: dark) {
  :root { --fundo:#14171c; --cartao:#1e232a; --texto:#e6e8eb; --suave:#9aa4b0; --borda:#343b45;
          --destaque:#6cb6ff; --marca:#6b5412; --aviso:#3a2d14; --aviso-borda:#a8782c; }
}
* { box-sizing:border-box; }
body { margin:0; background:var(--fundo); color:var(--texto);
       font:16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif; }
header { background:var(--cartao); border-bottom:1px solid var(--borda); }
header .faixa { max-width:1100px; margin:0 auto; padding:12px 20px; display:flex; flex-wrap:wrap;
                gap:12px 24px; align-items:center; }
header .marca { font-weight:700; color:var(--texto); text-decoration:none; font-size:1.1em; }
form.busca { display:flex; gap:8px; flex:1; min-width:280px; }
form.busca input[type=search] { flex:1; min-width:0; }
input, select, button { font:inherit; padding:6px 10px; border:1px solid var(--borda);
                        border-radius:6px; background:var(--fundo); color:var(--texto); }
button { background:var(--destaque); color:#fff; border-color:var(--destaque); cursor:pointer; }
main { max-width:1100px; margin:0 auto; padding:24px 20px 48px; }
h1 { margin:0 0 4px; font-size:1.5em; }
h2 { margin:0 0 8px; font-size:1.2em; }
.sub { margin:0 0 20px; color:var(--suave); }
a { color:var(--destaque); }
.cartao { background:var(--cartao); border:1px solid var(--borda); border-radius:10px;
          padding:16px 20px; margin:0 0 16px; }
table { border-collapse:collapse; width:100%; }
th, td { text-align:left; padding:6px 10px; border-bottom:1px solid var(--borda);
         vertical-align:top; overflow-wrap:anywhere; }
th { color:var(--suave); font-weight:600; }
td.num { text-align:right; font-variant-numeric:tabular-nums; }
table.registro > tbody > tr > th { width:28%; color:var(--texto); }
table table { margin:0; font-size:.95em; }
ol.achados { list-style:none; margin:0; padding:0; }
ol.achados li { padding:12px 0; border-bottom:1px solid var(--borda); }
ol.achados .onde { color:var(--suave); font-size:.9em; }
mark { background:var(--marca); color:inherit; border-radius:3px; padding:0 2px; }
.aviso { background:var(--aviso); border:1px solid var(--aviso-borda); border-radius:8px;
         padding:10px 14px; margin:0 0 16px; }
.paginas { display:flex; gap:16px; margin-top:16px; align-items:center; }
.suave { color:var(--suave); }
code { font-family:ui-monospace, "DejaVu Sans Mono", monospace; font-size:.9em; }
)";

// Puts a dot between thousands, working from the right so that earlier insertions do not shift the
// positions still to come: 1234567 becomes "1234.567", then "1.234.567". The loop stops before
// position 0, so "123" gets no leading dot, and the sign is added last so it is not counted as a
// digit.
std::string numero(std::int64_t n) {
  std::string s = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3)
    s.insert(static_cast<std::size_t>(i), ".");
  return n < 0 ? "-" + s : s;
}

// Only exactly 1 takes the singular; zero takes the plural.
std::string plural(std::int64_t n, std::string_view um, std::string_view varios) {
  return numero(n) + " " + std::string(n == 1 ? um : varios);
}

// Divides by 1024 until the value drops below it: 1536 gives "1.5 KB". Plain bytes are shown
// without a decimal, and the limit on `u` keeps larger values in TB instead of running past the
// table.
std::string bytes(std::int64_t n) {
  const char* unidades[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char b[32];
  std::snprintf(b, sizeof b, u == 0 ? "%.0f %s" : "%.1f %s", v, unidades[u]);
  return b;
}

// Wraps a body in the common page shell. `titulo` is plain text and is escaped here, while
// `cabecalho` and `corpo` are inserted as they are, so callers must have escaped every value
// inside them.
std::string documento(std::string_view titulo, std::string_view cabecalho, std::string_view corpo) {
  std::string r;
  r.reserve(corpo.size() + 1024);
  r += "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
  r += html(titulo);
  r += "</title>\n<link rel=\"stylesheet\" href=\"/estilo.css\">\n</head>\n<body>\n<header><div "
       "class=\"faixa\"><a class=\"marca\" href=\"/\">Espelho do ZELTO</a>";
  r += cabecalho;
  r += "</div></header>\n<main>\n";
  r += corpo;
  r += "</main>\n</body>\n</html>\n";
  return r;
}

// The form uses GET with the same parameter names as linkBusca, so a typed search and a page link
// lead to the same kind of address. `texto` and `consulta` refill the form with the current
// search.
std::string formulario(const std::string& escritorio, const Resumo& resumo, std::string_view texto,
                       std::string_view consulta) {
  std::string r = "<form class=\"busca\" action=\"/busca\" method=\"get\" role=\"search\">";
  // Carries the office along, since the visible fields do not say which one is being searched.
  r += "<input type=\"hidden\" name=\"e\" value=\"" + html(escritorio) + "\">";
  r += "<input type=\"search\" name=\"q\" value=\"" + html(texto) +
       "\" placeholder=\"Buscar no escritório " + html(escritorio) +
       " (palavras, prefixo*, &quot;frase exata&quot;)\" aria-label=\"Buscar\">";
  r += "<select name=\"c\" aria-label=\"Consulta\"><option value=\"\">todas as consultas</option>";
  for (const auto& c : resumo.consultas) {
    // When no name equals `consulta`, nothing is marked and the browser shows the first option,
    // all queries.
    r += "<option value=\"" + html(c.nome) + "\"" + (c.nome == consulta ? " selected" : "") + ">" +
         html(c.nome) + "</option>";
  }
  r += "</select><button type=\"submit\">Buscar</button></form>";
  return r;
}

// Encoding comes first so that an '&' or '=' inside a key cannot split the parameters; escaping
// then fits the whole address to the attribute. The result is ready for an href and must not be
// escaped again.
std::string linkRegistro(const std::string& e, const std::string& c, const std::string& k) {
  return html("/registro?e=" + codificar(e) + "&c=" + codificar(c) + "&k=" + codificar(k));
}

// `pagina` counts from zero, and page 0 is left out of the address, as is an empty query. The
// result is already escaped, as with linkRegistro.
std::string linkBusca(const PedidoBusca& p, std::int64_t pagina) {
  std::string u = "/busca?e=" + codificar(p.escritorio) + "&q=" + codificar(p.texto);
  if (!p.consulta.empty()) u += "&c=" + codificar(p.consulta);
  if (pagina > 0) u += "&p=" + std::to_string(pagina);
  return html(u);
}

std::string falhaDoBanco(const Falha& f) {
  // A damaged database calls for a new copy of the folder; any other failure only shows its text,
  // since copying again might not help.
  if (f.danificado) {
    return "<div class=\"aviso\">O banco deste escritório está danificado ou não é um espelho do "
           "ZELTO (" +
           html(f.texto) + "). Copie a pasta de novo a partir da máquina onde o agente roda.</div>";
  }
  return "<div class=\"aviso\">Não foi possível ler o banco deste escritório: " + html(f.texto) +
         ".</div>";
}

// The record a value belongs to, for the links to its files.
struct Origem {
  std::string escritorio;
  std::string consulta;
  std::string chave;
};

// A JSON value: scalars as text, objects and arrays as nested tables.
void valor(Acervo& a, const CampoJson& c, const Origem& ctx, int profundidade, std::string& r);

// Writes one object or array as a table, calling valor for each member, which calls back here for
// nested ones. Everything is appended to `r`, so the order of the calls is the order of the page.
void tabela(Acervo& a, const std::string& json, const Origem& ctx, int profundidade,
            std::string& r) {
  auto cs = a.campos(json);
  // JSON that cannot be split into members, or that is nested too deeply, is still shown as
  // escaped text, so nothing of the record is lost from the page.
  if (!cs || profundidade >= kProfundidadeMaxima) {
    r += "<code>" + html(json) + "</code>";
    return;
  }
  if (cs->empty()) {
    r += "<span class=\"suave\">(vazio)</span>";
    return;
  }
  // Only the outermost table gets the class that sets the width of the name column.
  r += profundidade == 0 ? "<table class=\"registro\"><tbody>" : "<table><tbody>";
  std::size_t n = 0;
  for (const auto& m : *cs) {
    // The member past the limit is replaced by one row with the number left out: 620 members give
    // 500 rows and "… mais 120".
    if (++n > kMembrosPorNivel) {
      r += "<tr><td colspan=\"2\" class=\"suave\">… mais " +
           numero(static_cast<std::int64_t>(cs->size() - kMembrosPorNivel)) + "</td></tr>";
      break;
    }
    r += "<tr><th scope=\"row\">" + html(m.nome) + "</th><td>";
    valor(a, m, ctx, profundidade + 1, r);
    r += "</td></tr>";
  }
  r += "</tbody></table>";
}

// Appends one value to `r`. `profundidade` is the depth a nested table would have, already raised
// by tabela, and `ctx` passes through unchanged because every file link names the whole record,
// not the nested object.
void valor(Acervo& a, const CampoJson& c, const Origem& ctx, int profundidade, std::string& r) {
  if (c.tipo == "object" || c.tipo == "array") {
    tabela(a, c.valor, ctx, profundidade, r);
    return;
  }
  if (c.tipo == "null") {
    r += "<span class=\"suave\">—</span>";
    return;
  }
  if (c.tipo == "true" || c.tipo == "false") {
    r += c.tipo == "true" ? "sim" : "não";
    return;
  }
  r += html(c.valor);
  // Only a text member named sha256 whose value digest accepts is treated as a stored file; any
  // other value ends as plain text.
  const auto sha = c.tipo == "text" && c.nome == "sha256" ? digest(c.valor) : std::nullopt;
  if (!sha) return;
  auto guardado = a.arquivo(*sha);
  // The outer test is a failed read and the inner one a file the store does not know. Both give
  // the same note, and the rest of the record is still shown.
  if (!guardado || !*guardado) {
    r += "<br><span class=\"suave\">arquivo ausente nesta cópia do espelho</span>";
    return;
  }
  // The address stays unescaped here because the download link adds a parameter to it; html is
  // applied where each href is written.
  const std::string base = "/arquivo/" + *sha + "?e=" + codificar(ctx.escritorio) +
                           "&c=" + codificar(ctx.consulta) + "&k=" + codificar(ctx.chave);
  // A media type that tipoDeMidia does not accept falls back to generic binary data, and this
  // value, not the stored one, decides on the link and appears on the page.
  const auto tipo = tipoDeMidia((*guardado)->mimetype).value_or("application/octet-stream");
  r += "<br>";
  // The link that opens the file in the browser depends on its type; the download link is offered
  // for every stored file.
  if (seguroParaMostrar(tipo)) r += "<a href=\"" + html(base) + "\">Abrir</a> · ";
  r += "<a href=\"" + html(base + "&baixar=1") + "\" download>Baixar</a> <span class=\"suave\">(" +
       html(tipo) + ", " + bytes((*guardado)->tamanho) + ")</span>";
}

}  // namespace

// The view refers to a constant of the program, so it stays valid for the whole run.
std::string_view estilo() { return kEstilo; }

// Turns a UTC timestamp into this machine's local time, to the minute. Text in any other form
// comes back unchanged, so the page shows the stored value rather than a wrong time.
std::string horaLocal(std::string_view t) {
  std::tm tm{};
  const std::string s(t);
  // strptime returns where it stopped, or null on a mismatch. For a time ending in "12:30:45.5Z"
  // it stops at ".5Z", the loop skips the fraction and "Z" is left; with a local zone of UTC-3 the
  // page shows 09:30.
  const char* fim = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (fim == nullptr) return s;
  while (*fim == '.' || (*fim >= '0' && *fim <= '9')) ++fim;
  // Only a UTC mark is accepted. With another offset, or none, treating the fields as UTC would
  // shift the time.
  if (std::string_view(fim) != "Z" && std::string_view(fim) != "+00:00") return s;
  // timegm reads the fields as UTC; mktime would read them as local time and make the conversion
  // below pointless.
  const std::time_t quando = ::timegm(&tm);
  std::tm local{};
  if (::localtime_r(&quando, &local) == nullptr) return s;
  char b[32];
  std::strftime(b, sizeof b, "%d/%m/%Y %H:%M", &local);
  return b;
}

// Builds one card per office. An office that cannot be read or has no records gets a notice in its
// card, and the loop goes on to the next.
std::string paginaInicio(const std::filesystem::path& raiz,
                         const std::vector<VistaEscritorio>& escritorios) {
  std::string corpo;
  const Resumo* primeiro = nullptr;
  // With a single readable office the search form goes in the page header; with several, each card
  // gets its own form, since a search covers one office. The pointer refers into `escritorios` and
  // is used only within this call.
  if (escritorios.size() == 1 && escritorios[0].resumo) primeiro = &*escritorios[0].resumo;
  if (escritorios.empty()) {
    corpo += "<h1>Nenhum espelho nesta pasta</h1><p class=\"sub\">" + html(raiz.string()) +
             "</p><div class=\"aviso\">Não há aqui um espelho do ZELTO (uma pasta com o número do "
             "escritório e o arquivo espelho.db). Rode o abrir-espelho na pasta do espelho, a que "
             "tem o LEIA-ME.txt, ou passe essa pasta como argumento: <code>./abrir-espelho "
             "/caminho/da/pasta</code>.</div>";
  } else {
    corpo += "<h1>Espelho do escritório</h1><p class=\"sub\">Cópia somente-leitura em " +
             html(raiz.string()) + "</p>";
  }
  for (const auto& v : escritorios) {
    const std::string& id = v.escritorio.id;
    corpo += "<section class=\"cartao\"><h2>Escritório " + html(id) + "</h2>";
    // Comes before the check for a failed read, so the notice about unseen writes appears even
    // when the database cannot be opened.
    if (v.diarioPendente) {
      corpo +=
          "<div class=\"aviso\">A última passada do agente não terminou de gravar (há um "
          "espelho.db-wal nesta pasta): o que ela gravou por último não aparece aqui. Uma "
          "nova passada completa resolve.</div>";
    }
    if (!v.resumo) {
      corpo += falhaDoBanco(v.resumo.error()) + "</section>";
      continue;
    }
    const Resumo& r = *v.resumo;
    // Each early `continue` has to close the section itself, because the closing tag at the end of
    // the loop is skipped.
    if (r.vazio || r.consultas.empty()) {
      corpo +=
          "<div class=\"aviso\">Este espelho ainda não tem registros: nenhuma passada do "
          "agente terminou de copiar uma consulta.</div></section>";
      continue;
    }
    std::int64_t total = 0;
    for (const auto& c : r.consultas) total += c.linhas;
    corpo += "<p class=\"sub\">" + plural(total, "registro", "registros") + " em " +
             plural(static_cast<std::int64_t>(r.consultas.size()), "consulta", "consultas");
    if (!r.ultimaPassada.empty())
      corpo += " · última passada em " + html(horaLocal(r.ultimaPassada));
    corpo += "</p>";
    if (escritorios.size() > 1) corpo += formulario(id, r, "", "");
    corpo +=
        "<table><thead><tr><th>Consulta</th><th class=\"num\">Registros</th><th>Atualizada "
        "em</th></tr></thead><tbody>";
    // These links carry a query but no text, which paginaBusca answers with the query's records in
    // key order.
    for (const auto& c : r.consultas) {
      corpo += "<tr><td><a href=\"" +
               html("/busca?e=" + codificar(id) + "&c=" + codificar(c.nome)) + "\">" +
               html(c.nome) + "</a></td><td class=\"num\">" + numero(c.linhas) + "</td><td>" +
               html(horaLocal(c.atualizado)) + "</td></tr>";
    }
    corpo += "</tbody></table></section>";
  }
  const std::string cabecalho =
      primeiro ? formulario(escritorios[0].escritorio.id, *primeiro, "", "") : std::string();
  return documento("Espelho do ZELTO", cabecalho, corpo);
}

// Has three outcomes: a hint when there is neither text nor query, a listing when there is only a
// query, and a search otherwise. The last two fill `achados` and `total` and share the list and
// page links at the end.
std::string paginaBusca(Acervo& a, const Resumo& resumo, const PedidoBusca& p) {
  std::string corpo;
  const std::string expressao = expressaoDeBusca(p.texto);
  std::int64_t total = 0;
  bool exato = true;
  std::vector<Achado> achados;
  // The test uses the built expression and not the typed text, so text that yields no expression
  // is handled as if nothing had been typed.
  if (expressao.empty() && p.consulta.empty()) {
    corpo +=
        "<h1>Buscar</h1><p class=\"sub\">Digite palavras (ou o começo delas seguido de *), ou "
        "uma &quot;frase exata&quot;, e escolha uma consulta se quiser.</p>";
    return documento("Buscar — Espelho do ZELTO",
                     formulario(p.escritorio, resumo, p.texto, p.consulta), corpo);
  }
  if (expressao.empty()) {
    // Nothing typed: the query's records in key order.
    for (const auto& c : resumo.consultas) {
      // The count comes from the summary already read, so listing needs no counting of its own. A
      // query name missing from the summary leaves it at 0, and then no page links appear.
      if (c.nome == p.consulta) total = c.linhas;
    }
    auto l = a.listar(p.consulta, p.pagina);
    corpo += "<h1>" + html(p.consulta) + "</h1><p class=\"sub\">" +
             plural(total, "registro", "registros") + " · escritório " + html(p.escritorio) +
             "</p>";
    if (!l)
      return documento("Consulta — Espelho do ZELTO",
                       formulario(p.escritorio, resumo, p.texto, p.consulta),
                       corpo + falhaDoBanco(l.error()));
    achados = std::move(*l);
  } else {
    auto b = a.buscar(expressao, p.consulta, p.pagina);
    corpo += "<h1>Resultados para “" + html(p.texto) + "”</h1><p class=\"sub\">";
    if (!b) {
      return documento("Busca — Espelho do ZELTO",
                       formulario(p.escritorio, resumo, p.texto, p.consulta),
                       corpo + "</p>" + falhaDoBanco(b.error()));
    }
    // buscar may report one more than the ceiling to say there are more matches. Clamping keeps
    // that extra one out of the page count: 1000 matches make 50 pages of 20.
    total = std::min(b->total, kTetoRelevancia);
    // When the matches were not ranked, the heading says "mais de" with the ceiling instead of a
    // count, and a notice explains the order.
    exato = b->porRelevancia;
    corpo += exato ? plural(total, "resultado", "resultados")
                   : "mais de " + numero(kTetoRelevancia) + " resultados";
    if (!p.consulta.empty()) corpo += " em " + html(p.consulta);
    corpo += exato ? ", por relevância" : "";
    corpo += "</p>";
    if (!exato) {
      corpo +=
          "<div class=\"aviso\">São muitos resultados: aparecem os mais recentes no espelho, "
          "até " +
          numero(kTetoRelevancia) + ". Acrescente palavras para ver os mais relevantes.</div>";
    }
    achados = std::move(b->achados);
  }
  // Reached by both a search and a listing, so the message names the text and the query only where
  // they were given.
  if (achados.empty()) {
    corpo += "<div class=\"cartao\">Nada encontrado" +
             (p.texto.empty() ? std::string() : " para “" + html(p.texto) + "”") +
             (p.consulta.empty() ? std::string() : " em " + html(p.consulta)) + ".</div>";
  } else {
    corpo += "<div class=\"cartao\"><ol class=\"achados\">";
    for (const auto& x : achados) {
      // Excerpts from a search carry the \x01 and \x02 marks and go through realcar; the text of a
      // listing goes through html instead.
      corpo += "<li><a href=\"" + linkRegistro(p.escritorio, x.consulta, x.chave) + "\">" +
               html(x.consulta) + " · " + html(x.chave) + "</a><div>" +
               (expressao.empty() ? html(x.trecho) : realcar(x.trecho)) + "</div></li>";
    }
    corpo += "</ol></div>";
  }
  // Rounds up: 41 records give (41 + 19) / 20 = 3 pages, 40 give 2 and none gives 0.
  const std::int64_t paginas = (total + kPorPagina - 1) / kPorPagina;
  if (paginas > 1) {
    corpo += "<nav class=\"paginas\" aria-label=\"Páginas\">";
    // The page number counts from zero in the address and from one on the page, hence the + 1 in
    // the label and in the test for a next page.
    if (p.pagina > 0) corpo += "<a href=\"" + linkBusca(p, p.pagina - 1) + "\">← Anterior</a>";
    corpo += "<span class=\"suave\">página " + numero(p.pagina + 1) + " de " + numero(paginas) +
             "</span>";
    if (p.pagina + 1 < paginas)
      corpo += "<a href=\"" + linkBusca(p, p.pagina + 1) + "\">Próxima →</a>";
    corpo += "</nav>";
  }
  return documento("Busca — Espelho do ZELTO",
                   formulario(p.escritorio, resumo, p.texto, p.consulta), corpo);
}

// `dados` is the record's JSON text, already read by the caller; `a` is used here for splitting it
// into members and looking up the files it mentions.
std::string paginaRegistro(Acervo& a, const Resumo& resumo, const std::string& consulta,
                           const std::string& chave, const std::string& dados) {
  // The file links of this record name it, so a download gets the record's own file name.
  const Origem ctx{a.escritorio().id, consulta, chave};
  std::string corpo =
      "<h1>" + html(consulta) + " · " + html(chave) + "</h1><p class=\"sub\">Escritório " +
      html(a.escritorio().id) + " · <a href=\"" +
      html("/busca?e=" + codificar(a.escritorio().id) + "&c=" + codificar(consulta)) +
      "\">todos os registros de " + html(consulta) + "</a></p><div class=\"cartao\">";
  // Writes straight into `corpo`, so it must stay between the opening and the closing of the card.
  tabela(a, dados, ctx, 0, corpo);
  corpo += "</div>";
  return documento(consulta + " · " + chave + " — Espelho do ZELTO",
                   formulario(a.escritorio().id, resumo, "", consulta), corpo);
}

// Both arguments are plain text and are escaped here, so markup in them would show literally. The
// page needs no office or store, and its header has no search form.
std::string paginaAviso(std::string_view titulo, std::string_view texto) {
  return documento(std::string(titulo) + " — Espelho do ZELTO", "",
                   "<h1>" + html(titulo) + "</h1><div class=\"cartao\">" + html(texto) + "</div>");
}

}  // namespace zelto::visor
