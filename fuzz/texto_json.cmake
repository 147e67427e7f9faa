zelto_alvo(texto_json LIBS zelto_base)
