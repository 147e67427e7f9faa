#!/usr/bin/env bash
# scripts/demo's stop: the demo runs from this build (nothing is built) until its agent is up, then
# ends each way a user ends it. Afterwards it has said "demo: parando" and nothing runs with HOME
# in its folder: not the session bus, the keyring daemon, the reference service, the agent or its
# browser.
#
# Usage: demo_test.sh BUILD_DIR
set -euo pipefail
fonte=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)

t=$(mktemp -d /tmp/zelto-teste-demo-XXXXXX)
trap 'rm -rf "$t"' EXIT
falhas=0
falha() {
  echo "FALHA: $*" >&2
  falhas=$((falhas + 1))
}

# "pid name" of every process whose HOME is in the folder $1.
processos() {
  local f
  [ -n "$1" ] || return 0
  for f in $(env -u HOME grep -lszE "^HOME=$1(/.*)?\$" /proc/[0-9]*/environ); do
    f=${f%/environ}
    echo "${f#/proc/} $(cat "$f/comm" 2>/dev/null)"
  done
}

# esperar SECONDS COMMAND...: true once the command succeeds, false when the time is up.
esperar() {
  local fim=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < fim)) || return 1
    sleep 0.1
  done
}
vivo() { kill -0 "$1" 2>/dev/null; }
morto() { ! vivo "$1"; }

# caso NAME HOW MEANS BUILD: starts the demo from BUILD in a session of its own, as a terminal
# starts its foreground job (HOW "terminal": Ctrl-C has its default action) or as a script starts
# a background job (HOW "fundo": Ctrl-C ignored from the start), ends it by MEANS and checks what
# is left. MEANS "int": SIGINT to the whole process group, as Ctrl-C does; "term": SIGTERM to the
# script alone; "fim": nothing, the demo ends by itself.
caso() {
  local nome=$1 como=$2 meio=$3 build_caso=$4
  local saida="$t/$nome.saida" pid demo p status=0
  echo "== $nome"
  if [ "$como" = terminal ]; then
    ZELTO_DEMO_BUILD="$build_caso" setsid env --default-signal=INT "$fonte/scripts/demo" \
      >"$saida" 2>&1 </dev/null &
  else
    ZELTO_DEMO_BUILD="$build_caso" setsid "$fonte/scripts/demo" >"$saida" 2>&1 </dev/null &
  fi
  pid=$!
  if [ "$meio" != fim ]; then
    # The agent's tray is up: the session bus, the keyring and the reference service run too.
    if ! esperar 120 grep -qs "bandeja no ar" "$saida"; then
      falha "$nome: o agente nao subiu"
      cat "$saida" >&2
    fi
    demo=$(sed -n 's|^config publica: \(/tmp/zelto-demo-[^/]*\)/.*|\1|p' "$saida")
    [ -n "$demo" ] || falha "$nome: a demo nao pareou"
    local antes
    antes=$(processos "$demo")
    for p in dbus-daemon gnome-keyring-d zelto-referenci zelto-vidudo; do
      grep -q " $p$" <<<"$antes" || falha "$nome: $p nao rodava antes da parada"
    done
    [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" = "$pid" ] || falha "$nome: a demo nao lidera o grupo"
    case "$meio" in
      int) kill -INT -- "-$pid" ;;
      term) kill -TERM "$pid" ;;
    esac
  fi
  if ! esperar 60 morto "$pid"; then
    falha "$nome: a demo nao terminou"
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  wait "$pid" || status=$?
  grep -qx "demo: parando" "$saida" || falha "$nome: sem \"demo: parando\""
  grep -q "^demo: arquivos em /tmp/zelto-demo-" "$saida" || falha "$nome: a demo nao disse sua pasta"
  [ "$status" -ne 0 ] || falha "$nome: status 0"
  demo=$(sed -n 's|^\(demo: arquivos em\|config publica:\) \(/tmp/zelto-demo-[^/]*\).*|\2|p' "$saida" |
    head -n 1)
  [ -n "$demo" ] || return 0
  local restam
  restam=$(processos "$demo")
  if [ -n "$restam" ]; then
    falha "$nome: ficaram rodando: $(tr '\n' ' ' <<<"$restam")"
    kill -KILL $(cut -d' ' -f1 <<<"$restam") 2>/dev/null || true
  fi
  rm -rf "$demo"
}

caso ctrl-c-num-terminal terminal int "$build"
# A script that puts the demo in the background hands it Ctrl-C ignored.
caso ctrl-c-num-job-de-fundo fundo int "$build"
caso sigterm-ao-script terminal term "$build"
# An error ends the script (here the pairing fails) after the bus, the keyring and the service
# are up.
mkdir -p "$t/build-falho/referencia"
ln -s "$build/referencia/zelto-referencia" "$t/build-falho/referencia/zelto-referencia"
printf '#!/bin/sh\nexit 1\n' >"$t/build-falho/zelto-vidudo"
chmod +x "$t/build-falho/zelto-vidudo"
caso fim-por-erro terminal fim "$t/build-falho"

[ "$falhas" -eq 0 ] || exit 1
echo "demo: ok"
