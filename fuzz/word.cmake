zelto_alvo(word LIBS zelto_word)
