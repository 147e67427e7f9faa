zelto_alvo(linha_comando LIBS zelto_agente)
