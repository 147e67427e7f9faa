#pragma once
// The texts with a Go heritage, in one place so every message reads the same: short durations,
// the text form of JSON values (%v), %q quoting, %.1f, RFC 3339, and duration parsing. Any thread.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto {

// 2s, 1m30s, 12h0m0s, 500ms, 1.5s, 0s (Go's Duration.String).
std::string duracaoCurta(std::chrono::nanoseconds d);

// A time limit as the network errors word it: whole seconds as "60s", else milliseconds "1500ms".
std::string duracaoDeLimite(std::chrono::milliseconds d);

// Go's ParseDuration: "30m", "1h30m", "1.5h", "300ms", "-2s", "0". Invalido on bad text.
Resultado<std::chrono::nanoseconds> lerDuracao(std::string_view texto);

// Text form (%v) of a JSON value; nullptr (missing) and null give "<nil>". Strings unchanged,
// numbers in shortest %g form (1.234567e+06 from one million up), objects as map[k:v ...].
std::string textoDe(const nlohmann::json* valor);
std::string textoDe(const nlohmann::json& valor);
// The text form of member `chave` of an object (missing member or non-object: "<nil>").
std::string textoDoMembro(const nlohmann::json& objeto, std::string_view chave);

// A float64 in Go's %v form (shortest, exponent below 1e-4 and from 1e21... see textoDe).
std::string numeroCurto(double v);

// %q: double-quoted with Go escapes.
std::string aspas(std::string_view s);

// %.1f
std::string umaCasa(double v);

// RFC 3339 with seconds: UTC with "Z", or local time with its numeric offset ("Z" when zero).
std::string rfc3339Utc(InstanteCivil t);
std::string rfc3339Local(InstanteCivil t);
// Accepts RFC 3339 with optional fractional seconds and "Z" or a numeric offset.
Resultado<InstanteCivil> lerRfc3339(std::string_view texto);

// "HH:MM:SS.micro " in local time (the log line's prefix, blank included).
std::string prefixoDeLog(InstanteCivil t);

// How much of one outside value a log line shows.
inline constexpr std::size_t kLimiteValorDeLog = 4096;

// An outside value made safe for one log line: plain printable text (valid UTF-8, no control
// character) up to `limite` bytes goes in unchanged; anything else is %q-quoted, and a longer value
// is cut (on a character boundary) with its full length noted: "abc"... (123456 bytes).
std::string paraLog(std::string_view valor, std::size_t limite = kLimiteValorDeLog);
// A JSON text for a log line: C0 controls are already escaped by the writer; DEL and the C1
// controls are escaped as \u00XX (they only occur inside strings), and a longer text is cut with
// its full length noted.
std::string jsonParaLog(std::string_view json, std::size_t limite = kLimiteValorDeLog);
// A URL without its user info ("http://u:p@h:3128" gives "http://h:3128").
std::string urlSemUsuario(std::string_view url);

// The first n bytes of s (all of it when shorter), cut without a marker.
std::string_view cortar(std::string_view s, std::size_t n);

// JSON as the agent sends it and stores its state: compact, and invalid UTF-8 in a string becomes
// U+FFFD instead of an exception.
std::string jsonCompacto(const nlohmann::json& j);
std::string jsonCompacto(const nlohmann::ordered_json& j);
// The same for the files a person may read: two blanks of indentation, one member a line.
std::string jsonIndentado(const nlohmann::json& j);
std::string jsonIndentado(const nlohmann::ordered_json& j);

// The address or path with every trailing "/" removed.
std::string semBarraFinal(std::string_view url);

// ASCII letters lower-cased; every other byte unchanged.
std::string minusculas(std::string_view s);
// Equal but for the case of ASCII letters (header names, file names).
bool igualSemCaixa(std::string_view a, std::string_view b);

// s without the ASCII white space (" \t\n\v\f\r") at either end; other bytes, UTF-8 spaces
// included, are kept.
std::string_view aparar(std::string_view s);

}  // namespace zelto
