zelto_alvo(quadro_grande LIBS zelto_canal)
