/*
 * Bench demo of the NAND core on the simulated chip: a scripted write, a
 * power cut in the middle of the next one, a remount and a check of every
 * acknowledged sector, with the kernel log as it happens.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hukernel_test.h"
#include "nanddrive.h"
#include "nandsim.h"

static void fill(u8 *buf, u32 sector, u32 gen)
{
    for (u32 i = 0; i < 512; i += 4) {
        u32 w = sector * 2654435761u ^ gen * 40503u ^ i;
        memcpy(buf + i, &w, 4);
    }
}

int main(void)
{
    nandsim_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.chip = "K9F4G08U0D";
    cfg.blocks = 64;
    cfg.seed = 2024;
    setvbuf(stdout, NULL, _IONBF, 0);
    hu_kernel_reset();
    hu_klog_echo(1);
    if (nandsim_create(&cfg))
        return 1;
    nanddrive_layout layout;
    memset(&layout, 0, sizeof layout);
    layout.rw_base = 2;
    printf("[demo] mounting a blank device\n");
    if (nanddrive_mount(&layout))
        return 1;
    QNFTL_OBJECT_T *o = nanddrive_obj();
    u32 total = QNFTL_Area_GetTotalSectorCount(o, 9);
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
            if (QNFTL_WriteSector(o, 5, s, buf, count))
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
    int r = QNFTL_WriteSector(o, 5, 128, buf, 64);
    printf("[demo] write in flight during the cut returned 0x%X, device %s\n", (unsigned)r,
           nandsim_powered() ? "up" : "dead");

    const char *log = hu_klog_text(), *eol = strchr(log, '\n');
    printf("[demo] kernel log: %.*s\n", eol ? (int)(eol - log) : 0, log);
    printf("[demo] %u more kernel log lines while the device was dead (not shown)\n", hu_klog_count("\n") - 1);
    hu_klog_echo(1);
    nandsim_power_cycle();
    printf("[demo] power back: remounting\n");
    if (nanddrive_mount(&layout))
        return 1;
    u32 bad = 0, newer = 0;
    for (u32 s = 0; s < total; s += 64) {
        u32 n = total - s < 64 ? total - s : 64;
        if (QNFTL_ReadSector(o, 5, s, buf, n)) {
            bad += n;
            continue;
        }
        for (u32 i = 0; i < n; i++) {
            u8 want[512];
            u32 sec = s + i;
            if (gen[sec]) {
                fill(want, sec, gen[sec]);
            } else {
                memset(want, 0xFF, 512);
            }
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
    nandsim_counters c;
    nandsim_get_counters(&c);
    printf("[demo] verified %u sectors: %u wrong, %u from the interrupted write; %llu programs, %llu erases, "
           "protocol errors %llu\n",
           total, bad, newer, (unsigned long long)c.programs, (unsigned long long)c.erases,
           (unsigned long long)nandsim_protocol_errors());
    free(gen);
    free(buf);
    nandsim_destroy();
    nanddrive_release();
    return bad || nandsim_protocol_errors() ? 1 : 0;
}
