/* Board control of the NAND bus pins and the write-protect line. */
#include "nand_io.h"

/* Null until NAND_BD_Init or gpio_base fills it in. GPA and GPB are plain offsets from it, so it
   must be set before either macro is used. */
static hu_ioaddr_t s_pNAND_BD_GPIO;

/* A power failure held longer than this many 1 ms polls gives up (0: never). */
u32 guiNAND_BD_PowerFailPollMax = 10000;

#define GPA(reg) (s_pNAND_BD_GPIO + NAND_GPIO_PORT_A * NAND_GPIO_BANK_SIZE + (reg))
#define GPB(reg) (s_pNAND_BD_GPIO + NAND_GPIO_PORT_B * NAND_GPIO_BANK_SIZE + (reg))
#define WP_PIN (1u << 8)       /* B8 */
#define POWER_PIN (1u << 22)   /* A22, low while the supply fails */

/* Lets the two write-protect calls work before NAND_BD_Init has run. */
static void gpio_base(void)
{
    if (!s_pNAND_BD_GPIO)
        s_pNAND_BD_GPIO = hu_io_base(HU_IO_GPIO);
}

/* Clears before it sets, so a bit in both masks ends up 1. It takes no lock itself; the port B
   callers hold gpio_lock around it. */
static void rmw(hu_ioaddr_t reg, u32 clear, u32 set) { hu_writel((hu_readl(reg) & ~clear) | set, reg); }

int NAND_BD_Get_CSCountMax(void) { return 2; }

/* The status ends as 19: 16 is stored first and bits 0 and 1 are added along the way. */
void NAND_BD_Init(u32 *puiPortStatus)
{
    unsigned long flags;
    *puiPortStatus = 16;
    s_pNAND_BD_GPIO = hu_io_base(HU_IO_GPIO);

    hu_writel(0x11111111u, GPA(NAND_GPIO_FN0));
    rmw(GPA(NAND_GPIO_PE), 0, 0xFF);
    rmw(GPA(NAND_GPIO_PS), 0, 0xFF);

    rmw(GPA(NAND_GPIO_FN1), 0x00F00000u | 0x000F0000u, 0x00110000u);
    *puiPortStatus |= 0x3;
    rmw(GPA(NAND_GPIO_FN2), 0xF, 0x1);
    rmw(GPA(NAND_GPIO_FN1), 0xFFFF, 0x1111);

    spin_lock_irqsave(&gpio_lock, flags);
    rmw(GPB(NAND_GPIO_FN1), 0xF, 0);
    rmw(GPB(NAND_GPIO_EN), 0, WP_PIN);
    spin_unlock_irqrestore(&gpio_lock, flags);

    rmw(GPA(NAND_GPIO_PE), 0, POWER_PIN);
    rmw(GPA(NAND_GPIO_PS), 0, POWER_PIN);
    /* The enable bit is cleared here but set for the WP pin: A22 is only read, by
       NAND_BD_Disable_WP_Port. */
    rmw(GPA(NAND_GPIO_EN), POWER_PIN, 0);

    hu_writel(0xFFFFFFFFu, GPA(NAND_GPIO_CD0));
    rmw(GPA(NAND_GPIO_CD1), 0, 0x3);
}

/* Protection is active low: clearing B8 blocks writes to the chip. */
void NAND_BD_Enable_WP_Port(void)
{
    unsigned long flags;
    gpio_base();
    spin_lock_irqsave(&gpio_lock, flags);
    rmw(GPB(NAND_GPIO_DAT), WP_PIN, 0);
    spin_unlock_irqrestore(&gpio_lock, flags);
}

/* Returns 1 once B8 is high and writes are allowed, or 0 if the supply stayed low too long, with
   protection left on. */
int NAND_BD_Disable_WP_Port(void)
{
    unsigned long flags;
    gpio_base();
    if (!(hu_readl(GPA(NAND_GPIO_DAT)) & POWER_PIN)) {
        u32 polls = 0;
        /* Protect first, then wait. gpio_lock must not be held here, because the call takes it
           itself. */
        NAND_BD_Enable_WP_Port();
        printk("[NAND\t\t] \n [NAND\t] Power Failure Detected !!!!!\n");
        while (!(hu_readl(GPA(NAND_GPIO_DAT)) & POWER_PIN)) {
            /* Bounded: a supply that never comes back must not hang the caller. */
            if (guiNAND_BD_PowerFailPollMax && polls >= guiNAND_BD_PowerFailPollMax)
                return 0;
            printk("[NAND\t\t] \n [NAND\t] Go to Wile Loop.......\n");
            mdelay(1);
            polls++;
        }
        printk("[NAND\t\t] \n [NAND\t] Reset Key was Released. \n Go to write Normal Routin\n\n");
    }
    spin_lock_irqsave(&gpio_lock, flags);
    rmw(GPB(NAND_GPIO_DAT), 0, WP_PIN);
    spin_unlock_irqrestore(&gpio_lock, flags);
    return 1;
}

/* ---- utilities ---- */
void NAND_Util_Delay(void)
{
    for (volatile int i = 0; i < 720; i++)
        __asm__ __volatile__("nop");
}

void NAND_Util_PrintOneSector(const u8 *pucBuffer)
{
    for (int i = 0; i < 512; i++) {
        printk("%x ", pucBuffer[i]);
        if ((i & 15) == 15)
            printk("\n");
    }
}

u32 NAND_Util_GetShiftValueForFastMultiPly(u32 uiNumber, u32 uiMaxFactor)
{
    /* 2048 with a limit of 32 gives 11. The bound of 32 keeps the shift defined for larger limits. */
    for (u32 i = 0; i < uiMaxFactor && i < 32; i++)
        if ((1u << i) == uiNumber)
            return i;
    return 0; /* not a power of two below the limit */
}

void QvrUIDebug_Print(const char *pStr) { (void)pStr; }
void QV_ComAPI_LOGPrintf(int level, const char *format, ...)
{
    (void)level;
    (void)format;
}
