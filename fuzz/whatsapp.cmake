zelto_alvo(wa_rota LIBS zelto_whatsapp zelto_rede)
zelto_alvo(wa_linha_cliente LIBS zelto_whatsapp)
zelto_alvo(wa_midia LIBS zelto_whatsapp zelto_rede)
