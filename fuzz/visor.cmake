zelto_alvo(visor LIBS zelto_visor SQLite::SQLite3)
