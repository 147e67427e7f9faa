zelto_alvo(anuncio LIBS zelto_browser)
