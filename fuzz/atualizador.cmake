# The release channel's envelope and manifest, the version order and the update state file.
zelto_alvo(manifesto LIBS zelto_atualizador)
