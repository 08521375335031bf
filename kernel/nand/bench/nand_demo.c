/*
 * Bench demo of the NAND core on the simulated chip, driven the way the block
 * driver drives it: a blank device provisioned as the factory does, NAND_Init
 * with its lines, a boot firmware write, a serial number, an MTD partition
 * update, scripted sector traffic, a power cut in the middle of a write (its
 * log counted, not shown), and the remount with a check of every
 * acknowledged sector. The chip layer is the real one on the register-level
 * controller simulator in page-DMA mode, its interrupts delivered by the
 * block-driver double.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hu/usage.h"
#include "hukernel_test.h"
#include "nand_drv.h"
#include "nanddrive.h"
#include "bd_double.h"
#include "nandsim.h"
#include "nfcsim.h"

static const NAND_IO_FEATURE *row_of(const char *name)
{
    for (int m = 0; m < MAX_SUPPORT_MAKER_NAND; m++)
        for (int r = 0; r < NAND_SupportMakerInfo.MaxSupportNAND[m]; r++)
            if (!strcmp(NAND_SupportMakerInfo.DevInfo[m][r].DeviceName[0], name))
                return &NAND_SupportMakerInfo.DevInfo[m][r];
    return NULL;
}

/* The chip on chip select 0, the controller in page-DMA mode, interrupts on. */
static int create_device(const char *chip, u32 blocks, u32 seed)
{
    const NAND_IO_FEATURE *row = row_of(chip);
    if (!row)
        return -1;
    nfcsim_attach(seed);
    nfcsim_chip *c = nfcsim_chip_at(0);
    c->present = 1;
    c->busy_polls = 1;
    for (int i = 0; i < 6; i++)
        c->id[i] = row->DeviceID.Code[i] == 0xFFFE ? 0x5A : (u8)row->DeviceID.Code[i];
    if (nfcsim_flash_setup(row, blocks))
        return -1;
    guiNAND_IO_BlocksPerDieMax = blocks;
    qvr_chip_rev = 11;
    return nand_bd_double_attach(32768, 1);
}

static void fill(u8 *buf, u32 sector, u32 gen)
{
    for (u32 i = 0; i < 512; i += 4) {
        u32 w = sector * 2654435761u ^ gen * 40503u ^ i;
        memcpy(buf + i, &w, 4);
    }
}

static void put32(u8 *p, u32 v) { memcpy(p, &v, 4); }

/* A boot image: header words, a 5,000-byte BL1 and a 3,000-byte memory-init code. */
static u8 *make_image(u32 size)
{
    u8 *img = malloc(size);
    if (!img)
        return NULL;
    for (u32 i = 0; i < size; i++)
        img[i] = (u8)(i * 7 + (i >> 8));
    const u32 base = 0x40000000;
    put32(img + 28, size);
    put32(img + 96, base);
    put32(img + 112, base + 0x4000);
    put32(img + 116, base + 0x4000 + 3000);
    put32(img + 124, base + 0x200);
    put32(img + 0x200 + 4, 0x10000000);
    put32(img + 0x200 + 8, 5000);
    return img;
}

static const char kUsage[] =
    "usage: nand-demo\n"
    "Drives the NAND core on the simulated chip in memory as the block driver does:\n"
    "provisioning, NAND_Init, a boot firmware, a serial number, an MTD update, sector\n"
    "traffic, a power cut in a write and the remount with every sector checked.\n";

int main(int argc, char **argv)
{
    hu_usage_check(argc, argv, kUsage, "");
    if (argc > 1)
        return hu_usage_unexpected(argv[0], argv[1], kUsage);
    nandsim_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.chip = "K9F4G08U0D";
    cfg.blocks = 128;
    cfg.seed = 2024;
    setvbuf(stdout, NULL, _IONBF, 0);
    hu_kernel_reset();
    hu_klog_echo(1);
    if (create_device(cfg.chip, cfg.blocks, (u32)cfg.seed))
        return 1;
    const u32 ro[4] = {512, 256, 0, 256};
    const u32 rw[6] = {1024, 0, 0, 0, 0, 0};
    QNFTL_AREA_INFO_T info = nanddrive_area_info(1, ro, rw);
    printf("[demo] provisioning a blank device: format, golden information, golden block, NAND_Init\n");
    if (nanddrive_provision(&info, 3000))
        return 1;

    u32 size = 256 * 1024;
    u8 *img = make_image(size);
    if (!img)
        return 1;
    printf("[demo] writing a %u KB boot firmware image\n", size / 1024);
    int r = NAND_WriteFirmware(0, img, size);
    printf("[demo] NAND_WriteFirmware returned %d\n", r);
    free(img);
    if (r)
        return 1;

    const u8 serial[33] = "HU-DEMO-0000-0000-0000-0000-0042";
    printf("[demo] writing serial number: NAND_WriteSerialNumber returned %d\n", NAND_WriteSerialNumber(serial, 32));
    u8 sn[33] = {0};
    printf("[demo] NAND_GetSerialNumber: %d bytes \"%s\"\n", NAND_GetSerialNumber(sn, 32), (const char *)sn);

    u8 *page = malloc(2048 + 20);
    if (!page)
        return 1;
    for (u32 p = 0; p < 4; p++) {
        memset(page, (int)(0x30 + p), 2048 + 20);
        if (NAND_MTD_Update(p, page, 1))
            return 1;
    }
    printf("\n[demo] MTD partition 1 updated with 4 pages\n");

    u32 total = NAND_Area_GetTotalSectorCount(0, 9);
    printf("[demo] %u sectors in the data area\n", total);
    u32 *gen = calloc(total, sizeof *gen);
    u8 *buf = malloc(64 * 512);
    if (!gen || !buf)
        return 1;
    /* Scripted part: a file system's worth of small and large writes. */
    for (u32 round = 1; round <= 3; round++)
        for (u32 s = 0; s + 64 <= total; s += 64 + 8 * round) {
            u32 count = (s / 64) % 3 == 0 ? 8 : 64;
            for (u32 i = 0; i < count; i++)
                fill(buf + i * 512, s + i, round);
            if (NAND_WriteSector(0, s, count, buf))
                return 1;
            for (u32 i = 0; i < count; i++)
                gen[s + i] = round;
        }
    printf("[demo] written and acknowledged three rounds\n");

    /* The power goes during the next write; what the core logs while the
     * device is dead is counted, not shown. */
    nandsim_cut_after(5);
    hu_klog_echo(0);
    hu_klog_clear();
    for (u32 i = 0; i < 64; i++)
        fill(buf + i * 512, 128 + i, 9);
    r = NAND_WriteSector(0, 128, 64, buf);
    printf("[demo] write in flight during the cut returned %d, device %s\n", r, nandsim_powered() ? "up" : "dead");
    const char *log = hu_klog_text(), *eol = strchr(log, '\n');
    printf("[demo] kernel log: %.*s\n", eol ? (int)(eol - log) : 0, log);
    printf("[demo] %u more kernel log lines while the device was dead (not shown; %u map scans, one line each)\n",
           hu_klog_count("\n") - 1, hu_klog_count("Map index"));
    hu_klog_echo(1);
    nandsim_power_cycle();
    printf("[demo] power back: remounting\n");
    if (NAND_Init(0, NAND_INIT_TYPE_NORMAL, NULL))
        return 1;
    u32 bad = 0, newer = 0;
    for (u32 s = 0; s < total; s += 64) {
        u32 n = total - s < 64 ? total - s : 64;
        if (NAND_ReadSector(0, s, n, buf)) {
            bad += n;
            continue;
        }
        for (u32 i = 0; i < n; i++) {
            u8 want[512];
            u32 sec = s + i;
            if (gen[sec])
                fill(want, sec, gen[sec]);
            else
                memset(want, 0xFF, 512);
            if (!memcmp(want, buf + i * 512, 512))
                continue;
            fill(want, sec, 9);
            if (sec >= 128 && sec < 192 && !memcmp(want, buf + i * 512, 512)) {
                newer++; /* the write in flight reached the flash */
                continue;
            }
            bad++;
        }
    }
    memset(sn, 0, sizeof sn);
    NAND_GetSerialNumber(sn, 32);
    u8 tag[20];
    int mtd = NAND_MTD_Area_ReadPage(0, 0, 3, page, tag, 0);
    int mtd_ok = !mtd && page[0] == 0x33;
    nandsim_counters c;
    nandsim_get_counters(&c);
    unsigned proto = nfcsim_protocol_errors();
    printf("[demo] verified %u sectors: %u wrong, %u from the interrupted write; serial \"%s\"; MTD page 3 %s; "
           "%llu programs, %llu erases, %u interrupts served, protocol errors %u\n",
           total, bad, newer, (const char *)sn, mtd_ok ? "intact" : "WRONG",
           (unsigned long long)c.programs, (unsigned long long)c.erases, nand_bd_double_state()->delivered, proto);
    free(gen);
    free(buf);
    free(page);
    nand_bd_double_detach();
    nfcsim_detach();
    return bad || !mtd_ok || proto ? 1 : 0;
}
