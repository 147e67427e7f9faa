/*
 * Turns durations, numbers, JSON values, dates and outside text into the strings the program
 * prints and logs, and reads durations and RFC 3339 dates back. The functions keep no state
 * between calls; only the local-time ones also depend on the process's time zone. Text handling
 * rests on runa, which decodes one UTF-8 sequence at a time: quoting, truncation and log escaping
 * all step through their input with it. The two parsers report bad text as an Invalido failure
 * that quotes the input through aspas.
 */
#include "base/formato.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelto {
namespace {

// Writes v / 10^prec as ".ddd" without trailing zeros (nothing when the fraction is 0) and
// returns v / 10^prec, the way Go prints a duration's fraction.
uint64_t fracao(std::string& saida, uint64_t v, int prec) {
  // Digits come off the low end, and zeros are dropped until the first non-zero one. With v =
  // 1500000 and prec = 6, five zeros are skipped, the 5 is kept, saida "ms" becomes ".5ms" and 1
  // is returned.
  std::string f;
  bool imprimir = false;
  for (int i = 0; i < prec; ++i) {
    const int digito = static_cast<int>(v % 10);
    imprimir = imprimir || digito != 0;
    if (imprimir) f.insert(f.begin(), static_cast<char>('0' + digito));
    v /= 10;
  }
  if (imprimir) saida = "." + f + saida;
  return v;
}

}  // namespace

std::string duracaoCurta(std::chrono::nanoseconds d) {
  const bool negativo = d.count() < 0;
  // The magnitude is taken in unsigned arithmetic because the most negative count has no positive
  // counterpart in int64_t; negating it as signed would overflow.
  uint64_t u = negativo ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string s;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      s = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      s = "\xC2\xB5s";
    } else {
      prec = 6;
      s = "ms";
    }
    u = fracao(s, u, prec);
    s = std::to_string(u) + s;
  } else {
    // The text grows from right to left, starting at the unit. For 90.5 s, fracao gives ".5s" and
    // leaves 90; 90 % 60 puts "30" in front, and the remaining minute gives "1m30.5s". Once a
    // larger unit appears the smaller ones are printed even when zero, so one hour is "1h0m0s".
    s = "s";
    u = fracao(s, u, 9);
    s = std::to_string(u % 60) + s;
    u /= 60;
    if (u > 0) {
      s = std::to_string(u % 60) + "m" + s;
      u /= 60;
      if (u > 0) s = std::to_string(u) + "h" + s;
    }
  }
  return negativo ? "-" + s : s;
}

Resultado<std::chrono::nanoseconds> lerDuracao(std::string_view texto) {
  const std::string original(texto);
  auto invalida = [&] {
    return falha(fmt::format("time: invalid duration {}", aspas(original)), Tipo::Invalido);
  };
  std::string_view s = texto;
  bool negativo = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negativo = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalida();
  // The limit is 2^63, one more than the largest int64_t, so that the most negative duration can
  // be read too. The positive case is narrowed at the end.
  constexpr uint64_t kLimite = uint64_t{1} << 63;
  uint64_t total = 0;
  auto digito = [](char c) { return c >= '0' && c <= '9'; };
  // Each pass consumes one number and its unit, so "1h30m" takes two passes that add up in total.
  while (!s.empty()) {
    if (!(s[0] == '.' || digito(s[0]))) return invalida();
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && digito(s[i]); ++i) {
      // Testing before the multiplication keeps v * 10 plus a digit inside 64 bits; the test after
      // it then enforces the exact limit.
      if (v > kLimite / 10) return invalida();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimite) return invalida();
    }
    const bool antes = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double escala = 1;
    bool depois = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool transbordou = false;
      for (; j < s.size() && digito(s[j]); ++j) {
        // Fraction digits beyond what f can hold are still consumed but change neither f nor
        // escala, so a very long fraction loses precision instead of failing.
        if (transbordou) continue;
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          transbordou = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimite) {
          transbordou = true;
          continue;
        }
        f = y;
        escala *= 10;
      }
      depois = j > 0;
      s.remove_prefix(j);
    }
    // A lone point has no digits on either side and is refused, while "1.s" and ".5s" are both
    // valid.
    if (!antes && !depois) return invalida();
    // The unit runs up to the next digit or point. A sign in the middle of the text therefore
    // lands in the unit and is rejected as unknown.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !digito(s[k])) ++k;
    if (k == 0) {
      return falha(fmt::format("time: missing unit in duration {}", aspas(original)),
                   Tipo::Invalido);
    }
    const std::string_view unidade = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t fator;
    // Microseconds have three spellings: "us", the micro sign U+00B5 and the Greek letter mu
    // U+03BC, which look alike but differ in bytes.
    if (unidade == "ns") {
      fator = 1;
    } else if (unidade == "us" || unidade == "\xC2\xB5s" || unidade == "\xCE\xBCs") {
      fator = 1000;
    } else if (unidade == "ms") {
      fator = 1'000'000;
    } else if (unidade == "s") {
      fator = 1'000'000'000;
    } else if (unidade == "m") {
      fator = 60'000'000'000;
    } else if (unidade == "h") {
      fator = 3'600'000'000'000;
    } else {
      return falha(
          fmt::format("time: unknown unit {} in duration {}", aspas(unidade), aspas(original)),
          Tipo::Invalido);
    }
    if (v > kLimite / fator) return invalida();
    v *= fator;
    if (f > 0) {
      // f / escala is the fraction of one unit, and the cast drops anything below a nanosecond.
      // For "1.5h", f = 5 and escala = 10, which adds 1'800'000'000'000 to the 3'600'000'000'000
      // of the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(fator) / escala));
      if (v > kLimite) return invalida();
    }
    total += v;
    if (total > kLimite) return invalida();
  }
  // Negating as unsigned lets a total of exactly 2^63 become the most negative int64_t without
  // signed overflow.
  if (negativo) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimite - 1) return invalida();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string numeroCurto(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double. The exponent found here then chooses the notation: 100000 stays plain, 1000000 becomes
  // "1e+06" and 0.00001 becomes "1e-05".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string cientifico(buf, r.ptr);
  const auto e = cientifico.find('e');
  const int expoente = std::stoi(cientifico.substr(e + 1));
  if (expoente < -4 || expoente >= 6) return cientifico;
  // Plain notation from the shortest digits.
  std::string mantissa = cientifico.substr(0, e);
  const bool negativo = mantissa[0] == '-';
  if (negativo) mantissa.erase(0, 1);
  std::string digitos;
  for (char c : mantissa) {
    if (c != '.') digitos.push_back(c);
  }
  // ponto counts the digits before the decimal point and picks one of three layouts. 0.00123 has
  // ponto -2 and gets two zeros after "0."; 1500 has digits "15" and ponto 4, so two zeros are
  // appended; 12.5 has digits "125" and ponto 2, so the point falls inside them.
  const int ponto = expoente + 1;
  std::string s;
  if (ponto <= 0) {
    s = "0." + std::string(static_cast<std::size_t>(-ponto), '0') + digitos;
  } else if (static_cast<std::size_t>(ponto) >= digitos.size()) {
    s = digitos + std::string(static_cast<std::size_t>(ponto) - digitos.size(), '0');
  } else {
    s = digitos.substr(0, static_cast<std::size_t>(ponto)) + "." +
        digitos.substr(static_cast<std::size_t>(ponto));
  }
  return negativo ? "-" + s : s;
}

namespace {

// Outside JSON may nest without limit; past this depth the text stops descending, so a hostile
// message cannot exhaust the stack.
constexpr int kProfundidadeMaxima = 256;

std::string textoEm(const nlohmann::json* valor, int profundidade);

}  // namespace

std::string textoDe(const nlohmann::json* valor) { return textoEm(valor, 0); }

namespace {

std::string textoEm(const nlohmann::json* valor, int profundidade) {
  if (valor == nullptr) return "<nil>";
  const nlohmann::json& j = *valor;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    case nlohmann::json::value_t::string:
      // Strings come out without quotes or escapes, at any depth, so the result is for reading and
      // cannot be parsed back.
      return j.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return j.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      // Integers pass through double like the other numbers, so 1234567 prints as "1.234567e+06",
      // and values beyond 2^53 may be rounded.
      return numeroCurto(static_cast<double>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return numeroCurto(static_cast<double>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return numeroCurto(j.get<double>());
    case nlohmann::json::value_t::array: {
      // Only containers test the depth, since only they recurse. The root is at depth 0, so a
      // container nested 256 levels below it is replaced by this mark.
      if (profundidade >= kProfundidadeMaxima) return "[...]";
      std::string s = "[";
      bool primeiro = true;
      for (const auto& e : j) {
        if (!primeiro) s += ' ';
        primeiro = false;
        s += textoEm(&e, profundidade + 1);
      }
      return s + "]";
    }
    case nlohmann::json::value_t::object: {
      // Keys in byte order, as a sorted map prints.
      if (profundidade >= kProfundidadeMaxima) return "map[...]";
      std::string s = "map[";
      bool primeiro = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!primeiro) s += ' ';
        primeiro = false;
        s += it.key();
        s += ':';
        s += textoEm(&it.value(), profundidade + 1);
      }
      return s + "]";
    }
    case nlohmann::json::value_t::binary:
      return "[]";
  }
  return "<nil>";
}

}  // namespace

std::string textoDe(const nlohmann::json& valor) { return textoDe(&valor); }

std::string textoDoMembro(const nlohmann::json& objeto, std::string_view chave) {
  // A value that is not an object, an absent key and a null member all give the same "<nil>"; a
  // caller cannot tell them apart from the text.
  if (!objeto.is_object()) return "<nil>";
  auto it = objeto.find(chave);
  if (it == objeto.end()) return "<nil>";
  return textoDe(&*it);
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for an
// invalid byte.
std::pair<int32_t, std::size_t> runa(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  int32_t cp;
  // minimo is the smallest code point that needs n bytes. It exposes overlong forms: C0 80 decodes
  // to 0, below 0x80, and is refused.
  int32_t minimo;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    minimo = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    minimo = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    minimo = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text is invalid. This test also keeps the loop below from
  // reading past s.
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits. For C2 B5, cp starts at 2 and becomes (2 << 6) | 0x35
    // = 0xB5.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above U+10FFFF are not valid in UTF-8 even when their bits are well
  // formed.
  if (cp < minimo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool imprimivel(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  // Spaces other than the ASCII blank, format characters, private use and non-characters are
  // escaped, as Go's unicode.IsPrint does.
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF || (r >= 0xE000 && r <= 0xF8FF) ||
      r >= 0xF0000) {
    return false;
  }
  return true;
}

}  // namespace

std::string aspas(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = runa(s, i);
    // An invalid byte is written as \xNN and decoding resumes at the very next byte, so one bad
    // byte does not swallow valid text after it.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (imprimivel(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string umaCasa(double v) { return fmt::format("{:.1f}", v); }

namespace {

std::string rfc3339(const std::tm& t, long desvio) {
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // desvio is in seconds east of UTC. Zero prints "Z", even when a local zone happens to be at
  // UTC; -10800 prints "-03:00" and 19800 prints "+05:30".
  if (desvio == 0) return s + "Z";
  const char sinal = desvio < 0 ? '-' : '+';
  const long a = desvio < 0 ? -desvio : desvio;
  return s + fmt::format("{}{:02d}:{:02d}", sinal, a / 3600, (a / 60) % 60);
}

std::time_t segundos(InstanteCivil t) {
  // Floor, so instants before 1970 with a fraction still print their own second.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string rfc3339Utc(InstanteCivil t) {
  const std::time_t s = segundos(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return rfc3339(tm, 0);
}

std::string rfc3339Local(InstanteCivil t) {
  const std::time_t s = segundos(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  // tm_gmtoff is the offset in force at that instant, so daylight saving time is reflected in both
  // the hour and the suffix.
  return rfc3339(tm, tm.tm_gmtoff);
}

Resultado<InstanteCivil> lerRfc3339(std::string_view texto) {
  auto ruim = [&] { return falha(fmt::format("data ilegivel: {}", aspas(texto)), Tipo::Invalido); };
  // Reads exactly n ASCII digits at pos. It checks the bounds itself and leaves saida untouched on
  // failure.
  auto numero = [&](std::size_t pos, std::size_t n, int& saida) {
    if (pos + n > texto.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (texto[i] < '0' || texto[i] > '9') return false;
      v = v * 10 + (texto[i] - '0');
    }
    saida = v;
    return true;
  };
  int ano, mes, dia, hora, minuto, segundo;
  // The length test comes before the direct indexing and must stay there: 20 characters cover
  // every fixed position and the one at index 19 read below.
  if (!numero(0, 4, ano) || texto.size() < 20 || texto[4] != '-' || !numero(5, 2, mes) ||
      texto[7] != '-' || !numero(8, 2, dia) || texto[10] != 'T' || !numero(11, 2, hora) ||
      texto[13] != ':' || !numero(14, 2, minuto) || texto[16] != ':' || !numero(17, 2, segundo)) {
    return ruim();
  }
  if (mes < 1 || mes > 12 || dia < 1 || dia > 31 || hora > 23 || minuto > 59 || segundo > 59) {
    return ruim();
  }
  std::size_t pos = 19;
  int64_t nanos = 0;
  if (texto[pos] == '.') {
    ++pos;
    std::size_t inicio = pos;
    // The first fraction digit is worth 100 ms and each following one a tenth of that, so ".25"
    // gives 200'000'000 + 50'000'000 ns. After nine digits escala is 0 and further digits are
    // accepted without effect.
    int64_t escala = 100'000'000;
    while (pos < texto.size() && texto[pos] >= '0' && texto[pos] <= '9') {
      nanos += (texto[pos] - '0') * escala;
      escala /= 10;
      ++pos;
    }
    if (pos == inicio) return ruim();
  }
  long desvio = 0;
  if (pos < texto.size() && texto[pos] == 'Z' && pos + 1 == texto.size()) {
    desvio = 0;
  } else if (pos + 6 == texto.size() && (texto[pos] == '+' || texto[pos] == '-') &&
             texto[pos + 3] == ':') {
    int dh, dm;
    if (!numero(pos + 1, 2, dh) || !numero(pos + 4, 2, dm) || dh > 23 || dm > 59) return ruim();
    // The offset is subtracted from the written time to reach UTC: 12:00 at "-03:00" has desvio =
    // -10800 and becomes 15:00.
    desvio = (dh * 3600L + dm * 60L) * (texto[pos] == '-' ? -1 : 1);
  } else {
    return ruim();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(ano), std::chrono::month(mes),
                                        std::chrono::day(dia)};
  // The earlier check allows day 31 in every month; this one applies the calendar and refuses
  // dates such as 2023-02-29.
  if (!ymd.ok()) return ruim();
  const auto dias = std::chrono::sys_days(ymd);
  const auto t = dias + std::chrono::hours(hora) + std::chrono::minutes(minuto) +
                 std::chrono::seconds(segundo) - std::chrono::seconds(desvio);
  // The civil clock counts nanoseconds in 64 bits, which run out in 1677 and 2262: a date
  // outside that span is refused rather than wrapped around into another one.
  constexpr auto kLimite =
      std::chrono::duration_cast<std::chrono::seconds>(InstanteCivil::duration::max()) -
      std::chrono::seconds(1);
  // The comparison is made in whole seconds, before the conversion to nanoseconds could overflow.
  // The second held back in kLimite leaves room for the fraction added afterwards.
  if (t.time_since_epoch() > kLimite || t.time_since_epoch() < -kLimite) return ruim();
  return InstanteCivil(std::chrono::duration_cast<InstanteCivil::duration>(
      t.time_since_epoch() + std::chrono::nanoseconds(nanos)));
}

std::string prefixoDeLog(InstanteCivil t) {
  const std::time_t s = segundos(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  // s is rounded down, so the remainder is never negative and fits six digits: 0.25 s before 1970
  // gives s = -1 and 750000 microseconds.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch() -
                                                                            std::chrono::seconds(s))
                          .count();
  return fmt::format("{:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

namespace {

// The longest prefix of s of at most n bytes that does not split a UTF-8 sequence.
std::string_view cortarNaRuna(std::string_view s, std::size_t n) {
  // An invalid byte counts as one step, as in aspas. With "é" taking two bytes, "aé" cut at 2
  // keeps just "a", because the next step would end at 3.
  if (s.size() <= n) return s;
  std::size_t fim = 0;
  while (fim < s.size()) {
    const auto [r, tam] = runa(s, fim);
    const std::size_t passo = r < 0 ? 1 : tam;
    if (fim + passo > n) break;
    fim += passo;
  }
  return s.substr(0, fim);
}

std::string notaDeTamanho(std::size_t total) { return fmt::format("... ({} bytes)", total); }

}  // namespace

std::string paraLog(std::string_view valor, std::size_t limite) {
  // Text that fits and is fully printable is returned as it is; anything else is quoted. limite
  // counts bytes of the input, so the quotes, escapes and size note can make the result longer
  // than that.
  bool limpo = valor.size() <= limite;
  for (std::size_t i = 0; limpo && i < valor.size();) {
    const auto [r, n] = runa(valor, i);
    if (r < 0 || !imprimivel(r)) limpo = false;
    i += r < 0 ? 1 : n;
  }
  if (limpo) return std::string(valor);
  const std::string_view parte = cortarNaRuna(valor, limite);
  std::string out = aspas(parte);
  // The note gives the full size of the input, and appears only if something was cut, not when the
  // text was merely quoted.
  if (parte.size() < valor.size()) out += notaDeTamanho(valor.size());
  return out;
}

std::string jsonParaLog(std::string_view json, std::size_t limite) {
  const std::string_view parte = cortarNaRuna(json, limite);
  std::string out;
  out.reserve(parte.size());
  for (std::size_t i = 0; i < parte.size();) {
    const auto [r, n] = runa(parte, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(parte[i]));
      i += 1;
      continue;
    }
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(parte.substr(i, n));
    }
    i += n;
  }
  if (parte.size() < json.size()) out += notaDeTamanho(json.size());
  return out;
}

std::string urlSemUsuario(std::string_view url) {
  const auto esquema = url.find("://");
  const std::size_t inicio = esquema == std::string_view::npos ? 0 : esquema + 3;
  // The search for '@' is confined to the authority, so one in the path or query does not count.
  const auto fimAutoridade = url.find_first_of("/?#", inicio);
  const std::string_view autoridade = url.substr(
      inicio, fimAutoridade == std::string_view::npos ? url.npos : fimAutoridade - inicio);
  // The last '@' is used, so one inside the user part is removed with it. For the authority
  // "u:p@h" it is at index 3, and copying resumes at inicio + 4, the "h".
  const auto arroba = autoridade.rfind('@');
  if (arroba == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, inicio));
  out += url.substr(inicio + arroba + 1);
  return out;
}

std::string_view cortar(std::string_view s, std::size_t n) {
  // Cuts by bytes and may split a UTF-8 sequence, unlike cortarNaRuna. The result points into the
  // caller's text and must not outlive it.
  return s.size() <= n ? s : s.substr(0, n);
}

std::string duracaoDeLimite(std::chrono::milliseconds d) {
  // Whole seconds print as seconds, so 30000 ms gives "30s"; 1500 ms stays "1500ms" rather than
  // being rounded.
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string jsonCompacto(const nlohmann::json& j) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the library's default
  // handler would throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonCompacto(const nlohmann::ordered_json& j) {
  // ordered_json writes members in insertion order, whereas the plain json overload writes them
  // sorted by key.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string jsonIndentado(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonIndentado(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Removes every trailing slash, not just one, so a text made only of slashes becomes empty.
std::string semBarraFinal(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 sequences pass through
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

bool igualSemCaixa(std::string_view a, std::string_view b) {
  const auto baixa = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Sizes are compared first because this form of std::equal assumes b is at least as long as a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return baixa(x) == baixa(y); });
}

std::string_view aparar(std::string_view s) {
  constexpr std::string_view kBrancos = " \t\n\v\f\r";
  const auto ini = s.find_first_not_of(kBrancos);
  // Blank or empty text ends here, so the search from the end below is certain to find a
  // character.
  if (ini == std::string_view::npos) return {};
  return s.substr(ini, s.find_last_not_of(kBrancos) - ini + 1);
}

}  // namespace zelto
