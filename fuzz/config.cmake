zelto_alvo(config LIBS zelto_nucleo)
