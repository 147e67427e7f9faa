#pragma once
// The network clients: HTTP (libcurl) and WebSocket (Beast), and the proxy choice they share.

#include "rede/http.h"
#include "rede/url.h"
#include "rede/websocket.h"
#include "rede/emenda.h"
