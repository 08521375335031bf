# NAND flash core through the driver interface over the real chip layer on the
# register-level controller simulator (page DMA, interrupts delivered by the
# block-driver double): identification lines, a blank device provisioned,
# NAND_Init, a firmware write, a serial number, an MTD update, scripted
# writes, a power cut during a write (its log bounded), remount and a check
# of every acknowledged sector, with the kernel log.
# Then the chip layer on the register-level controller simulator: a few chips
# identified (their kernel log lines) and a read-retry setter's register traffic.
set -e
nand-demo
nand-io-demo
echo "nand: provisioned, mounted, written through a power cut and checked sector by sector; chips identified and read retry set on the controller simulator"
