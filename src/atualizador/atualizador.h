#pragma once
// Self-update: the signed release manifest (manifesto.h), the download, swap, confirmation and
// rollback (instalacao.h), and the update loop with its request queue (laco.h). Thread rules in
// each header.

#include "atualizador/disco.h"
#include "atualizador/filho.h"
#include "atualizador/instalacao.h"
#include "atualizador/laco.h"
#include "atualizador/manifesto.h"
#include "atualizador/unidade.h"
