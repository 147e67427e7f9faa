zelto_alvo(wa_rota LIBS zelto_whatsapp)
