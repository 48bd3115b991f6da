#!/usr/bin/env bash
# Builds a seed corpus for xar_fuzz: archives from xartool and bsdtar, and each of them again in the
# target's "X" + TOC XML + NUL + heap form so that mutations reach the XML.
#   fuzz/xar_corpus.sh <xartool> <corpus folder>
set -euo pipefail
xartool=$1
corpus=$2
mkdir -p "$corpus"
source=$(mktemp -d)
trap 'rm -rf "$source"' EXIT
mkdir -p "$source/d/e"
echo hello > "$source/a"
echo nested > "$source/d/e/f"
ln -s d/e/f "$source/link"

"$xartool" create -C "$source" -o "$corpus/sha1.xar"
"$xartool" create -C "$source" -o "$corpus/none.xar" --toc-checksum none --checksum none --compression none
"$xartool" create -C "$source" -o "$corpus/sha256.xar" --toc-checksum sha256 --checksum sha256
for compression in gzip none bzip2 xz; do
  bsdtar --format xar --options "xar:toc-checksum=none,xar:checksum=none,xar:compression=$compression" \
    -cf "$corpus/bsdtar-$compression.xar" -C "$source" .
done
bsdtar --format xar --options xar:toc-checksum=none,xar:checksum=md5 -cf "$corpus/bsdtar-md5.xar" -C "$source" .

python3 - "$corpus" <<'PY'
import glob, struct, sys, zlib
for path in glob.glob(sys.argv[1] + "/*.xar"):
    data = open(path, "rb").read()
    _, size, _, compressed, _, _ = struct.unpack(">IHHQQI", data[:28])
    toc = zlib.decompress(data[size:size + compressed])
    open(path[:-4] + ".toc", "wb").write(b"X" + toc + b"\0" + data[size + compressed:])
PY
