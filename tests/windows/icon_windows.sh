#!/usr/bin/env bash
# icon_windows.sh ICO: icon 128 as built holds 16, 24, 32, 48 and 256 pixels,
# each at 4, 8 and 32 bits per pixel, the 256-pixel images as PNG, the
# others as bitmaps: read back from the file's directory.
set -euo pipefail
ico=$1
expected=""
index=0
for size in 16 24 32 48 256; do
  for depth in 4 8 32; do
    index=$((index + 1))
    palette=0
    ((size < 256 && depth < 32)) && palette=$((1 << depth))
    expected+="--icon --index=$index --width=$size --height=$size --bit-depth=$depth --palette-size=$palette"$'\n'
  done
done
listed=$(icotool -l "$ico")$'\n'
failures=0
if [ "$listed" != "$expected" ]; then
  echo "FAIL the entries:"
  diff <(printf '%s' "$expected") <(printf '%s' "$listed") || true
  failures=1
fi
# The header's count of entries; each entry (16 bytes after the 6-byte
# header) gives the image's offset in its last 4 bytes; a PNG starts with \x89PNG.
count=$(od -An -tu2 -j 4 -N2 "$ico" | tr -d ' ')
for ((i = 0; i < count; i++)); do
  offset=$(od -An -tu4 -j $((6 + 16 * i + 12)) -N4 "$ico" | tr -d ' ')
  magic=$(od -An -tx1 -j "$offset" -N4 "$ico" | tr -d ' ')
  width=$(od -An -tu1 -j $((6 + 16 * i)) -N1 "$ico" | tr -d ' ')
  # A width of 0 in the directory is 256 pixels.
  if [ "$width" = 0 ] && [ "$magic" != 89504e47 ]; then
    echo "FAIL entry $((i + 1)) (256 pixels) is no PNG"
    failures=1
  elif [ "$width" != 0 ] && [ "$magic" = 89504e47 ]; then
    echo "FAIL entry $((i + 1)) ($width pixels) is a PNG"
    failures=1
  fi
done
[ "$failures" = 0 ] && echo "ok   $count entries"
exit "$failures"
