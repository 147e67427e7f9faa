zelto_alvo(estado_local LIBS zelto_desktop)
