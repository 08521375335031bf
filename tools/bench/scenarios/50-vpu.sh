# VPU library on the register-level simulator: a scripted driver boots the
# VPU, reads the versions, opens handles until the table is full, lets a
# restart time out and starts the VPU again, then decodes a synthetic stream
# through the bitstream ring (display order, the ring running dry and
# resuming, the flush at the end), then encodes (an H.264 stream whose SPS
# gets its timing information, a JPEG picture) and decodes that JPEG picture
# with the JPEG unit, with the kernel log.
set -e
vpu-demo
echo "vpu: booted, restarted after a time-out, decoded through the ring, H.264 and JPEG encoded, JPEG decoded"
