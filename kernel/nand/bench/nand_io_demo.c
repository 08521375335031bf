/*
 * Bench demo of the chip layer on the register-level controller simulator:
 * chips identified on chip select 0 (the kernel log shows their name lines)
 * and the register traffic of a read-retry setter's first step and its
 * closing step.
 */
#include <stdio.h>
#include <string.h>

#include "hu/usage.h"
#include "hukernel_test.h"
#include "nand_io.h"
#include "nfcsim.h"

/* Each identify call sets up its own simulated controller: setup resets the kernel state and
   points dma_t at this buffer, put gives chip 0 the ID bytes of a table row, and the chip layer is
   asked to identify it. main then attaches one more chip and calls its retry setter through
   sNAND_IO_DeviceInfo, so identification has to succeed first. The register log is cleared before
   each setter call and printed after it. */
static u8 s_dma[32768];

static int put(const char *name, int pair)
{
    for (int m = 0; m < MAX_SUPPORT_MAKER_NAND; m++)
        for (int r = 0; r < NAND_SupportMakerInfo.MaxSupportNAND[m]; r++) {
            const NAND_IO_FEATURE *f = &NAND_SupportMakerInfo.DevInfo[m][r];
            if (strcmp(f->DeviceName[0], name))
                continue;
            nfcsim_chip *chip = nfcsim_chip_at(0);
            memset(chip, 0, sizeof(*chip));
            chip->present = 1;
            chip->pair = (uint8_t)pair;
            chip->busy_polls = 2;
            /* A code of 0xFFFE is answered as 0x00, since the plain cast would make it 0xFE; the
               other codes keep their low byte. */
            for (int i = 0; i < 6; i++)
                chip->id[i] = f->DeviceID.Code[i] == 0xFFFE ? 0x00 : (u8)f->DeviceID.Code[i];
            return 0;
        }
    return -1;
}

static void setup(void)
{
    hu_kernel_reset();
    hu_klog_echo(1);
    nfcsim_attach(2024);
    dma_t.v_addr = s_dma;
    dma_t.dma_addr = 0x40000000u;
    dma_t.buf_size = sizeof(s_dma);
    /* supply present (power-check input high) */
    hu_ioaddr_t dat = hu_io_base(HU_IO_GPIO) + NAND_GPIO_PORT_A * NAND_GPIO_BANK_SIZE + NAND_GPIO_DAT;
    /* Read, set bit 22 and write back, so the other pins of the port keep their levels. */
    hu_writel(hu_readl(dat) | (1u << 22), dat);
}

static int identify(const char *name, int pair)
{
    QNFTL_OBJECT_T obj;
    setup();
    /* Set on each call, so a single chip does not inherit 0x20 from a pair identified before it. */
    guiNAND_IO_PortStatusExtra = pair ? 0x20 : 0;
    if (put(name, pair))
        return 1;
    memset(&obj, 0, sizeof obj);
    int ok = NAND_IO_GetFeatureOfNAND(&obj);
    printf("[demo] %s%s: %s, %u-byte pages, %u pages/block, %u blocks/die, ECC code %u bytes, read %05X cmd %05X\n",
           name, pair ? " x2 side by side" : "", ok ? "identified" : "refused", (unsigned)obj.uiBytesPerPage,
           (unsigned)obj.uiPagesPerBlock, (unsigned)obj.uiBlocksPerDie, (unsigned)obj.usECCCodeSize,
           (unsigned)obj.uiReadCycleRegValue, (unsigned)obj.uiCommCycleRegValue);
    nfcsim_detach();
    return ok ? 0 : 1;
}

static void traffic(const char *what)
{
    /* Indexed by register offset / 4: 0x00C gives 3, the last entry. Offset 0x004 has no name and
       stays NULL, which is why traffic tests the entry as well as the range. */
    static const char *names[] = {[0x000 / 4] = "NFC_CMD", [0x008 / 4] = "NFC_SADDR", [0x00C / 4] = "NFC_SDATA"};
    printf("[demo] %s:", what);
    for (size_t i = 0; i < nfcsim_log_count(); i++) {
        const nfcsim_access *a = nfcsim_log_at(i);
        if (a->write && a->off <= 0x00C && names[a->off / 4])
            printf(" %s=%02X", names[a->off / 4], (unsigned)(a->value & 0xFF));
    }
    printf("\n");
}

static const char kUsage[] =
    "usage: nand-io-demo\n"
    "Identifies chips on the register-level controller simulator in memory and prints\n"
    "the register traffic of a read-retry setter's first and closing steps.\n";

int main(int argc, char **argv)
{
    hu_usage_check(argc, argv, kUsage, "");
    if (argc > 1)
        return hu_usage_unexpected(argv[0], argv[1], kUsage);
    setvbuf(stdout, NULL, _IONBF, 0);
    int bad = 0;
    bad |= identify("K9F1G08U0D", 0);
    bad |= identify("K9GBG08U0A", 1);
    bad |= identify("TC58NVG6D2G", 0);
    bad |= identify("MT29F32G08CBADA", 0);

    QNFTL_OBJECT_T obj;
    setup();
    put("K9GBG08U0B", 0);
    memset(&obj, 0, sizeof obj);
    if (!NAND_IO_GetFeatureOfNAND(&obj))
        return 1;
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    /* Drops the accesses made by the identification, so that only the setter's own are printed. */
    nfcsim_log_clear();
    dev->fnSetReadRetry(dev, 1);
    traffic("read-retry step 1 (Samsung)");
    nfcsim_log_clear();
    dev->fnSetReadRetry(dev, 0);
    traffic("read-retry step 0 (Samsung)");
    printf("[demo] simulator protocol errors: %u\n", nfcsim_protocol_errors());
    bad |= nfcsim_protocol_errors() != 0;
    nfcsim_detach();
    return bad;
}
