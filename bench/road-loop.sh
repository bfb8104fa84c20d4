#!/bin/sh
# RoadBench's work done the classic way, for the same photos and the same service program:
# per bundle of 10 a JSON post to create it, per photo a vipsthumbnail to fit 1024x768 and a
# curl post of that copy, then a curl post of the full file, and a JSON post to close it.
#
#   road-loop.sh PHOTO_FOLDER COUNTING_SERVICE
#
# PHOTO_FOLDER is the one RoadBench made. Prints the counts per route; exits 1 when a post
# failed.
set -eu
photos=$1
service_program=$2
work=$(mktemp -d /tmp/quillbeacon-road-loop-XXXXXX)
service=

finish() {
  status=$?
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

mkfifo "$work/ready"
"$service_program" >"$work/ready" &
service=$!
exec 3<"$work/ready"  # kept open: the service prints its counts when it ends
read -r line <&3
base=${line##* }

post() {  # route, header of params, file
  curl -sSf -o /dev/null -u ann@example.com:tok3n -H 'Content-Type: application/octet-stream' \
    -H "X-Quillbeacon-Params: $2" --data-binary "@$3" "$base$1"
}

printf '{}' >"$work/empty.json"
bundle=0
index=0
for photo in "$photos"/photo-*.jpg; do
  if [ $((index % 10)) -eq 0 ]; then
    bundle_guid=$(printf '{00000002-0000-4000-8000-%012x}' "$bundle")
    curl -sSf -o /dev/null -u ann@example.com:tok3n -H 'Content-Type: application/json' \
      --data-binary "{\"bundle_guid\":\"$bundle_guid\"}" "$base/api/bundle"
  fi
  guid=$(printf '00000001-0000-4000-8000-%012x' "$index")
  vipsthumbnail "$photo" --size 1024x768 -o "$work/screen.jpg[Q=50]"
  post /api/photo "{\"photo_guid\":\"$guid\",\"type\":\"screen\"}" "$work/screen.jpg"
  post /api/photo "{\"photo_guid\":\"$guid\",\"type\":\"full\"}" "$photo"
  index=$((index + 1))
  if [ $((index % 10)) -eq 0 ]; then
    curl -sSf -o /dev/null -u ann@example.com:tok3n -H 'Content-Type: application/json' \
      --data-binary "{\"bundle_guid\":\"$bundle_guid\"}" "$base/api/bundle/close"
    bundle=$((bundle + 1))
  fi
done
curl -sSf "$base/counts"
echo
