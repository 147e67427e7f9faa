#include "rede/url.h"

#include <string>

#include <gtest/gtest.h>

namespace zelto::rede {
namespace {

TEST(UrlTest, AnalisaEnderecosValidos) {
  struct Caso {
    const char* entrada;
    const char* esquema;
    const char* host;
    int porta;
    bool explicita;
    const char* alvo;
    const char* hostPorta;
    const char* cabecalhoHost;
  };
  const Caso casos[] = {
      {"https://Exemplo.COM/a/b?c=1#frag", "https", "exemplo.com", 443, false, "/a/b?c=1",
       "exemplo.com:443", "exemplo.com"},
      {"ws://127.0.0.1:8080", "ws", "127.0.0.1", 8080, true, "/", "127.0.0.1:8080",
       "127.0.0.1:8080"},
      {"WSS://[::1]:9/x", "wss", "::1", 9, true, "/x", "[::1]:9", "[::1]:9"},
      {"http://h?x=1", "http", "h", 80, false, "/?x=1", "h:80", "h"},
      {"http://h:/p", "http", "h", 80, false, "/p", "h:80", "h"},
      {"http://gw.teste//vidudo/tunnel?nonce=ab12", "http", "gw.teste", 80, false,
       "//vidudo/tunnel?nonce=ab12", "gw.teste:80", "gw.teste"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.entrada);
    auto u = analisarUrl(c.entrada);
    ASSERT_TRUE(u.has_value()) << u.error().mensagem();
    EXPECT_EQ(u->esquema, c.esquema);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->porta, c.porta);
    EXPECT_EQ(u->portaExplicita, c.explicita);
    EXPECT_EQ(u->alvo, c.alvo);
    EXPECT_EQ(u->hostPorta(), c.hostPorta);
    EXPECT_EQ(u->cabecalhoHost(), c.cabecalhoHost);
  }
  auto comUsuario = analisarUrl("http://eu:se%40nha@proxy:3128");
  ASSERT_TRUE(comUsuario.has_value());
  EXPECT_EQ(comUsuario->usuario, "eu:se%40nha");
  EXPECT_EQ(comUsuario->host, "proxy");
}

TEST(UrlTest, RecusaEnderecosInvalidos) {
  const char* casos[] = {"",
                         "ftp://h/",
                         "file:///etc/passwd",
                         "http://",
                         "http:///caminho",
                         "http://h:0/",
                         "http://h:70000/",
                         "http://h:8a/",
                         "http://h x/",
                         "http://h/\x01",
                         "sem-esquema/caminho",
                         "http://[::1/",
                         "http://[zz]/",
                         "http://[::1]x/",
                         "http://a:b:c/"};
  for (const char* c : casos) {
    SCOPED_TRACE(c);
    auto u = analisarUrl(c);
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(u.error().tem(Tipo::Invalido));
  }
}

// Judged on the address as written, before any lookup: a name that merely resolves to loopback
// does not count, and only the two plain schemes are checked.
TEST(UrlTest, TextoClaroSoParaLoopback) {
  struct Caso {
    const char* url;
    bool aceito;
  };
  const Caso casos[] = {
      {"http://127.0.0.1:8080/api", true},
      {"http://127.8.9.10", true},
      {"ws://[::1]:9/vidudo", true},
      {"http://LOCALHOST:1", true},
      {"ws://localhost", true},
      {"https://backend.exemplo", true},
      {"wss://10.0.0.1/ws", true},
      {"http://10.0.0.1", false},
      {"http://localhost.exemplo", false},
      {"ws://127.0.0.1.nip.io", false},
      {"http://0.0.0.0:80", false},
      {"http://[::2]", false},
      {"ws://gateway.exemplo/vidudo", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.url);
    auto r = exigirCifraForaDoLoopback(c.url);
    EXPECT_EQ(r.has_value(), c.aceito);
    if (!r) {
      EXPECT_TRUE(r.error().tem(Tipo::Recusado));
      EXPECT_NE(r.error().mensagem().find(std::string("\"") + c.url + "\""), std::string::npos)
          << r.error().mensagem();
    }
  }
  EXPECT_TRUE(exigirCifraForaDoLoopback("nao e url").error().tem(Tipo::Invalido));
}

TEST(UrlTest, EscolheProxyComoAsVariaveisDoSistema) {
  struct Caso {
    const char* url;
    AmbienteProxy ambiente;
    const char* esperado;
  };
  const AmbienteProxy ambos{"http://p-http:3128", "http://p-https:3129", ""};
  auto com = [&](const char* noProxy) {
    return AmbienteProxy{ambos.httpProxy, ambos.httpsProxy, noProxy};
  };
  const Caso casos[] = {
      {"http://exemplo.com/x", ambos, "http://p-http:3128"},
      {"ws://exemplo.com/x", ambos, "http://p-http:3128"},
      {"https://exemplo.com/x", ambos, "http://p-https:3129"},
      {"wss://exemplo.com/x", ambos, "http://p-https:3129"},
      {"https://exemplo.com/", {"http://so-http:1", "", ""}, ""},
      {"http://exemplo.com/", {"proxy.local:8080", "", ""}, "http://proxy.local:8080"},
      {"https://exemplo.com/", {"", "https://seguro:443", ""}, "https://seguro:443"},
      {"http://exemplo.com/", {"socks5://s:1080", "", ""}, "socks5://s:1080"},
      // Loopback never goes through a proxy, whatever no_proxy says.
      {"http://localhost:8080/", ambos, ""},
      {"http://127.0.0.5/", ambos, ""},
      {"ws://[::1]:9/", ambos, ""},
      {"http://[::ffff:127.0.0.1]/", ambos, ""},
      {"http://localhost.exemplo.com/", ambos, "http://p-http:3128"},
      {"http://10.1.2.3/", com("10.0.0.0/8"), ""},
      {"http://11.1.2.3/", com("10.0.0.0/8"), "http://p-http:3128"},
      {"http://10.0.0.1/", com("10.0.0.2"), "http://p-http:3128"},
      {"http://10.0.0.2/", com("10.0.0.2"), ""},
      {"http://[2001:db8::1]/", com("2001:db8::/32"), ""},
      {"http://[2001:db8::1]/", com("[2001:db8::1]:80"), ""},
      {"http://[2001:db8::1]:81/", com("[2001:db8::1]:80"), "http://p-http:3128"},
      {"http://exemplo.com/", com("exemplo.com"), ""},
      {"http://a.exemplo.com/", com("exemplo.com"), ""},
      {"http://naoexemplo.com/", com("exemplo.com"), "http://p-http:3128"},
      {"http://exemplo.com/", com(".exemplo.com"), "http://p-http:3128"},
      {"http://a.exemplo.com/", com(".exemplo.com"), ""},
      {"http://a.exemplo.com/", com("*.exemplo.com"), ""},
      {"http://exemplo.com:8080/", com("exemplo.com:9090"), "http://p-http:3128"},
      {"http://exemplo.com:8080/", com("exemplo.com:8080"), ""},
      {"https://exemplo.com/", com("exemplo.com:443"), ""},
      {"http://EXEMPLO.com/", com(" outro.org , Exemplo.COM "), ""},
      {"http://qualquer.coisa/", com("*"), ""},
      {"http://qualquer.coisa/", com(",,  ,"), "http://p-http:3128"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.url) + " no_proxy=" + c.ambiente.noProxy);
    auto u = analisarUrl(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(escolherProxy(*u, c.ambiente), c.esperado);
  }
}

TEST(AmbienteTest, MaiusculaVenceEMinusculaServeSozinha) {
  const Variaveis v({"HTTP_PROXY=http://maiuscula:1", "http_proxy=http://minuscula:2",
                     "https_proxy=http://so-minuscula:3", "no_proxy=interno", "NO_PROXY="});
  const AmbienteProxy a = lerAmbienteProxy(v);
  EXPECT_EQ(a.httpProxy, "http://maiuscula:1");
  EXPECT_EQ(a.httpsProxy, "http://so-minuscula:3");
  EXPECT_EQ(a.noProxy, "interno");
}

}  // namespace
}  // namespace zelto::rede
