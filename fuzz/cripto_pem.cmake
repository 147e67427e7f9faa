zelto_alvo(cripto_pem LIBS zelto_base)
