// Company names by Bluetooth company identifier, and makers by the OUI of
// a device address.
#include <btservice/device_service.h>

#include <cstddef>
#include <cstdint>

namespace {

// Company identifiers 0 to 87 of the assigned-numbers list, in its order.
const char* const kCompanies[88] = {
    "Ericsson Technology Licensing",
    "Nokia Mobile Phones",
    "Intel Corp.",
    "IBM Corp.",
    "Toshiba Corp.",
    "3Com",
    "Microsoft",
    "Lucent",
    "Motorola",
    "Infineon Technologies AG",
    "Qualcomm Technologies International, Ltd. (QTIL)",
    "Silicon Wave",
    "Digianswer A/S",
    "Texas Instruments Inc.",
    "Parthus Technologies Inc.",
    "Broadcom Corporation",
    "Mitel Semiconductor",
    "Widcomm, Inc.",
    "Zeevo, Inc.",
    "Atmel Corporation",
    "Mitsubishi Electric Corporation",
    "RTX Telecom A/S",
    "KC Technology Inc.",
    "Newlogic",
    "Transilica, Inc.",
    "Rohde & Schwarz GmbH & Co. KG",
    "TTPCom Limited",
    "Signia Technologies, Inc.",
    "Conexant Systems Inc.",
    "Qualcomm",
    "Inventel",
    "AVM Berlin",
    "BandSpeed, Inc.",
    "Mansella Ltd",
    "NEC Corporation",
    "WavePlus Technology Co., Ltd.",
    "Alcatel",
    "NXP Semiconductors (formerly Philips Semiconductors)",
    "C Technologies",
    "Open Interface",
    "R F Micro Devices",
    "Hitachi Ltd",
    "Symbol Technologies, Inc.",
    "Tenovis",
    "Macronix International Co. Ltd.",
    "GCT Semiconductor",
    "Norwood Systems",
    "MewTel Technology Inc.",
    "ST Microelectronics",
    "Synopsys, Inc.",
    "Red-M (Communications) Ltd",
    "Commil Ltd",
    "Computer Access Technology Corporation (CATC)",
    "Eclipse (HQ Espana) S.L.",
    "Renesas Electronics Corporation",
    "Mobilian Corporation",
    "Syntronix Corporation",
    "Integrated System Solution Corp.",
    "Panasonic Holdings Corporation",
    "Gennum Corporation",
    "BlackBerry Limited (formerly Research In Motion)",
    "IPextreme, Inc.",
    "Systems and Chips, Inc",
    "Bluetooth SIG, Inc",
    "Seiko Epson Corporation",
    "Integrated Silicon Solution Taiwan, Inc.",
    "CONWISE Technology Corporation Ltd",
    "PARROT AUTOMOTIVE SAS",
    "Socket Mobile",
    "Atheros Communications, Inc.",
    "MediaTek, Inc.",
    "Bluegiga",
    "Marvell Technology Group Ltd.",
    "3DSP Corporation",
    "Accel Semiconductor Ltd.",
    "Continental Automotive Systems",
    "Apple, Inc.",
    "Staccato Communications, Inc.",
    "Avago Technologies",
    "APT Ltd.",
    "SiRF Technology, Inc.",
    "Tzero Technologies, Inc.",
    "J&M Corporation",
    "Free2move AB",
    "3DiJoy Corporation",
    "Plantronics, Inc.",
    "Sony Ericsson Mobile Communications",
    "Harman International Industries, Inc.",
};

// A few OUIs per maker, from the IEEE registration list.
struct OuiRow {
  // The 24-bit prefix as one number, with the nap in the upper 16 bits and the uap in the lower 8.
  uint32_t oui;
  // Points to a literal, so lookups hand out a copy that the caller can free.
  const char* maker;
};
// The rows are grouped by maker and not sorted by number, so the lookup scans them all; a binary
// search would miss entries. New rows may go anywhere, as long as a prefix is not listed twice:
// the first match wins.
const OuiRow kOuis[] = {
    {0x000393, "Apple"},    {0x000502, "Apple"},    {0x000A27, "Apple"},    {0x000A95, "Apple"},
    {0x0000F0, "Samsung"},  {0x0007AB, "Samsung"},  {0x001247, "Samsung"},  {0x0012FB, "Samsung"},
    {0x00152A, "Nokia"},    {0x00192D, "Nokia"},    {0x00BD3A, "Nokia"},    {0x045A95, "Nokia"},
    {0x00B8B6, "Motorola"}, {0x04D395, "Motorola"}, {0x08AA55, "Motorola"}, {0x08CC27, "Motorola"},
    {0x001882, "Huawei"},   {0x001E10, "Huawei"},   {0x002568, "Huawei"},   {0x00259E, "Huawei"},
    {0x001A11, "Google"},   {0x00F620, "Google"},   {0x089E08, "Google"},   {0x08B4B1, "Google"},
    {0x001C62, "LG"},       {0x001E75, "LG"},       {0x001F6B, "LG"},       {0x001FE3, "LG"},
    {0x009EC8, "Xiaomi"},   {0x00C30A, "Xiaomi"},   {0x00EC0A, "Xiaomi"},   {0x04106B, "Xiaomi"},
    {0x00092D, "HTC"},      {0x002376, "HTC"},      {0x00EEBD, "HTC"},      {0x04C23E, "HTC"},
};

}  // namespace

// Returns a copy from OvkStrDup, which the caller owns. An identifier past the table gives null,
// unlike the address lookup below, so callers must check for it.
extern "C" char* OvkAndroidDeviceServiceCompanyName(uint32_t identifier) {
  // The identifier is the index itself, so 87 is the last one with a name and 88 gives null. An
  // entry inserted or dropped in the middle of the table would shift the names of all that follow.
  if (identifier >= sizeof kCompanies / sizeof kCompanies[0]) return nullptr;
  return OvkStrDup(kCompanies[identifier]);
}

// Only the nap and uap are used, as the lap differs between devices of one maker.
extern "C" char* OvkAndroidDeviceServiceManufacturerByAddress(const OvkBdAddr* addr) {
  if (addr) {
    // Multiplying by 256 moves the nap up by eight bits to make room for the uap. A nap of 0x000A
    // and a uap of 0x95 give 0x000A95.
    uint32_t key = (uint32_t)addr->nap * 256u + addr->uap;
    for (const OuiRow& r : kOuis)
      if (r.oui == key) return OvkStrDup(r.maker);
  }
  // Covers both a null address and a prefix not in the table. It is a copy as well, so the caller
  // frees every result in the same way.
  return OvkStrDup("<unknown>");
}
