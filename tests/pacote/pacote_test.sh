#!/usr/bin/env bash
# Builds the Debian package once from this release build and checks it: lintian, the file list
# and modes, the whole assembled runtime inside it, an install into a throwaway dpkg root (the
# entries, the user unit, the installed agent's -h, the start-at-login launcher and the user's
# own copy of the agent), the installed agent updating itself as an ordinary user against the
# reference service, then remove and purge leaving nothing behind. The package carries the agent
# linked with the tests' release key, which the reference service signs with.
#
# Usage: pacote_test.sh BUILD_DIR SEMENTE CHAVE   (the release key's seed and public half; the
#        runtime is ZELTO_TESTE_RUNTIME or <source>/build/runtime)
set -euo pipefail
fonte=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
semente_release=$2
chave_release=$3
runtime=${ZELTO_TESTE_RUNTIME:-$fonte/build/runtime}

t=$(mktemp -d /tmp/zelto-teste-pacote-XXXXXX)
pids=()
encerrar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Agents of the test's user, started by the launcher or by an update.
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in
      "$t"/*) kill -9 "${p#/proc/}" 2>/dev/null || true ;;
    esac
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$t"
}
trap encerrar EXIT
falhas=0
falha() {
  echo "FALHA: $*" >&2
  falhas=$((falhas + 1))
}
tem() { grep -qF -- "$2" <<<"$1" || falha "$3: falta \"$2\""; }

deb=$(ZELTO_CHAVE_RELEASE="$chave_release" "$fonte/scripts/pacote" --build "$build" \
  --programa "$build/tests/atualizador/zelto-vidudo-teste" --runtime "$runtime" --saida "$t" |
  tail -n 1)
[ -f "$deb" ] || {
  echo "FALHA: scripts/pacote nao fez o pacote" >&2
  exit 1
}
case "$(basename "$deb")" in
  zelto-vidudo_*_amd64.deb) ;;
  *) falha "nome do pacote: $(basename "$deb")" ;;
esac

echo "== lintian"
# Every tag that is not fixed is overridden with its reason in pacote/lintian-overrides.
lintian --fail-on error,warning --allow-root "$deb" || falha "lintian"

echo "== campos de controle"
controle=$(dpkg-deb -f "$deb")
depende=$(dpkg-deb -f "$deb" Depends)
tem "$depende" "nodejs (>= " "Depends"
tem "$depende" "chromium" "Depends"
tem "$depende" "libc6" "Depends"
tem "$(dpkg-deb -f "$deb" Recommends)" "libsecret-tools, gnome-keyring" "Recommends"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || falha "Architecture: $controle"

echo "== arquivos e modos"
lista=$(dpkg-deb -c "$deb" | awk '{ m = $1; d = $2; $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print m, d, $0 }')
# Mode, owner and path (with its link target) of what the package must hold.
while read -r modo dono caminho; do
  grep -qxF -- "$modo $dono $caminho" <<<"$lista" || falha "falta $modo $dono $caminho"
done <<'LISTA'
-rwxr-xr-x root/root ./opt/zelto/bin/zelto-vidudo
-rwxr-xr-x root/root ./opt/zelto/bin/zelto-vidudo-sessao
-rwxr-xr-x root/root ./opt/zelto/bin/abrir-espelho
lrwxrwxrwx root/root ./usr/bin/zelto-vidudo -> /opt/zelto/bin/zelto-vidudo
-rw-r--r-- root/root ./opt/zelto/runtime/launch-server.mjs
-rw-r--r-- root/root ./opt/zelto/runtime/package-lock.json
-rw-r--r-- root/root ./opt/zelto/runtime/node_modules/playwright-core/package.json
lrwxrwxrwx root/root ./opt/zelto/runtime/node/bin/node -> /usr/bin/node
-rw-r--r-- root/root ./usr/lib/systemd/user/zelto-vidudo.service
-rw-r--r-- root/root ./etc/xdg/autostart/zelto-vidudo.desktop
-rw-r--r-- root/root ./usr/share/applications/zelto-vidudo.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/zelto-agente.svg
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/zelto-agente.png
-rw-r--r-- root/root ./usr/share/man/man1/zelto-vidudo.1.gz
-rw-r--r-- root/root ./usr/share/doc/zelto-vidudo/copyright
LISTA
estranhos=$(awk '$2 != "root/root" || $1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--|lrwxrwxrwx)$/' <<<"$lista")
[ -z "$estranhos" ] || falha "donos ou modos fora do padrao:
$estranhos"
# Node and Chromium come from their packages, never from this one.
embutidos=$(grep -E '^-.* \./opt/zelto/.*/(node|nodejs|chrome|chromium)$' <<<"$lista" || true)
[ -z "$embutidos" ] || falha "Node ou Chromium embutido: $embutidos"

# Everything runtime/montar assembled is packaged, whatever it holds (the WhatsApp client too).
(cd "$runtime" && find . -mindepth 1 ! -path ./node_modules/.zelto-lock.sha256 \
  ! \( -path '*/node_modules/*' -type f \( -name '.eslintrc' -o -name '.eslintrc.*' \
  -o -name '.npmignore' -o -name '.gitattributes' -o -name '.gitignore' \) \) -printf '%P\n') |
  LC_ALL=C sort >"$t/montado"
# The path is everything after the mode and the owner: npm modules hold names with blanks.
awk '{ p = $0; sub(/^[^ ]+ [^ ]+ /, "", p); sub(/ -> .*/, "", p); if (p ~ /^\.\/opt\/zelto\/runtime\/./) { sub(/^\.\/opt\/zelto\/runtime\//, "", p); sub(/\/$/, "", p); print p } }' \
  <<<"$lista" | LC_ALL=C sort >"$t/empacotado"
diff "$t/montado" "$t/empacotado" >"$t/diferenca" || falha "o runtime empacotado difere do montado:
$(head -20 "$t/diferenca")"

echo "== instalar numa raiz descartavel"
r="$t/raiz"
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
# The maintainer scripts run outside the root (DPKG_ROOT set): nothing on this machine is stopped.
# Without root, fakeroot lets dpkg write root-owned files into the throwaway root.
como_root=()
[ "$(id -u)" -eq 0 ] || como_root=(fakeroot)
dpkg_r() {
  "${como_root[@]}" dpkg --root="$r" --log=/dev/null --force-script-chrootless --force-depends \
    "$@" 2>&1
}
saida=$(dpkg_r -i "$deb") || falha "dpkg -i: $saida"
tem "$saida" "zelto-vidudo -parear CODIGO -backend URL_DO_BACKEND -gateway URL_DO_GATEWAY" "proximo passo"
tem "$saida" "systemctl --user enable --now zelto-vidudo" "proximo passo"

uso=$("$r/opt/zelto/bin/zelto-vidudo" -h 2>&1) || falha "zelto-vidudo -h instalado"
tem "$uso" "-parear string" "zelto-vidudo -h"
[ "$(readlink "$r/usr/bin/zelto-vidudo")" = /opt/zelto/bin/zelto-vidudo ] || falha "link em /usr/bin"
# The manual page carries every option of -h and every mode of the README's table.
manual=$(zcat "$r/usr/share/man/man1/zelto-vidudo.1.gz")
for opcao in $(sed -n 's/^  -\([a-z-]*\).*/\1/p' <<<"$uso"); do
  tem "$manual" "\\fB\\-${opcao//-/\\-}\\fR" "manual"
done
for modo in uninstall pair "mirror pass" "status window" serve; do
  tem "$manual" "\\fB$modo\\fR: \\fBzelto\\-vidudo" "manual"
done

desktop-file-validate "$r/usr/share/applications/zelto-vidudo.desktop" \
  "$r/etc/xdg/autostart/zelto-vidudo.desktop" || falha "desktop-file-validate"
app=$(cat "$r/usr/share/applications/zelto-vidudo.desktop")
tem "$app" "Name=ZELTO" "entrada do aplicativo"
tem "$app" "Exec=/usr/bin/zelto-vidudo -janela" "entrada do aplicativo"
tem "$app" "Icon=zelto-agente" "entrada do aplicativo"
tem "$(cat "$r/etc/xdg/autostart/zelto-vidudo.desktop")" "Exec=/opt/zelto/bin/zelto-vidudo-sessao" "autostart"

# The unit is checked with its commands pointed into the root, where they are installed, and its
# manual page looked up there.
unidade=$(cat "$r/usr/lib/systemd/user/zelto-vidudo.service")
tem "$unidade" "ExecStart=/opt/zelto/bin/zelto-vidudo-sessao --unidade -sem-bandeja" "unidade"
tem "$unidade" "Restart=on-abnormal" "unidade"
tem "$unidade" "NotifyAccess=main" "unidade"
mkdir -p "$t/verificar" "$t/xdg-run"
chmod 0700 "$t/xdg-run"
sed "s|/opt/zelto/|$r/opt/zelto/|g" "$r/usr/lib/systemd/user/zelto-vidudo.service" \
  >"$t/verificar/zelto-vidudo.service"
XDG_RUNTIME_DIR="$t/xdg-run" MANPATH="$r/usr/share/man" \
  systemd-analyze --user verify "$t/verificar/zelto-vidudo.service" || falha "systemd-analyze verify"

echo "== partida no login"
# The installed launcher, each way in. Its agent is the installed one; a config.json that is not
# JSON makes that agent end at once with its fatal line, which shows that it was started.
home="$t/home"
sem_systemd="$t/bin-sem" com_unidade="$t/bin-com"
mkdir -p "$home" "$sem_systemd" "$com_unidade"
printf '#!/bin/sh\nexit 1\n' >"$sem_systemd/systemctl"
printf '#!/bin/sh\n[ "$*" = "--user --quiet is-enabled zelto-vidudo.service" ]\n' >"$com_unidade/systemctl"
chmod 0755 "$sem_systemd/systemctl" "$com_unidade/systemctl"
sessao="$r/opt/zelto/bin/zelto-vidudo-sessao"
partida() { # PATH-PREFIX ARGS... -> "status|output"
  local bin=$1
  shift
  local s=0 out
  out=$(HOME="$home" PATH="$bin:$PATH" "$sessao" "$@" 2>&1) || s=$?
  echo "$s|$out"
}
while IFS='|' read -r caso pareado bin args esperado texto; do
  rm -rf "$home/.zelto-agente"
  if [ "$pareado" = sim ]; then
    mkdir -p -m 0700 "$home/.zelto-agente"
    echo 'nao e json' >"$home/.zelto-agente/config.json"
  fi
  # shellcheck disable=SC2086
  res=$(partida "$t/$bin" $args)
  [ "${res%%|*}" = "$esperado" ] || falha "$caso: status ${res%%|*}, esperado $esperado: ${res#*|}"
  [ -z "$texto" ] || tem "${res#*|}" "$texto" "$caso"
  [ -n "$texto" ] || [ -z "${res#*|}" ] || falha "$caso: disse ${res#*|}"
done <<'CASOS'
autostart sem pareamento nao faz nada|nao|bin-sem||0|
autostart com a unidade habilitada fica de lado|sim|bin-com||0|
autostart pareado sobe o agente|sim|bin-sem||1|sem pareamento (
unidade sem pareamento sobe o agente e deixa o fatal dele|nao|bin-com|--unidade -sem-bandeja|1|sem pareamento (
unidade repassa as opcoes ao agente|nao|bin-com|--unidade -h|0|Usage of
CASOS
[ "$(stat -c %a "$home/.zelto-agente/sessao.trava")" = 600 ] || falha "modo da trava"
# A held lock (another agent of this user) stops a second start before the agent runs.
res=$(
  exec 9>>"$home/.zelto-agente/sessao.trava"
  flock -n 9
  partida "$sem_systemd" --unidade
)
[ "${res%%|*}" = 75 ] || falha "trava tomada: status ${res%%|*}: ${res#*|}"
tem "${res#*|}" "outro agente ja roda" "trava tomada"

echo "== copia do usuario"
# The launcher runs the user's own copy, made from the package's program (the seed) when missing,
# unable to tell its version or older than the seed, and kept when an update made it newer; the
# package's runtime goes with it. A stand-in copy prints a version and its arguments.
semente="$r/opt/zelto/bin/zelto-vidudo"
copia="$home/.local/lib/zelto-vidudo/zelto-vidudo"
vs=$("$semente" -h 2>&1 | sed -n 's/^versao //p')
IFS=. read -r vmaior vmenor _ <<<"$vs"
tem "$vs" "." "versao da semente"
while IFS='|' read -r caso versao semeia; do
  rm -rf "$home/.local"
  if [ "$versao" != - ]; then
    mkdir -p -m 0700 "$(dirname "$copia")"
    printf '#!/bin/sh\n[ -z "%s" ] || echo "versao %s" >&2\necho "copia: $*"\n' "$versao" "$versao" >"$copia"
    chmod 0755 "$copia"
  fi
  antes=$(cat "$copia" 2>/dev/null || true)
  res=$(partida "$sem_systemd" --unidade -h)
  [ "${res%%|*}" = 0 ] || falha "$caso: status ${res%%|*}: ${res#*|}"
  if [ "$semeia" = sim ]; then
    cmp -s "$semente" "$copia" || falha "$caso: a copia nao e a semente"
    tem "${res#*|}" "versao $vs" "$caso"
  else
    [ "$(cat "$copia")" = "$antes" ] || falha "$caso: a copia foi trocada"
    tem "${res#*|}" "copia: -runtime $r/opt/zelto/runtime -h" "$caso"
  fi
  [ "$(stat -c %a "$(dirname "$copia")")" = 700 ] || falha "$caso: modo da pasta da copia"
  [ "$(stat -c %a "$copia")" = 755 ] || falha "$caso: modo da copia"
  [ ! -e "$copia.tmp" ] || falha "$caso: sobrou $copia.tmp"
done <<CASOS
sem copia|-|sim
copia mais velha|0.0.0|sim
copia que nao diz a versao||sim
copia da mesma versao|$vs|nao
copia mais nova (numeros, nao texto)|$vmaior.$((vmenor + 10)).0|nao
copia mais nova com sufixo|$((vmaior + 1)).0.0-rc.1|nao
CASOS

echo "== atualizacao do agente instalado"
# An ordinary user (nobody, with a HOME of its own) pairs with the reference service, the
# launcher starts the agent from the user's copy, and a newer release published there is
# installed into that copy and confirmed; the package's files stay as dpkg wrote them.
chmod 0755 "$t"
ref="$build/referencia/zelto-referencia"
dados="$t/referencia"
mkdir -p "$dados/releases"
printf '%s' "$semente_release" >"$dados/release-ed25519.semente"
"$ref" servir --dados "$dados" >"$t/referencia.out" 2>"$t/referencia.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$dados/referencia.json" ] && break; sleep 0.1; done
campo() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" "$dados/referencia.json"; }
backend=$(campo backend) gateway=$(campo gateway) operador=$(campo operador)
[ -n "$backend" ] || {
  echo "FALHA: a referencia nao subiu: $(cat "$t/referencia.log")" >&2
  exit 1
}
usuario="$t/usuario"
mkdir -p "$usuario"
chown 65534:65534 "$usuario"
como_usuario() {
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$usuario" \
    PATH=/usr/local/bin:/usr/bin:/bin ZELTO_VIDUDO_COFRE=arquivo "$@"
}
# The version of the device that is online at the gateway, as the operator page lists it.
no_ar() {
  curl -s "$operador/operador/dispositivos" | python3 -c '
import json, sys
try:
    ds = json.load(sys.stdin)
except ValueError:
    ds = []
ds = ds.get("dispositivos", ds) if isinstance(ds, dict) else ds
print("".join(d.get("agentVersion", "") for d in ds if isinstance(d, dict) and d.get("online")))'
}
esperar_no_ar() { # VERSION SECONDS
  for _ in $(seq $(($2 * 5))); do
    [ "$(no_ar)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
log_usuario() { cat "$usuario/.zelto-agente/vidudo.log" 2>/dev/null || true; }
codigo=$("$ref" codigo --dados "$dados" --escritorio escritorio-pacote 2>/dev/null)
saida=$(como_usuario "$semente" -parear "$codigo" -backend "$backend" -gateway "$gateway" 2>&1) ||
  falha "pareamento como usuario comum: $saida"
# A copy that an earlier package left, older than this one: the next launch replaces it.
copia="$usuario/.local/lib/zelto-vidudo/zelto-vidudo"
como_usuario mkdir -p "$(dirname "$copia")"
como_usuario sh -c "printf '#!/bin/sh\necho versao 0.0.1 >&2\n' >'$copia' && chmod 0755 '$copia'"
md5_semente=$(md5sum <"$semente")
# A store that holds a device, so that the WhatsApp client runs from the start (with an empty
# store it would wait for the first WhatsApp request).
como_usuario mkdir -p "$usuario/.zelto-agente/whatsapp-store"
como_usuario sh -c "printf '{}' >'$usuario/.zelto-agente/whatsapp-store/dispositivo'"
como_usuario "$sessao" --unidade -sem-bandeja -sem-browser -update-intervalo 1s \
  >"$t/agente.out" 2>&1 &
pids+=($!)
lancador=$!
esperar_no_ar "$vs" 60 || falha "o agente do usuario nao ficou no ar: $(log_usuario)"
cmp -s "$semente" "$copia" || falha "a copia mais velha nao foi trocada pela semente"
tem "$(log_usuario)" "[WA] cliente whatsapp: \"$r/opt/zelto/runtime/whatsapp/cliente\"" "runtime do pacote"

novo="$build/tests/atualizador/zelto-vidudo-teste-novo"
vn=$("$novo" -h 2>&1 | sed -n 's/^versao //p')
mkdir -p "$t/preparo/$vn"
cp "$novo" "$t/preparo/$vn/zelto-vidudo-linux-amd64"
mv "$t/preparo/$vn" "$dados/releases/$vn"
if esperar_no_ar "$vn" 120; then
  cmp -s "$novo" "$copia" || falha "a copia do usuario nao e a versao nova"
  tem "$(log_usuario)" "ATUALIZACAO CONFIRMADA: versao $vn no ar" "atualizacao"
  tem "$(log_usuario)" "ATUALIZACAO OK: $vs -> $vn confirmada na tentativa 1" "atualizacao"
  s=0
  wait "$lancador" || s=$?
  [ "$s" = 0 ] || falha "a versao velha saiu com status $s"
else
  falha "o agente nao chegou a $vn: $(log_usuario)"
fi
[ "$(md5sum <"$semente")" = "$md5_semente" ] || falha "a semente mudou"
[ "$(stat -c '%U %a' "$semente")" = "root 755" ] || falha "dono ou modo da semente"
[ -z "$(find "$r/opt/zelto" -newer "$dados/releases/$vn")" ] || falha "algo mudou em /opt/zelto"
# One WhatsApp client for the user's store: the old version's was stopped first.
clientes=$(pgrep -f "$r/opt/zelto/runtime/whatsapp/cliente.mjs" | wc -l)
[ "$clientes" = 1 ] || falha "$clientes clientes whatsapp"
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/exe" 2>/dev/null)" = "$copia" ] && kill "${p#/proc/}"
done
for _ in $(seq 50); do [ -z "$(no_ar)" ] && break; sleep 0.2; done

# The seed itself cannot take an update (root's folder): it says so once and stays online.
como_usuario "$semente" -sem-bandeja -sem-browser -update-intervalo 1s >"$t/semente.out" 2>&1 &
pids+=($!)
esperar_no_ar "$vs" 60 || falha "a semente nao ficou no ar: $(cat "$t/semente.out")"
sleep 3
adiada="atualizacao para $vn adiada, nada foi parado: a pasta do programa nao aceita a troca ("
[ "$(grep -cF "$adiada" "$t/semente.out")" = 1 ] && grep -qF "$semente.novo: permission denied)" "$t/semente.out" || falha "aviso da pasta sem escrita: $(cat "$t/semente.out")"
! grep -q "canal caiu\|ATUALIZACAO DISPONIVEL" "$t/semente.out" || falha "a semente parou algo: $(cat "$t/semente.out")"
kill "${pids[-1]}"
wait "${pids[-1]}" || true

# A later launch keeps the user's copy, which is newer than the seed.
res=$(como_usuario "$sessao" --unidade -h 2>&1 || true)
tem "$res" "versao $vn" "copia mais nova que a semente"
cmp -s "$novo" "$copia" || falha "a copia mais nova foi trocada"

echo "== remover e expurgar"
saida=$(dpkg_r -r zelto-vidudo) || falha "dpkg -r: $saida"
tem "$saida" "so 'zelto-vidudo -desinstalar' revoga o dispositivo" "remocao"
# Remove keeps only the conffile (whose TryExec makes a desktop skip it); purge takes that too.
sobra=$(cd "$r" && find . -mindepth 1 ! -path './var/lib/dpkg*' ! -type d)
[ "$sobra" = ./etc/xdg/autostart/zelto-vidudo.desktop ] || falha "depois do -r sobrou: $sobra"
saida=$(dpkg_r -P zelto-vidudo) || falha "dpkg -P: $saida"
tem "$saida" "o purge apaga so os arquivos do pacote" "expurgo"
sobra=$(cd "$r" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path './var/lib/dpkg*')
[ -z "$sobra" ] || falha "o pacote deixou rastro: $sobra"
sobra=$(find "$r/var/lib/dpkg/info" -name 'zelto-vidudo.*')
[ -z "$sobra" ] || falha "o dpkg guardou: $sobra"
! grep -q '^Package: zelto-vidudo$' "$r/var/lib/dpkg/status" || falha "dpkg ainda conhece o pacote"

if [ $falhas -ne 0 ]; then
  echo "$falhas falha(s)" >&2
  exit 1
fi
echo "pacote: ok ($(basename "$deb"), $(du -k "$deb" | cut -f1) KiB)"
