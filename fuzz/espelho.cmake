zelto_alvo(espelho LIBS zelto_espelho)
