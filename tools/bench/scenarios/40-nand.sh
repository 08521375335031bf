# NAND flash core on the simulated chip: scripted writes, a power cut during
# a write, remount and a check of every acknowledged sector, with the kernel log.
set -e
nand_demo
