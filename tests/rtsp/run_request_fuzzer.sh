#!/bin/sh
# run_request_fuzzer.sh - seeds the RTSP request fuzzer with the raw-socket table's requests and runs it for a
# bounded time: fuzzer corpus
set -eu
fuzzer="$1"
corpus="$2"
mkdir -p "$corpus"
n=0
for r in \
  'OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Tester/1.0\r\n\r\n' \
  'CSeq: 3\r\nDESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\n\r\n' \
  'SETUP rtsp://x RTSP/1.0\r\nCSeq: 6\r\nTransport: RTP/AVP;unicast;client_port=6970-6971\r\n\r\n' \
  'SETUP rtsp://x RTSP/1.0\r\nCSeq: 6\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n' \
  'SET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 8\r\nContent-Length: 12\r\n\r\nabcdefghijkl' \
  '$\001\000\005RTCP!OPTIONS rtsp://x RTSP/1.0\r\nCSeq: 10\r\n\r\n' \
  'OPTIONS rtsp://x RTSP/1.0\r\nCSeq: 1\r\nClientChallenge: 9a8b7c\r\n\r\n' \
  'GET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 7\r\n\r\nTEARDOWN rtsp://x RTSP/1.0\r\nCSeq: 12\r\n\r\n'; do
  printf "$r" > "$corpus/seed_$n"
  n=$((n + 1))
done
exec "$fuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=4096 "$corpus"
