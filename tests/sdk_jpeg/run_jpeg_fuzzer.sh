#!/bin/sh
# run_jpeg_fuzzer.sh - seeds the JPEG fuzzer with cjpeg files (gray and colour samplings, with and without restart
# markers and optimised tables) and runs it for a bounded time: fuzzer corpus
set -eu
fuzzer="$1"
corpus="$2"
mkdir -p "$corpus"
seed="$corpus/../fuzz_seed.ppm"
# A small natural-looking colour image: gradients and a hard edge.
{
  printf 'P6\n48 32\n255\n'
  y=0
  while [ $y -lt 32 ]; do
    x=0
    while [ $x -lt 48 ]; do
      if [ $x -lt 24 ]; then e=40; else e=200; fi
      printf "\\$(printf %o $(( (x * 5) % 256 )))\\$(printf %o $(( (y * 7 + e) % 256 )))\\$(printf %o $(( (x * y) % 256 )))"
      x=$((x + 1))
    done
    y=$((y + 1))
  done
} > "$seed"
n=0
for sample in 1x1 2x1 2x2; do
  for extra in "" "-restart 2B" "-optimize"; do
    cjpeg -quality 75 -sample $sample $extra -outfile "$corpus/seed_$n.jpg" "$seed"
    n=$((n + 1))
  done
done
cjpeg -grayscale -quality 75 -outfile "$corpus/seed_gray.jpg" "$seed"
exec "$fuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=4096 "$corpus"
