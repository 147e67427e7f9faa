#!/usr/bin/env bash
# Builds the Debian package once from this release build and checks it: lintian, the file list
# and modes, the whole assembled runtime inside it, an install into a throwaway dpkg root (the
# entries, the user unit, the installed agent's -h, the start-at-login launcher), then remove and
# purge leaving nothing behind.
#
# Usage: pacote_test.sh BUILD_DIR   (the runtime is ZELTO_TESTE_RUNTIME or <source>/build/runtime)
set -euo pipefail
fonte=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
runtime=${ZELTO_TESTE_RUNTIME:-$fonte/build/runtime}

t=$(mktemp -d /tmp/zelto-teste-pacote-XXXXXX)
trap 'rm -rf "$t"' EXIT
falhas=0
falha() {
  echo "FALHA: $*" >&2
  falhas=$((falhas + 1))
}
tem() { grep -qF -- "$2" <<<"$1" || falha "$3: falta \"$2\""; }

deb=$("$fonte/scripts/pacote" --build "$build" --runtime "$runtime" --saida "$t" | tail -n 1)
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
