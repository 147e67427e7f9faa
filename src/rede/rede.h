#pragma once
// The network clients: HTTP (libcurl) and WebSocket (Beast) on the network loop, the splice of
// two WebSocket connections, and the proxy choice they share.

#include "rede/emenda.h"
#include "rede/http.h"
#include "rede/url.h"
#include "rede/websocket.h"
