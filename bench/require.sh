# Sourced by the benchmark scripts: `require PROGRAM...` stops the script, naming every program that
# is missing and how to get it, before anything is measured. A name with a slash is a path.
require() {
  local missing=() need
  for need in "$@"; do
    if [[ $need == */* ]]; then [ -x "$need" ] || missing+=("$need"); else command -v "$need" >/dev/null || missing+=("$need"); fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$(basename "$0"): missing: ${missing[*]}" >&2
  for need in "${missing[@]}"; do
    case $need in
      /usr/bin/time) echo "  /usr/bin/time: apt-get install time" >&2 ;;
      build/bin/* | build/ossl-modules/*) echo "  $need: cmake --preset default && cmake --build --preset default" >&2 ;;
      sha256sum | head | sort | tr | cut) echo "  $need: apt-get install coreutils" >&2 ;;
      awk) echo "  awk: apt-get install mawk" >&2 ;;
      sed) echo "  sed: apt-get install sed" >&2 ;;
      ent) echo "  ent: apt-get install ent" >&2 ;;
      rngtest) echo "  rngtest: apt-get install rng-tools5" >&2 ;;
      openssl) echo "  openssl: apt-get install openssl" >&2 ;;
    esac
  done
  exit 1
}
