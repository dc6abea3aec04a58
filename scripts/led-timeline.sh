#!/usr/bin/env bash
# Redraws docs/led-timeline.svg: runs one scenario on the virtual board with
# a waveform dump, then draws the LEDs from it. Takes about 45 seconds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${DIAG_BUILD_DIR:-$top/out/normal}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" diag vboard >/dev/null
vboard=$build/vboard/vboard
sock=$build/led-timeline.sock
ctl() { "$vboard" ctl --sock "$sock" "$@"; }

"$vboard" run --quiet --daemon "$build/diag/diag" --sock "$sock" --vcd "$top/docs/led-timeline.vcd" &
board=$!
sleep 8;  ctl usb plug 1
sleep 3;  ctl wps start
sleep 4;  ctl wps fail 4
sleep 6;  ctl power terminal 0; ctl power barrel 0
sleep 10; ctl power terminal 1; ctl power barrel 1
sleep 3;  ctl eth cable pull
sleep 9;  ctl stop
wait "$board"
python3 "$top/scripts/vcd2svg.py" "$top/docs/led-timeline.vcd" \
  "USB stick, WPS, WPS failure (code 4), both supplies cut and back, Ethernet cable pulled" \
  > "$top/docs/led-timeline.svg"
echo "docs/led-timeline.svg redrawn"
