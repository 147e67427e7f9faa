zelto_alvo(base64 LIBS zelto_base)
zelto_alvo(textos LIBS zelto_base)
