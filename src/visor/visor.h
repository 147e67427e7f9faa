#pragma once
// The pieces of abrir-espelho that read outside input: a request head from the browser, its
// query string and cookie, and the search text typed by the user; and the escaping of stored
// texts into HTML. Pure functions, any thread. The program links only the standard library,
// SQLite and the C library, so it runs on a machine where nothing is installed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::visor {

// ---- HTTP ----

inline constexpr std::size_t kMaxCabecalho = 16 * 1024;  // request line and headers
inline constexpr std::size_t kMaxCampos = 64;            // header fields

struct Pedido {
  std::string metodo;
  std::string caminho;   // the target before "?", still percent-encoded
  std::string consulta;  // after "?", without it
  std::vector<std::pair<std::string, std::string>> campos;  // names lower-cased
  bool manterAberta = false;                                // HTTP/1.1 without "Connection: close"
};

enum class Leitura {
  Incompleta,  // no blank line yet: read more
  Pronta,
  Invalida,  // answer 400 and close
  Grande,    // no blank line within kMaxCabecalho: answer 431 and close
  ComCorpo,  // a body was announced: this program takes none (answer 400 and close)
};

struct ResultadoLeitura {
  Leitura estado = Leitura::Incompleta;
  Pedido pedido;
  std::size_t usados = 0;  // bytes of the head, blank line included
};

// Reads one request head from the start of `dados`. Lines end in CRLF; folded lines, a missing
// or repeated Host, a target that is not a path, and control bytes are Invalida.
ResultadoLeitura lerPedido(std::string_view dados);

// The value of the first field called `nome` (lower case), if any.
std::optional<std::string_view> campo(const Pedido& p, std::string_view nome);

// %XX decoded; with `maisEspaco`, "+" is a blank (form values). nullopt for a bad escape or NUL.
std::optional<std::string> decodificar(std::string_view s, bool maisEspaco);
// Percent-encodes everything but unreserved characters, for a value in a query string.
std::string codificar(std::string_view s);

// The query string's pairs, decoded, in order; pairs that do not decode are left out.
std::vector<std::pair<std::string, std::string>> parametros(std::string_view consulta);
// The first value of `nome`, or empty.
std::string parametro(const std::vector<std::pair<std::string, std::string>>& ps,
                      std::string_view nome);
// The value of cookie `nome` in a Cookie field.
std::optional<std::string_view> cookie(std::string_view campoCookie, std::string_view nome);

// Compares in time that does not depend on where the texts first differ.
bool iguaisSemPressa(std::string_view a, std::string_view b);

// ---- texts ----

// & < > " ' escaped; control bytes other than tab and line breaks dropped.
std::string html(std::string_view s);
// As html, with the search's markers \x01 and \x02 turned into <mark> and </mark>, balanced.
std::string realcar(std::string_view s);

// The full-text expression for what the user typed: words (a trailing "*" asks for a prefix)
// and "quoted phrases", each quoted for the index and joined by AND. Empty when nothing
// searchable is left. Operators of the index's own syntax are never passed through.
std::string expressaoDeBusca(std::string_view texto);

// A SHA-256 digest as 64 hexadecimal digits, lower-cased; nullopt for anything else.
std::optional<std::string> digest(std::string_view s);
// True when `arquivo` names the file of digest `sha` inside blobs/: the digest, then nothing or
// one extension of at most 10 bytes that holds no "/", NUL or further ".".
bool arquivoDoDigest(std::string_view arquivo, std::string_view sha);
// A media type "tipo/subtipo" lower-cased, parameters dropped; nullopt when it is not one.
std::optional<std::string> tipoDeMidia(std::string_view mime);
// Types a browser shows without running anything from the file.
bool seguroParaMostrar(std::string_view tipo);
// A file name fit for Content-Disposition: no path, quotes, backslashes or control bytes, at
// most 150 bytes; `reserva` when nothing is left.
std::string nomeParaBaixar(std::string_view nome, std::string_view reserva);

}  // namespace zelto::visor
