# Board support: the allocator posts and flips buffers on the simulated
# framebuffer and shares one with a second process, the lights module sets
# the backlight, and the register tools and the BMP converter run against the
# preloaded board control fake (registers kept under the root).
set -e
hw="$HU_ROOT/system/lib/hw"
mkdir -p "$hw" "$HU_ROOT/sys/class/leds/lcd-backlight"
ln -sf "$HU_BENCH_BUILD/lib/gralloc.qvr741x.so" "$hw/gralloc.qvr741x.so"
ln -sf "$HU_BENCH_BUILD/lib/lights.qvr741x.so" "$hw/lights.qvr741x.so"
: > "$HU_ROOT/sys/class/leds/lcd-backlight/brightness"

board-demo "$HU_BENCH_BUILD/bin/sim-gralloc-peer" | tee "$HU_ROOT/data/board-demo.txt"
grep -q "posted slot 2: yoffset 960 activate 16, screen shows 0xc0" "$HU_ROOT/data/board-demo.txt"
grep -q 'second process: register 0, read "frame-from-the-creator", status 0' "$HU_ROOT/data/board-demo.txt"
grep -qx 128 "$HU_ROOT/sys/class/leds/lcd-backlight/brightness"
echo "backlight level: $(cat "$HU_ROOT/sys/class/leds/lcd-backlight/brightness")"

# Register tools: one run's write is the next run's read.
regs() {
  env LD_PRELOAD="$HU_BENCH_BUILD/lib/libhusimmisc_regs_auto.so" HU_SIM_MISC_LOG="$HU_ROOT/data/board-misc.log" "$@"
}
regs hdmirxreg edid 10 5a || true
status=0
regs hdmirxreg edid 10 || status=$?
[ "$status" = 90 ]
regs videodecreg 2 40 || true
regs videodecreg show | head -4 || true
grep -c "ioctl 0xC0107421" "$HU_ROOT/data/board-misc.log"

# An 8-bit 2 x 2 picture with its 1024-byte palette, bottom row first.
python3 - "$HU_ROOT/data/logo.bmp" <<'PY'
import struct, sys
pixels = bytes([1, 2, 3, 4])
head = b"BM" + struct.pack("<IHHI", 54 + 1024 + 4, 0, 0, 54 + 1024)
info = struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 8, 0, 0, 2835, 2835, 0, 0)
open(sys.argv[1], "wb").write(head + info + bytes(1024) + pixels)
PY
bmp2fb "$HU_ROOT/data/logo.bmp"
[ "$(od -An -tx1 "$HU_ROOT/data/logo.raw" | tr -d ' \n')" = 03040102 ]
echo "board: buffers posted and flipped, one shared with a second process, backlight set, register tools and BMP converter ran"
