zelto_alvo(config LIBS zelto_identidade)
