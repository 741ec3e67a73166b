#!/usr/bin/env bash
# Checks the libvirt <rng> element of docs/virtual-machines.md as it stands against libvirt's
# domain schema: the indented block after the line "<!-- check: libvirt-rng -->", put into the
# <devices> of a smallest domain, must pass virt-xml-validate, and the same domain must fail it
# with the element's backend type misspelled (the check can tell). Skipped (77) without
# virt-xml-validate (Debian package libvirt-clients) or the xmllint it runs (libxml2-utils).
# Usage: check_libvirt_xml.sh [DOC]
set -euo pipefail
doc=${1:-$(dirname "$0")/../../docs/virtual-machines.md}
for program in virt-xml-validate xmllint; do
  command -v "$program" >/dev/null || { echo "$program is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
element=$(awk '
  $0 == "<!-- check: libvirt-rng -->" { found = 1; next }
  found && /^    / { sub(/^    /, ""); print; started = 1; next }
  found && started { exit }
' "$doc")
[ -n "$element" ] || { echo "no block after <!-- check: libvirt-rng --> in $doc"; exit 1; }
grep -q "<backend model='egd' type='unix'>" <<<"$element" || { echo "the block has no EGD backend on a UNIX socket"; exit 1; }
domain() {
  printf '%s\n' "<domain type='kvm'>" "  <name>guest</name>" "  <memory unit='MiB'>512</memory>" \
    "  <os>" "    <type arch='x86_64' machine='q35'>hvm</type>" "  </os>" "  <devices>"
  sed 's/^/    /' <<<"$1"
  printf '%s\n' "  </devices>" "</domain>"
}
domain "$element" >"$work/domain.xml"
cat "$work/domain.xml"
virt-xml-validate "$work/domain.xml" domain
domain "${element/type=\'unix\'/type=\'unixx\'}" >"$work/misspelled.xml"
if virt-xml-validate "$work/misspelled.xml" domain >/dev/null 2>&1; then
  echo "a misspelled backend type passes too: the schema check is not working"
  exit 1
fi
