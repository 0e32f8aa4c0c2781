# Shared by the fake converters. A fake's behaviour is chosen by directive lines in
# the input file itself, so a test states it in the fixture:
#   FAKE:fail     exit 1 with a message on standard error, nothing written
#   FAKE:hang     never finish (for time-outs)
#   FAKE:silent   exit 0 but write nothing
#   FAKE:flood    print far more than anyone should read
# A command line that does not match the real tool's syntax exits 64.

usage() {
  echo "$FAKE_NAME: unexpected command line: $*" >&2
  exit 64
}

directive() {  # directive FILE WORD: true when FILE has the line FAKE:WORD
  [ -f "$1" ] && grep -qx "FAKE:$2" "$1" 2>/dev/null
}

values() {  # values FILE KEY: the text after every "KEY:" line
  [ -f "$1" ] && sed -n "s/^$2://p" "$1"
}

common_failures() {  # common_failures FILE
  if directive "$1" hang; then exec sleep 600; fi
  if directive "$1" fail; then echo "$FAKE_NAME: $1: unsupported data" >&2; exit 1; fi
  if directive "$1" flood; then head -c 40000000 /dev/zero | tr '\0' 'x'; exit 0; fi
  if directive "$1" silent; then exit 0; fi
  return 0
}

write_wav() {  # write_wav OUT BYTES: a 44-byte header and BYTES of silence
  local out="$1" n="$2"
  {
    printf 'RIFF'; printf '\x24\x10\x00\x00'; printf 'WAVEfmt '
    printf '\x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00\x10\xb1\x02\x00\x04\x00\x10\x00'
    printf 'data'; printf '\x00\x10\x00\x00'
    head -c "$n" /dev/zero
  } >"$out"
}
