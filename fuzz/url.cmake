zelto_alvo(url LIBS zelto_rede)
