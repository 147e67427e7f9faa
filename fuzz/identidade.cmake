# The backend's answers that the device identity decodes: challenge, pairing, renewal.
zelto_alvo(desafio LIBS zelto_identidade nlohmann_json::nlohmann_json)
zelto_alvo(pareamento LIBS zelto_identidade nlohmann_json::nlohmann_json)
zelto_alvo(renovacao LIBS zelto_identidade nlohmann_json::nlohmann_json)
