// Media sources, the address guard of the media client (as a table, and on real connections to
// loopback servers through a resolver override), MIME sniffing signatures and the QR picture.

#include "whatsapp/midia.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/cliente_http.h"
#include "fakes/servidor_falso.h"
#include "fakes/temporario.h"
#include "rede/http.h"
#include "whatsapp/qr_png.h"
#include "whatsapp/whatsapp.h"

namespace zelto::whatsapp {
namespace {

using zelto::teste::clienteHttp;
using zelto::teste::ServidorFalso;

TEST(GuardaTest, TabelaDeEnderecos) {
  struct Caso {
    const char* discado;
    const char* erro;  // nullptr: allowed
  } casos[] = {
      {"127.0.0.1:80", "destino interno recusado: 127.0.0.1"},
      {"127.255.0.9:443", "destino interno recusado: 127.255.0.9"},
      {"10.1.2.3:443", "destino interno recusado: 10.1.2.3"},
      {"172.16.0.1:80", "destino interno recusado: 172.16.0.1"},
      {"172.31.255.255:80", "destino interno recusado: 172.31.255.255"},
      {"192.168.1.1:80", "destino interno recusado: 192.168.1.1"},
      {"169.254.169.254:80", "destino interno recusado: 169.254.169.254"},
      {"224.0.0.251:5353", "destino interno recusado: 224.0.0.251"},
      {"239.1.1.1:80", "destino interno recusado: 239.1.1.1"},
      {"0.0.0.0:80", "destino interno recusado: 0.0.0.0"},
      {"[::1]:80", "destino interno recusado: ::1"},
      {"[::]:80", "destino interno recusado: ::"},
      {"[fe80::1]:80", "destino interno recusado: fe80::1"},
      {"[fd12:3456::1]:80", "destino interno recusado: fd12:3456::1"},
      {"[ff02::1]:80", "destino interno recusado: ff02::1"},
      {"[ff01::1]:80", "destino interno recusado: ff01::1"},
      {"[::ffff:10.0.0.1]:443", "destino interno recusado: ::ffff:10.0.0.1"},
      {"[::ffff:127.0.0.1]:443", "destino interno recusado: ::ffff:127.0.0.1"},
      {"exemplo.com:80", "endereco ilegivel: exemplo.com:80"},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"100.64.0.1:443", nullptr},
      {"172.32.0.1:80", nullptr},
      {"8.8.8.8:53", nullptr},
      {"[2001:db8::1]:443", nullptr},
      {"[::ffff:8.8.8.8]:443", nullptr},
      {"198.18.0.1:80", nullptr},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.discado);
    auto r = guardarDestino(c.discado);
    if (c.erro == nullptr) {
      EXPECT_TRUE(r);
    } else {
      // ASSERT leaves the whole test, so later rows do not run after a failure here. It has to
      // stop, because the next line reads an error that a success does not hold.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().mensagem(), c.erro);
    }
  }
}

// The text after the comma is decoded as Base64, and the MIME type is what stands between "data:"
// and the first semicolon or comma. Line breaks in the payload are skipped but a space is not: "aG
// k=" fails at byte 2. Offsets count within the Base64 text, so "data:a,aGk" reports byte 0, where
// its unpadded group begins. The prefix is case-sensitive: "DATA:x,aGk=" is read whole as Base64
// and fails at its colon, byte 4.
TEST(BytesDaMidiaTest, DataUriEBase64) {
  struct Caso {
    const char* origem;
    const char* bytes;
    const char* mime;
    const char* erro;
  } casos[] = {
      {"data:image/png;base64,aGk=", "hi", "image/png", nullptr},
      {"data:text/plain,aGk=", "hi", "text/plain", nullptr},  // decoded as Base64 regardless
      {"data:,aGk=", "hi", "", nullptr},
      {"data:image/png;base64,aG\r\nk=", "hi", "image/png", nullptr},
      {"data:image/png;base64", nullptr, nullptr, "data URI sem virgula"},
      {"data:a,aGk", nullptr, nullptr, "illegal base64 data at input byte 0"},
      {"aGk=", "hi", "", nullptr},
      {"aG k=", nullptr, nullptr, "illegal base64 data at input byte 2"},
      {"DATA:x,aGk=", nullptr, nullptr, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.origem);
    auto r = bytesDaMidia(c.origem, clienteHttp(), opcoesClienteMidia());
    if (c.erro != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().mensagem(), c.erro);
      // Error rows leave bytes and mime null, and comparing a std::string with a null pointer is
      // undefined, so they must not reach the checks below.
      continue;
    }
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->bytes, c.bytes);
    EXPECT_EQ(r->mime, c.mime);
  }
}

// The media client with the real guard, except for the one loopback address the test serves
// the first hop from.
OpcoesHttpWa clienteQuePermite(const std::string& discado) {
  OpcoesHttpWa o = opcoesClienteMidia();
  // The address is captured by value because the returned options outlive this function's
  // parameter.
  o.guarda = [discado](std::string_view d) -> Resultado<> {
    if (d == discado) return {};
    return guardarDestino(d);
  };
  return o;
}

TEST(ClienteMidiaTest, NomeQueResolveParaLoopbackEhRecusadoSemConectar) {
  ServidorFalso s;
  s.responder("/m", {200, "segredo interno"});
  OpcoesHttpWa o = opcoesClienteMidia();
  // The entry has libcurl's form name:port:address, so the name resolves to loopback without any
  // DNS server, and only for this port.
  o.resolver = {fmt::format("interno.teste:{}:127.0.0.1", s.porta())};
  auto r = bytesDaMidia(fmt::format("http://interno.teste:{}/m", s.porta()), clienteHttp(), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().mensagem().find("destino interno recusado: 127.0.0.1"), std::string::npos)
      << r.error().mensagem();
  EXPECT_TRUE(r.error().tem(Tipo::Recusado));
  // No accepted connection means the guard ran on the resolved address before the socket was
  // connected, not after a response came back.
  EXPECT_EQ(s.conexoesAceitas(), 0);
}

TEST(ClienteMidiaTest, RedirecionamentoParaEnderecoInternoEhRecusadoNaConexaoDele) {
  ServidorFalso publico, interno;
  interno.responder("/m", {200, "segredo interno"});
  publico.responder("/r", {302, "", {{"Location", interno.url("/m")}}});
  publico.responder("/ok", {200, "abc", {{"Content-Type", "image/gif; x=1"}}});
  OpcoesHttpWa o = clienteQuePermite(fmt::format("127.0.0.1:{}", publico.porta()));
  auto r = bytesDaMidia(publico.url("/r"), clienteHttp(), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().mensagem().find("destino interno recusado: 127.0.0.1"), std::string::npos)
      << r.error().mensagem();
  // One request here shows that the first hop was really made, so the refusal belongs to the
  // connection the redirect asked for.
  EXPECT_EQ(publico.pedidos().size(), 1u);
  EXPECT_EQ(interno.conexoesAceitas(), 0);  // refused before any byte was sent

  auto ok = bytesDaMidia(publico.url("/ok"), clienteHttp(), o);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, "abc");
  EXPECT_EQ(ok->mime, "image/gif; x=1");  // Content-Type as sent
}

TEST(ClienteMidiaTest, CorpoCortadoNoLimiteSemErroENaoHaProxy) {
  ServidorFalso s;
  s.responder("/grande", {200, std::string(100000, 'x')});
  // The proxy would fail if it were used.
  rede::ClienteHttp comProxy(Variaveis({"http_proxy=http://127.0.0.1:9"}));
  OpcoesHttpWa o = clienteQuePermite(fmt::format("127.0.0.1:{}", s.porta()));
  o.maxBytes = 1000;
  // The body has 100000 bytes and the limit is 1000, so success with exactly the first 1000 shows
  // that reaching the limit cuts the body instead of failing. Success also shows that http_proxy
  // was left out of a media fetch.
  auto r = bytesDaMidia(s.url("/grande"), comProxy, o);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->bytes, std::string(1000, 'x'));
}

// Media fetches and webhook notices trust the roots every other request trusts, the file that
// SSL_CERT_FILE names included (libcurl on its own would ignore it).
TEST(ClienteMidiaTest, TlsConfiaNasRaizesDoAgente) {
  ServidorFalso seguro(zelto::teste::OpcoesServidorFalso{.tls = true});
  seguro.responder("/m", {200, "ok"});
  zelto::teste::DiretorioTemporario tmp;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a client reads it.
  std::ofstream(tmp / "raizes.pem") << seguro.certificadoPem();
  const struct {
    const char* nome;
    OpcoesHttpWa o;
  } casos[] = {
      {"midia", clienteQuePermite(fmt::format("127.0.0.1:{}", seguro.porta()))},
      {"webhook", OpcoesWhatsapp{}.webhook},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The variables are created anew for each row, so SSL_CERT_FILE from the previous row cannot
    // make the first, failing exchange succeed.
    Variaveis variaveis;
    rede::ClienteHttp semRaizDoTeste(variaveis);
    // This exchange has to fail: otherwise the success below would not show that the added root
    // made the difference.
    EXPECT_FALSE(trocarHttp(semRaizDoTeste, c.o, "GET", seguro.url("/m"), {}, std::nullopt));
    variaveis.definir("SSL_CERT_FILE", (tmp / "raizes.pem").string());
    rede::ClienteHttp http(variaveis);
    auto r = trocarHttp(http, c.o, "GET", seguro.url("/m"), {}, std::nullopt);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->corpo, "ok");
  }
}

TEST(FarejarTest, AssinaturasPublicadas) {
  using namespace std::string_literals;
  struct Caso {
    // A std::string with the s suffix keeps embedded zero bytes, where a plain literal would end
    // at the first one. Hex escapes take as many hex digits as follow, so the A of AVI and AIFF is
    // written \x41, and "ftyp" starts a new literal because f is a hex digit.
    std::string bytes;
    const char* mime;
  } casos[] = {
      {" \t<!DOCTYPE html>", "text/html"},
      {"<html>", "text/html"},
      {"<HEAD ", "text/html"},
      {"<script>", "text/html"},
      {"<iframe>", "text/html"},
      {"<h1>", "text/html"},
      {"<div>", "text/html"},
      {"<font>", "text/html"},
      {"<table>", "text/html"},
      {"<a>", "text/html"},
      {"<style>", "text/html"},
      {"<title>", "text/html"},
      {"<b>", "text/html"},
      {"<body>", "text/html"},
      {"<br>", "text/html"},
      {"<p>", "text/html"},
      {"<!-- x", "text/html"},
      {"<htmlx", "text/plain"},
      {"\n<?xml version", "text/xml"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFxx", "text/plain"},
      {"\xFF\xFExx", "text/plain"},
      {"\xEF\xBB\xBFx", "text/plain"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {".snd", "audio/basic"},
      {"FORM\x00\x00\x00\x10\x41IFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x00\x00mp41"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"\xFF\xFB\x90\x64"s + std::string(257, '\x01') + "\xFF\xFB\x90\x64", "audio/mpeg"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"texto simples\r\n", "text/plain"},
      {"", "text/plain"},
      {"\x00\x01\x02"s, "application/octet-stream"},
      {"bin\x1B\x0E", "application/octet-stream"},
  };
  // Leading white space is skipped before a tag is matched, in either case, and the tag must be
  // ended by a space or ">": "<HEAD " is HTML but "<htmlx" is plain text.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.mime + (": " + c.bytes));
    EXPECT_EQ(farejarMime(c.bytes), c.mime);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(farejarMime(std::string(512, 'a') + '\x01'), "text/plain");
}

TEST(QrPngTest, ImagemDe320PixelsQueOLeitorDecodifica) {
  const std::string codigo = "2@AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/=,XyZ,aBc,1234567890";
  auto png = pngDoQr(codigo);
  ASSERT_TRUE(png) << png.error().mensagem();
  // The checks below read up to byte 23: 8 of signature, 4 of chunk length, 4 of chunk type, then
  // 4 each for width and height.
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1A\n");
  auto be32 = [&](std::size_t i) {
    // PNG integers are big-endian. Reading through unsigned char keeps bytes of 0x80 and above
    // from being sign-extended before the shifts.
    const auto* u = reinterpret_cast<const unsigned char*>(png->data() + i);
    return (u[0] << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
  };
  EXPECT_EQ(be32(16), kLadoQr);  // IHDR width
  EXPECT_EQ(be32(20), kLadoQr);  // IHDR height
  const zelto::teste::DiretorioTemporario tmp;
  const auto arquivo = tmp / "qr.png";
  std::ofstream(arquivo, std::ios::binary) << *png;
  // popen starts a shell, so it succeeds even when zbarimg is not installed; the test then fails
  // at the comparison with an empty text.
  std::FILE* p = ::popen(("zbarimg --raw -q " + arquivo.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string lido;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) lido += buf;
  ::pclose(p);
  EXPECT_EQ(lido, codigo + "\n");
  // Lower-case letters need the byte mode of QR, whose largest symbol holds 2953 bytes, so 4000 of
  // them cannot be encoded.
  EXPECT_FALSE(pngDoQr(std::string(4000, 'x')));  // does not fit at a readable scale
}

}  // namespace
}  // namespace zelto::whatsapp
