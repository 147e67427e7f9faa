zelto_alvo(canal LIBS zelto_canal)
