zelto_alvo(canal LIBS zelto_nucleo)
