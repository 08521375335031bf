// Profile classes of the host stack kit: layouts, put and free operations,
// connection-manager builders and the stand-in kit tasks.
#include <ovk/bt.h>
#include <ovk/btav.h>
#include <ovk/btavrcp.h>
#include <ovk/btdevice.h>
#include <ovk/btpairing.h>
#include <ovk/kittest.h>

#include <log/log.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include "kit_internal.h"

#undef LOG_TAG
#define LOG_TAG "ovk_bt"

// Queue-id variables of the kit's tasks: 0xFFFF until the scheduler sets them.
uint16_t OvkHciQueue = 0xFFFF, OvkBtDmQueue = 0xFFFF, OvkBtDmHciQueue = 0xFFFF,
         OvkBtL2capQueue = 0xFFFF, OvkBtRfcommQueue = 0xFFFF, OvkQvctlQueue = 0xFFFF,
         OvkTmQuasmiteQueue = 0xFFFF, OvkHqQueue = 0xFFFF, OvkBtSdpL2capQueue = 0xFFFF,
         OvkBtSdpQueue = 0xFFFF, OvkBtAttQueue = 0xFFFF, OvkBtCmQueue = 0xFFFF,
         OvkBtScQueue = 0xFFFF, OvkBtSdQueue = 0xFFFF, OvkBtAvQueue = 0xFFFF,
         OvkBtAvrcpQueue = 0xFFFF, OvkBtPacQueue = 0xFFFF, OvkBtHfQueue = 0xFFFF,
         OvkBtGattQueue = 0xFFFF, OvkFsalQueue = 0xFFFF;

namespace ovk::kit {
namespace {

// Shorter names for the table below. A PLAIN row gives class, type and struct. A BLOCK row adds
// the struct's pointer member, the member that holds its length, and the number of bytes one unit
// of that length stands for.
#define PLAIN KIT_PLAIN
#define BLOCK KIT_BLOCK

// Maps a (class, type) pair to the struct behind it, so that untyped messages can be copied and
// freed generically. One struct may serve several types, as OvkBtScPrim8000 does for 0x8000 and
// 0x800b. The type is unique only within its class: 0x8000 appears under CM, SC, SD, AV, AVRCP and
// QVCTL. A message without a row in this or the other layout tables is recorded as its two type
// bytes alone, and FreeData finds no data block to release for it. A new struct with an owned
// block therefore needs a BLOCK row.
const KitLayout kLayouts[] = {
    PLAIN(OVK_BT_CM_PRIM, 0x0100, OvkBtCmPrim0100),
    PLAIN(OVK_BT_CM_PRIM, 0x0102, OvkBtCmPrim0102),
    PLAIN(OVK_BT_CM_PRIM, 0x0103, OvkBtCmPrim0103),
    PLAIN(OVK_BT_CM_PRIM, 0x0104, OvkBtCmPrim0104),
    PLAIN(OVK_BT_CM_PRIM, 0x0107, OvkBtCmPrim0107),
    BLOCK(OVK_BT_CM_PRIM, 0x0109, OvkBtCmPrim0109, record, length, 1),
    PLAIN(OVK_BT_CM_PRIM, 0x011e, OvkBtCmPrim011e),
    PLAIN(OVK_BT_CM_PRIM, 0x0208, OvkBtCmPrim0208),
    BLOCK(OVK_BT_CM_PRIM, 0x0209, OvkBtCmPrim0209, data, length, 1),
    PLAIN(OVK_BT_CM_PRIM, 0x020a, OvkBtCmPrim020a),
    PLAIN(OVK_BT_CM_PRIM, 0x020b, OvkBtCmPrim020b),
    PLAIN(OVK_BT_CM_PRIM, 0x020c, OvkBtCmPrim020c),
    PLAIN(OVK_BT_CM_PRIM, 0x0213, OvkBtCmPrim0213),
    PLAIN(OVK_BT_CM_PRIM, 0x8000, OvkBtCmPrim8000),
    PLAIN(OVK_BT_CM_PRIM, 0x8001, OvkBtCmPrim8001),
    PLAIN(OVK_BT_CM_PRIM, 0x8002, OvkBtCmPrim8002),
    PLAIN(OVK_BT_CM_PRIM, 0x8003, OvkBtCmPrim8003),
    PLAIN(OVK_BT_CM_PRIM, 0x8004, OvkBtCmPrim8004),
    BLOCK(OVK_BT_CM_PRIM, 0x8008, OvkBtCmPrim8008, data, length, 1),
    PLAIN(OVK_BT_CM_PRIM, 0x8009, OvkBtCmPrim8009),
    PLAIN(OVK_BT_CM_PRIM, 0x800a, OvkBtCmPrim800a),
    PLAIN(OVK_BT_CM_PRIM, 0x800c, OvkBtCmPrim800c),
    PLAIN(OVK_BT_CM_PRIM, 0x8108, OvkBtCmPrim8108),
    PLAIN(OVK_BT_CM_PRIM, 0x8109, OvkBtCmPrim8109),
    PLAIN(OVK_BT_SD_PRIM, 0x0010, OvkBtSdPrim0010),
    BLOCK(OVK_QVCTL_PRIM, 0x8000, OvkQvctlPrim8000, words, count, 2),
    PLAIN(OVK_BT_CM_PRIM, 0x0014, OvkBtCmPrim0014),
    PLAIN(OVK_BT_CM_PRIM, 0x0017, OvkBtCmPrim0017),
    PLAIN(OVK_BT_CM_PRIM, 0x0018, OvkBtCmPrim0018),
    PLAIN(OVK_BT_CM_PRIM, 0x0223, OvkBtCmPrim0223),
    PLAIN(OVK_BT_CM_PRIM, 0x8601, OvkBtCmPrim8601),
    PLAIN(OVK_BT_CM_PRIM, 0x850b, OvkBtCmPrim850b),
    PLAIN(OVK_BT_CM_PRIM, 0x850c, OvkBtCmPrim850c),
    PLAIN(OVK_BT_CM_PRIM, 0x8727, OvkBtCmPrim8727),
    PLAIN(OVK_BT_CM_PRIM, 0x871d, OvkBtCmPrim8727),
    PLAIN(OVK_BT_CM_PRIM, 0x8721, OvkBtCmPrim8721),
    PLAIN(OVK_BT_CM_PRIM, 0x8722, OvkBtCmPrim8722),
    PLAIN(OVK_BT_CM_PRIM, 0x8742, OvkBtCmPrim8742),
    PLAIN(OVK_BT_SC_PRIM, 0x0004, OvkBtScPrim0004),
    PLAIN(OVK_BT_SC_PRIM, 0x0008, OvkBtScPrim0008),
    PLAIN(OVK_BT_SC_PRIM, 0x000e, OvkBtScPrim000e),
    PLAIN(OVK_BT_SC_PRIM, 0x0017, OvkBtScPrim0017),
    PLAIN(OVK_BT_SC_PRIM, 0x0019, OvkBtScPrim0019),
    PLAIN(OVK_BT_SC_PRIM, 0x0022, OvkBtScPrim000e),
    PLAIN(OVK_BT_SD_PRIM, 0x0003, OvkBtSdPrim0003),
    PLAIN(OVK_BT_SD_PRIM, 0x0004, OvkBtSdPrim0004),
    PLAIN(OVK_BT_SD_PRIM, 0x0005, OvkBtSdPrim0005),
    PLAIN(OVK_BT_SD_PRIM, 0x0007, OvkBtSdPrim0007),
    BLOCK(OVK_BT_SD_PRIM, 0x8001, OvkBtSdPrim8001, info, infoLength, 1),
    BLOCK(OVK_BT_SD_PRIM, 0x800b, OvkBtSdPrim8001, info, infoLength, 1),
    PLAIN(OVK_BT_SD_PRIM, 0x8002, OvkBtSdPrim8002),
    BLOCK(OVK_BT_SD_PRIM, 0x8003, OvkBtSdPrim8003, info, infoLength, 1),
    BLOCK(OVK_BT_SD_PRIM, 0x8006, OvkBtSdPrim8006, entries, count, sizeof(OvkBtSdDeviceEntry)),
    // Pairing, information, record search and vendor commands.
    PLAIN(OVK_BT_SC_PRIM, 0x0001, OvkBtScPrim0001),
    PLAIN(OVK_BT_SC_PRIM, 0x0002, OvkBtScPrim0002),
    PLAIN(OVK_BT_SC_PRIM, 0x0003, OvkBtScPrim0003),
    PLAIN(OVK_BT_SC_PRIM, 0x0006, OvkBtScPrim0006),
    PLAIN(OVK_BT_SC_PRIM, 0x0009, OvkBtScPrim0009),
    PLAIN(OVK_BT_SC_PRIM, 0x000c, OvkBtScPrim0002),
    PLAIN(OVK_BT_SC_PRIM, 0x000f, OvkBtScPrim000f),
    PLAIN(OVK_BT_SC_PRIM, 0x0010, OvkBtScPrim0010),
    PLAIN(OVK_BT_SC_PRIM, 0x0011, OvkBtScPrim0010),
    PLAIN(OVK_BT_SC_PRIM, 0x0012, OvkBtScPrim0010),
    PLAIN(OVK_BT_SC_PRIM, 0x0015, OvkBtScPrim0015),
    PLAIN(OVK_BT_SC_PRIM, 0x0016, OvkBtScPrim0016),
    PLAIN(OVK_BT_SC_PRIM, 0x001a, OvkBtScPrim0010),
    PLAIN(OVK_BT_SC_PRIM, 0x8000, OvkBtScPrim8000),
    PLAIN(OVK_BT_SC_PRIM, 0x800b, OvkBtScPrim8000),
    PLAIN(OVK_BT_SC_PRIM, 0x800c, OvkBtScPrim8000),
    PLAIN(OVK_BT_SC_PRIM, 0x800d, OvkBtScPrim8000),
    PLAIN(OVK_BT_SC_PRIM, 0x800e, OvkBtScPrim8000),
    PLAIN(OVK_BT_SC_PRIM, 0x8010, OvkBtScPrim8000),
    PLAIN(OVK_BT_SC_PRIM, 0x8001, OvkBtScPrim8001),
    PLAIN(OVK_BT_SC_PRIM, 0x8018, OvkBtScPrim8001),
    PLAIN(OVK_BT_SC_PRIM, 0x8002, OvkBtScPrim8002),
    PLAIN(OVK_BT_SC_PRIM, 0x8005, OvkBtScPrim8002),
    PLAIN(OVK_BT_SC_PRIM, 0x8006, OvkBtScPrim8006),
    PLAIN(OVK_BT_SC_PRIM, 0x800f, OvkBtScPrim800f),
    PLAIN(OVK_BT_SC_PRIM, 0x801a, OvkBtScPrim801a),
    PLAIN(OVK_BT_CM_PRIM, 0x0000, OvkBtCmPrim0000),
    PLAIN(OVK_BT_CM_PRIM, 0x0001, OvkBtCmPrim0001),
    PLAIN(OVK_BT_CM_PRIM, 0x0015, OvkBtCmPrim0015),
    PLAIN(OVK_BT_CM_PRIM, 0x0016, OvkBtCmPrim0015),
    PLAIN(OVK_BT_CM_PRIM, 0x0027, OvkBtCmPrim0015),
    PLAIN(OVK_BT_CM_PRIM, 0x0043, OvkBtCmPrim0043),
    PLAIN(OVK_BT_CM_PRIM, 0x0117, OvkBtCmPrim0117),
    PLAIN(OVK_BT_CM_PRIM, 0x0211, OvkBtCmPrim0211),
    PLAIN(OVK_BT_CM_PRIM, 0x0212, OvkBtCmPrim0015),
    PLAIN(OVK_BT_CM_PRIM, 0x022c, OvkBtCmPrim0001),
    PLAIN(OVK_BT_CM_PRIM, 0x023d, OvkBtCmPrim023d),
    PLAIN(OVK_BT_CM_PRIM, 0x023e, OvkBtCmPrim023d),
    PLAIN(OVK_BT_CM_PRIM, 0x023f, OvkBtCmPrim0015),
    BLOCK(OVK_BT_CM_PRIM, 0x0300, OvkBtCmPrim0300, uuids, count, 16),
    PLAIN(OVK_BT_CM_PRIM, 0x0301, OvkBtCmPrim0301),
    PLAIN(OVK_BT_CM_PRIM, 0x8500, OvkBtCmPrim8500),
    PLAIN(OVK_BT_CM_PRIM, 0x871b, OvkBtCmPrim8500),
    PLAIN(OVK_BT_CM_PRIM, 0x8603, OvkBtCmPrim8603),
    PLAIN(OVK_BT_CM_PRIM, 0x8509, OvkBtCmPrim8509),
    PLAIN(OVK_BT_CM_PRIM, 0x8402, OvkBtCmPrim8402),
    PLAIN(OVK_BT_CM_PRIM, 0x870a, OvkBtCmPrim870a),
    PLAIN(OVK_BT_CM_PRIM, 0x8700, OvkBtCmPrim8700),
    PLAIN(OVK_BT_CM_PRIM, 0x8749, OvkBtCmPrim8700),
    PLAIN(OVK_BT_CM_PRIM, 0x874a, OvkBtCmPrim8700),
    PLAIN(OVK_BT_CM_PRIM, 0x874b, OvkBtCmPrim874b),
    BLOCK(OVK_BT_CM_PRIM, 0x8702, OvkBtCmPrim8702, handles, count, 4),
    PLAIN(OVK_BT_CM_PRIM, 0x8101, OvkBtCmPrim8101),
    PLAIN(OVK_BT_CM_PRIM, 0x8105, OvkBtCmPrim8101),
    BLOCK(OVK_BT_CM_PRIM, 0x8104, OvkBtCmPrim8104, data, length, 1),
    BLOCK(OVK_BT_CM_PRIM, 0x8300, OvkBtCmPrim8300, block, length, 1),
    BLOCK(OVK_QVCTL_PRIM, 0x0000, OvkQvctlPrim0000, words, count, 2),
    // AVRCP (texts of 0x0000 and 0x0100 are in btavrcp.cpp) and CM 0x0040.
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0000, OvkBtAvrcpPrim0000),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0001, OvkBtAvrcpPrim0001),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0005, OvkBtAvrcpPrim0005),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0006, OvkBtAvrcpPrim0006),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0100, OvkBtAvrcpPrim0100, settingData, settingLength, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0101, OvkBtAvrcpPrim0101),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0102, OvkBtAvrcpPrim0102),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0104, OvkBtAvrcpPrim0104),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0110, OvkBtAvrcpPrim0110),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0111, OvkBtAvrcpPrim0111, names, namesLength, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8000, OvkBtAvrcpPrim8000),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8001, OvkBtAvrcpPrim8000),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8100, OvkBtAvrcpPrim8100),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8101, OvkBtAvrcpPrim8100),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8102, OvkBtAvrcpPrim8102),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x810d, OvkBtAvrcpPrim810d),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x810e, OvkBtAvrcpPrim810d),
    // Target indications and responses.
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8103, OvkBtAvrcpPrim8103),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8104, OvkBtAvrcpPrim8104),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8105, OvkBtAvrcpPrim8105),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8106, OvkBtAvrcpPrim8106, attributes, count, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8107, OvkBtAvrcpPrim8107),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8108, OvkBtAvrcpPrim8108),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8109, OvkBtAvrcpPrim8109, pairs, count, 2),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x810b, OvkBtAvrcpPrim810b),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x810c, OvkBtAvrcpPrim810c),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x810f, OvkBtAvrcpPrim810f),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8110, OvkBtAvrcpPrim8104),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8112, OvkBtAvrcpPrim8112),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0103, OvkBtAvrcpPrim0103, pairs, count, 2),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0105, OvkBtAvrcpPrim0105),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0106, OvkBtAvrcpPrim0106),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0107, OvkBtAvrcpPrim0107),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0108, OvkBtAvrcpPrim0108),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0109, OvkBtAvrcpPrim0109),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x010a, OvkBtAvrcpPrim010a),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x010b, OvkBtAvrcpPrim010b, pairs, count, 2),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x010d, OvkBtAvrcpPrim010d, data, length, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x010e, OvkBtAvrcpPrim010e, data, size, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x010f, OvkBtAvrcpPrim010f),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0112, OvkBtAvrcpPrim0112),
    // The link.
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0003, OvkBtAvrcpPrim0003),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8003, OvkBtAvrcpPrim8003),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8004, OvkBtAvrcpPrim8004),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8005, OvkBtAvrcpPrim8005),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8006, OvkBtAvrcpPrim8006),
    // Controller requests.
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0200, OvkBtAvrcpPrim0200, charsets, count, 2),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0201, OvkBtAvrcpPrim0201),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0202, OvkBtAvrcpPrim0202),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0203, OvkBtAvrcpPrim0203),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0204, OvkBtAvrcpPrim0204),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0205, OvkBtAvrcpPrim0205, ids, count, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0206, OvkBtAvrcpPrim0206, ids, count, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0207, OvkBtAvrcpPrim0204),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0208, OvkBtAvrcpPrim0204),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0209, OvkBtAvrcpPrim0205, ids, count, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x020a, OvkBtAvrcpPrim020a, pairs, count, 2),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x020b, OvkBtAvrcpPrim0203),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x020c, OvkBtAvrcpPrim020c),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x020d, OvkBtAvrcpPrim0204),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x020e, OvkBtAvrcpPrim020e),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x020f, OvkBtAvrcpPrim020f),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0210, OvkBtAvrcpPrim0210),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0211, OvkBtAvrcpPrim0211),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0213, OvkBtAvrcpPrim0213),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0214, OvkBtAvrcpPrim0213),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0215, OvkBtAvrcpPrim020f),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x0216, OvkBtAvrcpPrim0204),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0217, OvkBtAvrcpPrim0217, data, length, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x0218, OvkBtAvrcpPrim0217, data, length, 1),
    // Controller confirmations and events.
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8200, OvkBtAvrcpPrim8200),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8201, OvkBtAvrcpPrim8201),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8202, OvkBtAvrcpPrim8202),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8203, OvkBtAvrcpPrim8203, ids, count, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8204, OvkBtAvrcpPrim8203, ids, count, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8205, OvkBtAvrcpPrim8205, data, length, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8206, OvkBtAvrcpPrim8205, data, length, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8207, OvkBtAvrcpPrim8207, pairs, count, 2),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8208, OvkBtAvrcpPrim8200),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8209, OvkBtAvrcpPrim8209),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x820a, OvkBtAvrcpPrim820a, data, length, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x820b, OvkBtAvrcpPrim8200),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x820c, OvkBtAvrcpPrim820c),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x820d, OvkBtAvrcpPrim820d, data, length, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x820e, OvkBtAvrcpPrim820e),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8210, OvkBtAvrcpPrim8210),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8211, OvkBtAvrcpPrim8211, names, namesLength, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8212, OvkBtAvrcpPrim8200),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8213, OvkBtAvrcpPrim8213),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8214, OvkBtAvrcpPrim8205, data, length, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8215, OvkBtAvrcpPrim8205, data, length, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8216, OvkBtAvrcpPrim8216, data, length, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8217, OvkBtAvrcpPrim8216, data, length, 1),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8218, OvkBtAvrcpPrim8218, pairs, count, 2),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8219, OvkBtAvrcpPrim8213),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x821b, OvkBtAvrcpPrim821b),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x821c, OvkBtAvrcpPrim821c),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x821d, OvkBtAvrcpPrim821b),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x821e, OvkBtAvrcpPrim821e),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x821f, OvkBtAvrcpPrim821b),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8220, OvkBtAvrcpPrim821b),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8221, OvkBtAvrcpPrim821b),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8222, OvkBtAvrcpPrim821b),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8223, OvkBtAvrcpPrim821b),
    BLOCK(OVK_BT_AVRCP_PRIM, 0x8224, OvkBtAvrcpPrim8224, data, length, 1),
    PLAIN(OVK_BT_AVRCP_PRIM, 0x8225, OvkBtAvrcpPrim8225),
    PLAIN(OVK_BT_CM_PRIM, 0x0040, OvkBtCmPrim0040),
    PLAIN(OVK_BT_CM_PRIM, 0x8600, OvkBtCmPrim8600),
    // AV profile (AVDTP signalling) and the SD remote information.
    PLAIN(OVK_BT_AV_PRIM, 0x0000, OvkBtAvPrim0000),
    PLAIN(OVK_BT_AV_PRIM, 0x0001, OvkBtAvPrim0001),
    PLAIN(OVK_BT_AV_PRIM, 0x0002, OvkBtAvPrim0002),
    PLAIN(OVK_BT_AV_PRIM, 0x0003, OvkBtAvPrim0003),
    PLAIN(OVK_BT_AV_PRIM, 0x0004, OvkBtAvPrim0004),
    PLAIN(OVK_BT_AV_PRIM, 0x0005, OvkBtAvPrim0004),
    PLAIN(OVK_BT_AV_PRIM, 0x0006, OvkBtAvPrim0006),
    BLOCK(OVK_BT_AV_PRIM, 0x0007, OvkBtAvPrim0007, caps, length, 1),
    BLOCK(OVK_BT_AV_PRIM, 0x0009, OvkBtAvPrim0009, caps, length, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x000a, OvkBtAvPrim000a),
    BLOCK(OVK_BT_AV_PRIM, 0x000b, OvkBtAvPrim000b, handles, count, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x000c, OvkBtAvPrim000a),
    BLOCK(OVK_BT_AV_PRIM, 0x000d, OvkBtAvPrim000b, handles, count, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x000e, OvkBtAvPrim000a),
    BLOCK(OVK_BT_AV_PRIM, 0x0014, OvkBtAvPrim0014, seps, count, 4),
    BLOCK(OVK_BT_AV_PRIM, 0x0015, OvkBtAvPrim0015, caps, length, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x0016, OvkBtAvPrim0016),
    BLOCK(OVK_BT_AV_PRIM, 0x0017, OvkBtAvPrim0015, caps, length, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x0018, OvkBtAvPrim0016),
    PLAIN(OVK_BT_AV_PRIM, 0x0019, OvkBtAvPrim0019),
    BLOCK(OVK_BT_AV_PRIM, 0x001a, OvkBtAvPrim001a, handles, count, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x001b, OvkBtAvPrim0019),
    BLOCK(OVK_BT_AV_PRIM, 0x001c, OvkBtAvPrim001a, handles, count, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x001d, OvkBtAvPrim000a),
    PLAIN(OVK_BT_AV_PRIM, 0x0021, OvkBtAvPrim0021),
    BLOCK(OVK_BT_AV_PRIM, 0x0022, OvkBtAvPrim0015, caps, length, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x8000, OvkBtAvPrim8000),
    PLAIN(OVK_BT_AV_PRIM, 0x8001, OvkBtAvPrim8001),
    PLAIN(OVK_BT_AV_PRIM, 0x8002, OvkBtAvPrim8003),
    PLAIN(OVK_BT_AV_PRIM, 0x8003, OvkBtAvPrim8003),
    BLOCK(OVK_BT_AV_PRIM, 0x8004, OvkBtAvPrim8004, caps, length, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x8005, OvkBtAvPrim8005),
    BLOCK(OVK_BT_AV_PRIM, 0x8006, OvkBtAvPrim8006, caps, length, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x8007, OvkBtAvPrim8005),
    BLOCK(OVK_BT_AV_PRIM, 0x8008, OvkBtAvPrim8008, handles, count, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x8009, OvkBtAvPrim8005),
    BLOCK(OVK_BT_AV_PRIM, 0x800a, OvkBtAvPrim8008, handles, count, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x800b, OvkBtAvPrim8005),
    BLOCK(OVK_BT_AV_PRIM, 0x800c, OvkBtAvPrim800c, data, length, 1),
    BLOCK(OVK_BT_AV_PRIM, 0x800d, OvkBtAvPrim800d, payload, length, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x800f, OvkBtAvPrim800f),
    PLAIN(OVK_BT_AV_PRIM, 0x8011, OvkBtAvPrim8011),
    PLAIN(OVK_BT_AV_PRIM, 0x8012, OvkBtAvPrim8011),
    PLAIN(OVK_BT_AV_PRIM, 0x8013, OvkBtAvPrim8013),
    BLOCK(OVK_BT_AV_PRIM, 0x8014, OvkBtAvPrim8014, seps, count, 4),
    BLOCK(OVK_BT_AV_PRIM, 0x8015, OvkBtAvPrim8015, caps, length, 1),
    PLAIN(OVK_BT_AV_PRIM, 0x8016, OvkBtAvPrim8016),
    PLAIN(OVK_BT_AV_PRIM, 0x8018, OvkBtAvPrim8018),
    PLAIN(OVK_BT_AV_PRIM, 0x8019, OvkBtAvPrim8019),
    PLAIN(OVK_BT_AV_PRIM, 0x801a, OvkBtAvPrim8019),
    PLAIN(OVK_BT_AV_PRIM, 0x801b, OvkBtAvPrim8019),
    PLAIN(OVK_BT_AV_PRIM, 0x801c, OvkBtAvPrim8018),
    PLAIN(OVK_BT_AV_PRIM, 0x801d, OvkBtAvPrim801d),
    PLAIN(OVK_BT_AV_PRIM, 0x8023, OvkBtAvPrim8003),
    PLAIN(OVK_BT_SD_PRIM, 0x0002, OvkBtSdPrim0002),
    BLOCK(OVK_BT_SD_PRIM, 0x8000, OvkBtSdPrim8000, info, infoLength, 1),
};

// Guards both g_requests and g_rules. It is not recursive, so no rule may be called while it is
// held.
std::mutex g_requestMu;
std::vector<ovk::test::KitRequest> g_requests;
// One registered reaction to a request, keyed by class and type. Several entries may share a key;
// RunRule then uses the newest.
struct Rule {
  uint16_t primClass, type;
  ovk::test::KitRule rule;
};
std::vector<Rule> g_rules;  // under g_requestMu

// Allocates a message and stamps its type. The type passed must be the one the layout table pairs
// with T, since later copying and freeing go by that number and not by the C++ type.
template <class T>
T* New(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  // The allocator does not zero. Clearing here lets builders skip optional members and leaves an
  // unset data pointer null, which FreeData and RecordRequest both rely on.
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

// Releases what hangs off a message but not the message itself; OvkKitMessageFree does both. The
// message must still be intact, because its leading 16-bit type selects the layout.
void FreeData(uint16_t primClass, void* message) {
  if (!message) return;
  FreeTexts(primClass, message);
  FreeGattNested(primClass, message);
  // Every message is expected to begin with its 16-bit type, so the type can be read before the
  // struct is known.
  const KitLayout* l = FindLayout(primClass, *static_cast<uint16_t*>(message));
  // A negative offset marks a layout without a data block. With that, or with no layout at all,
  // nothing is left to free here.
  if (!l || l->dataOffset < 0) return;
  // The offset locates the pointer member inside the message. The slot's address is kept, not just
  // its value, so that it can be cleared after the free.
  void** slot = reinterpret_cast<void**>(static_cast<uint8_t*>(message) + l->dataOffset);
  // A null block is allowed. Clearing the slot afterwards means a second pass over the same
  // message does not free the block twice.
  OvkMemFree(*slot);
  *slot = nullptr;
}

}  // namespace

// Searches this file's table first, then the PAC, GATT and HF tables, and answers the first match.
// Callers must handle null for an unknown pair.
const KitLayout* FindLayout(uint16_t primClass, uint16_t type) {
  // Iterating by reference matters: the address returned must point into the static table and not
  // at a loop copy.
  for (const auto& l : kLayouts)
    if (l.primClass == primClass && l.type == type) return &l;
  if (const KitLayout* l = FindPacLayout(primClass, type)) return l;
  if (const KitLayout* l = FindGattLayout(primClass, type)) return l;
  return FindHfLayout(primClass, type);
}

// Byte length of a message's data block: the length member times the layout's unit. For AV type
// 0x0014 the unit is 4, so a count of 5 gives 20 bytes; for CM type 0x0300 the unit is 16, so a
// count of 3 gives 48.
uint32_t LayoutDataLength(const KitLayout& l, const void* message) {
  const uint8_t* p = static_cast<const uint8_t*>(message) + l.lengthOffset;
  // Stays 0 if the width is not 1, 2 or 4, so an unexpected layout yields an empty block instead
  // of a stray read.
  uint32_t n = 0;
  if (l.lengthWidth == 1) n = *p;
  // Copying through memcpy reads the member in host byte order without assuming anything about the
  // alignment of p.
  if (l.lengthWidth == 2) { uint16_t v; memcpy(&v, p, 2); n = v; }
  if (l.lengthWidth == 4) memcpy(&n, p, 4);
  return n * l.unit;
}

// Stores a deep copy of a request, so the record stays usable after the message is freed. The
// struct goes to bytes, the attached block to data and the strings to texts. The message is only
// read, and its ownership does not change.
void RecordRequest(uint16_t queue, const std::string& task, uint16_t primClass,
                   const void* message) {
  ovk::test::KitRequest r;
  r.queue = queue;
  r.task = task;
  r.primClass = primClass;
  // A null message is still recorded, with 0xFFFF as its type and with no bytes, data or texts.
  r.type = message ? *static_cast<const uint16_t*>(message) : 0xFFFF;
  if (message) {
    const KitLayout* l = FindLayout(primClass, r.type);
    // Without a layout the struct size is unknown, so only the type field, which every message
    // has, is copied.
    size_t size = l ? l->size : sizeof(uint16_t);
    const auto* b = static_cast<const uint8_t*>(message);
    // These bytes include the raw values of any pointer members. They dangle once the message is
    // freed, so readers should use data and texts instead.
    r.bytes.assign(b, b + size);
    if (l && l->dataOffset >= 0) {
      const uint8_t* data;
      // Fetches the pointer stored in the message; b + dataOffset is the address of the pointer
      // member, not of the data.
      memcpy(&data, b + l->dataOffset, sizeof data);
      // A null pointer leaves the record's data empty even if the length member is not zero.
      if (data) r.data.assign(data, data + LayoutDataLength(*l, message));
    }
    // Strings are described by a separate table because a layout row has room for one data block
    // only.
    if (const KitTexts* t = FindTexts(primClass, r.type))
      for (uint8_t i = 0; i < t->count; i++) {
        const char* text;
        memcpy(&text, b + t->offsets[i], sizeof text);
        // A null string is stored as an empty one, so that texts[i] still corresponds to
        // offsets[i]. The record does not tell the two apart.
        r.texts.push_back(text ? text : "");
      }
  }
  // Only the append needs the lock; all the copying above works on the local record.
  std::lock_guard<std::mutex> lock(g_requestMu);
  g_requests.push_back(std::move(r));
}

// Drops the rules as well as the records, unlike KitRequestsClear, which keeps the rules.
void ResetRequestRecords() {
  std::lock_guard<std::mutex> lock(g_requestMu);
  g_requests.clear();
  g_rules.clear();
}

// Runs the rule registered for this class and type, if there is one. It must follow RecordRequest
// for the same message, because the rule is handed the newest record and not the message itself.
void RunRule(uint16_t primClass, const void* message) {
  if (!message) return;
  uint16_t type = *static_cast<const uint16_t*>(message);
  ovk::test::KitRule rule = nullptr;
  ovk::test::KitRequest r;
  {
    std::lock_guard<std::mutex> lock(g_requestMu);
    // The loop runs on after a match, so the last rule registered for a pair wins. If rules A and
    // then B were set for the same pair, B runs and A is ignored. A null rule registered last
    // switches the pair off.
    for (const Rule& x : g_rules)
      if (x.primClass == primClass && x.type == type) rule = x.rule;
    // The list can be empty even though a record was just made, since another thread may have
    // cleared it in between; back() on an empty vector is undefined.
    if (!rule || g_requests.empty()) return;
    r = g_requests.back();  // the record just made of this request
  }
  // Called after the lock is released and with a private copy, so a rule may itself call
  // KitRequests, KitRequestsClear or KitRuleSet, which take the same mutex.
  rule(r);
}

}  // namespace ovk::kit

using ovk::kit::New;

// ---- put and free ---------------------------------------------------------------
extern "C" void OvkBtCmPut(void* m) { OvkSchedMessagePut(OvkBtCmQueue, OVK_BT_CM_PRIM, m); }
// Each put function pairs a profile's queue with its primitive class. The queue variable is read
// at the time of the call, so a put made before the scheduler has assigned the ids goes to 0xFFFF.
extern "C" void OvkBtScPut(void* m) { OvkSchedMessagePut(OvkBtScQueue, OVK_BT_SC_PRIM, m); }
extern "C" void OvkBtSdPut(void* m) { OvkSchedMessagePut(OvkBtSdQueue, OVK_BT_SD_PRIM, m); }
extern "C" void OvkBtHfPut(void* m) { OvkSchedMessagePut(OvkBtHfQueue, OVK_BT_HF_PRIM, m); }
extern "C" void OvkBtAvPut(void* m) { OvkSchedMessagePut(OvkBtAvQueue, OVK_BT_AV_PRIM, m); }
extern "C" void OvkBtAvrcpPut(void* m) {
  OvkSchedMessagePut(OvkBtAvrcpQueue, OVK_BT_AVRCP_PRIM, m);
}
extern "C" void OvkBtPacPut(void* m) { OvkSchedMessagePut(OvkBtPacQueue, OVK_BT_PAC_PRIM, m); }
extern "C" void OvkBtGattPut(void* m) { OvkSchedMessagePut(OvkBtGattQueue, OVK_BT_GATT_PRIM, m); }
extern "C" void OvkQvctlPut(void* m) { OvkSchedMessagePut(OvkQvctlQueue, OVK_QVCTL_PRIM, m); }

// The upstream free functions are alike: they go by the class passed in, not by the profile in
// their name, and release only attached data. The caller still has to free the message itself.
extern "C" void OvkBtCmFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }
extern "C" void OvkBtScFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }
extern "C" void OvkBtSdFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }
extern "C" void OvkBtHfFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }
extern "C" void OvkBtAvFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }
extern "C" void OvkBtAvrcpFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }
extern "C" void OvkBtPacFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }
extern "C" void OvkBtGattFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }
extern "C" void OvkQvctlFreeUpstreamPrim(uint16_t c, void* m) { ovk::kit::FreeData(c, m); }

// Frees a message together with everything attached to it; null is ignored.
extern "C" void OvkKitMessageFree(uint16_t primClass, void* message) {
  if (!message) return;
  // Must come first, since it reads the type and the pointer members out of the message that the
  // next line releases.
  ovk::kit::FreeData(primClass, message);
  OvkMemFree(message);
}

// ---- connection-manager builders ------------------------------------------------
extern "C" void* OvkBtCmPrim0100New(uint16_t queue, uint8_t flags, uint8_t channel) {
  auto* m = New<OvkBtCmPrim0100>(0x0100);
  m->queue = queue;
  m->flags = flags;
  m->channel = channel;
  return m;
}

extern "C" void OvkBtCmPrim0208Send(uint8_t channel) {
  auto* m = New<OvkBtCmPrim0208>(0x0208);
  m->channel = channel;
  OvkBtCmPut(m);
}

// Builds type 0x0102 from its arguments and puts it on the connection manager's queue at once. The
// values are stored as given, with no range checks, and queue is just a member of the request, not
// the queue it is sent to.
extern "C" void OvkBtCmConnectAcceptReqSend(uint16_t queue, uint32_t classOfDevice,
                                            uint16_t timeout, uint16_t flags, uint8_t channel,
                                            uint16_t security, uint16_t profile, uint16_t role,
                                            uint8_t modem, uint8_t breakSignal,
                                            int8_t mscTimeout) {
  auto* m = New<OvkBtCmPrim0102>(0x0102);
  m->queue = queue;
  m->classOfDevice = classOfDevice;
  m->timeout = timeout;
  m->flags = flags;
  m->channel = channel;
  m->security = security;
  m->profile = profile;
  m->role = role;
  m->modem = modem;
  m->breakSignal = breakSignal;
  m->mscTimeout = mscTimeout;
  OvkBtCmPut(m);
}

extern "C" void* OvkBtCmPrim0103New(uint8_t channel) {
  auto* m = New<OvkBtCmPrim0103>(0x0103);
  m->channel = channel;
  return m;
}

// Both port and addr may be null. They are copied into the message by value, so the caller's
// structs need not outlive the call.
extern "C" void* OvkBtCmPrim0107New(uint16_t queue, uint8_t localChannel, uint8_t remoteChannel,
                                    const OvkBtRfcPortParams* port, uint16_t security,
                                    const OvkBdAddr* addr, uint8_t modem, uint16_t frameSize) {
  auto* m = New<OvkBtCmPrim0107>(0x0107);
  m->queue = queue;
  m->localChannel = localChannel;
  m->remoteChannel = remoteChannel;
  // With no port given, the parameters remain all zero from New; no other defaults are filled in.
  if (port) m->port = *port;
  m->security = security;
  // Likewise, a null address is sent as the all-zero address.
  if (addr) m->addr = *addr;
  m->modem = modem;
  m->frameSize = frameSize;
  return m;
}

extern "C" void* OvkBtCmPrim0213New(uint8_t channel) {
  auto* m = New<OvkBtCmPrim0213>(0x0213);
  m->channel = channel;
  return m;
}

extern "C" void* OvkBtCmPrim0104New(uint32_t connection, uint8_t reason) {
  auto* m = New<OvkBtCmPrim0104>(0x0104);
  m->connection = connection;
  m->reason = reason;
  return m;
}

// The message takes over data without copying it. The block is later released through FreeData
// with OvkMemFree, so it must come from the kit's allocator, and the caller must not free it once
// the message owns it.
extern "C" void* OvkBtCmPrim0209New(uint32_t connection, uint16_t length, uint8_t* data) {
  auto* m = New<OvkBtCmPrim0209>(0x0209);
  m->connection = connection;
  // Keeps length and pointer consistent: with null data and a length of 10 the message says 0, so
  // no receiver is told to read from null.
  m->length = data ? length : 0;
  m->data = data;
  return m;
}

extern "C" void* OvkBtCmPrim020aNew(uint32_t connection) {
  auto* m = New<OvkBtCmPrim020a>(0x020a);
  m->connection = connection;
  return m;
}

// Stores the modem octet as passed. Callers that hold OVK_MODEM_ flags have to convert them with
// OvkBtModemSignalsEncode first.
extern "C" void* OvkBtCmPrim020bNew(uint32_t connection, uint8_t modem, uint8_t breakSignal) {
  auto* m = New<OvkBtCmPrim020b>(0x020b);
  m->connection = connection;
  m->modem = modem;
  m->breakSignal = breakSignal;
  return m;
}

// As in OvkBtCmPrim0107New, a null port leaves the parameters zero and any other is copied.
extern "C" void* OvkBtCmPrim020cNew(uint32_t connection, const OvkBtRfcPortParams* port) {
  auto* m = New<OvkBtCmPrim020c>(0x020c);
  m->connection = connection;
  if (port) m->port = *port;
  return m;
}

// Hands record over to the message and sends it straight away, so the caller must not touch or
// free the record after this call. It must have been allocated with the kit's allocator, as it is
// released with the message.
extern "C" void OvkBtCmContextSdsRegisterReqSend(uint16_t queue, uint8_t* record,
                                                 uint16_t length, uint32_t context) {
  auto* m = New<OvkBtCmPrim0109>(0x0109);
  m->queue = queue;
  m->record = record;
  // A null record always travels with length 0, whatever the caller passed.
  m->length = record ? length : 0;
  m->context = context;
  OvkBtCmPut(m);
}

// Takes a plain handle instead of a block, so nothing changes ownership here. The context is
// stored unchanged.
extern "C" void OvkBtCmPrim011eSend(uint16_t queue, uint32_t handle, uint32_t context) {
  auto* m = New<OvkBtCmPrim011e>(0x011e);
  m->queue = queue;
  m->handle = handle;
  m->context = context;
  OvkBtCmPut(m);
}

// ---- modem signals, security, service discovery ---------------------------------
namespace {
// Bits of the modem status octet that RFCOMM takes from TS 07.10. kEa marks the octet as the last
// of its field, and the others carry the line states.
constexpr uint8_t kEa = 0x01, kRtc = 0x04, kRtr = 0x08, kIc = 0x40, kDv = 0x80;
}

// Translates local line signals into the octet sent to the peer; role says which side the local
// device plays. The same bit means different lines by role: kRtc stands for DTR from a DTE but for
// DSR from a DCE. A DTE with DTR and RTS set gives 0x01 | 0x04 | 0x08 = 0x0D, and a DCE with all
// four of its signals gives 0xCD.
extern "C" uint8_t OvkBtModemSignalsEncode(uint8_t signals, uint8_t role) {
  // The extension bit is set even when no signal is, so the result is never 0; its smallest value
  // is 0x01.
  uint8_t m = kEa;
  // Signals that belong to the other side are ignored, for example CTS passed by a DTE. Any role
  // other than OVK_ROLE_DTE is handled as DCE.
  if (role == OVK_ROLE_DTE) {
    if (signals & OVK_MODEM_DTR) m |= kRtc;
    if (signals & OVK_MODEM_RTS) m |= kRtr;
  } else {
    if (signals & OVK_MODEM_DSR) m |= kRtc;
    if (signals & OVK_MODEM_CTS) m |= kRtr;
    if (signals & OVK_MODEM_RI) m |= kIc;
    if (signals & OVK_MODEM_DCD) m |= kDv;
  }
  return m;
}

// Inverse of the encoder as seen from the receiving end: role is again the local one, so the bits
// are read as the opposite role's signals. The octet 0x0D received by a DCE gives DTR and RTS, and
// 0x8D received by a DTE gives DSR, CTS and DCD. kEa and any bit not tested are dropped.
extern "C" uint8_t OvkBtModemSignalsDecode(uint8_t modem, uint8_t role) {
  uint8_t s = 0;
  if (role == OVK_ROLE_DTE) {  // the peer is a DCE
    if (modem & kRtc) s |= OVK_MODEM_DSR;
    if (modem & kRtr) s |= OVK_MODEM_CTS;
    if (modem & kIc) s |= OVK_MODEM_RI;
    if (modem & kDv) s |= OVK_MODEM_DCD;
  } else {
    // From a DTE only these two lines exist, so kIc and kDv are ignored even if the peer sets
    // them.
    if (modem & kRtc) s |= OVK_MODEM_DTR;
    if (modem & kRtr) s |= OVK_MODEM_RTS;
  }
  return s;
}

// Chooses the security level for a connection. Only level and defaultLevel affect the outcome; the
// other inputs are accepted and ignored. The result is always 0.
extern "C" int OvkBtScOutgoingSecurityLevel(uint16_t* setting, uint16_t level, uint16_t flags,
                                            uint16_t defaultLevel, uint8_t enable,
                                            uint8_t reserved) {
  (void)flags, (void)enable, (void)reserved;
  // Level 0 counts as not specified: level 0 with default 2 stores 2, while level 3 with default 2
  // stores 3. A null setting skips the store.
  if (setting) *setting = level ? level : defaultLevel;
  return 0;
}

// Incoming connections follow the same rule as outgoing ones, so a change to the function above
// affects both.
extern "C" int OvkBtScIncomingSecurityLevel(uint16_t* setting, uint16_t level, uint16_t flags,
                                            uint16_t defaultLevel, uint8_t enable,
                                            uint8_t reserved) {
  return OvkBtScOutgoingSecurityLevel(setting, level, flags, defaultLevel, enable, reserved);
}

extern "C" void OvkBtSdPrim0010Send(uint16_t serviceClass) {
  auto* m = New<OvkBtSdPrim0010>(0x0010);
  m->serviceClass = serviceClass;
  OvkBtSdPut(m);
}

// ---- stand-in kit tasks ------------------------------------------------------------
extern "C" void OvkKitTaskInit(void** instance) { *instance = nullptr; }

// Stands in for a real stack task: takes one message per call, records it, lets a test's rule
// react to it, and frees it. The instance is unused, since the state lives in the shared request
// and rule lists.
extern "C" void OvkKitTaskHandler(void** instance) {
  (void)instance;
  uint16_t primClass;
  void* message;
  // With no message waiting there is nothing to record or free.
  if (!OvkSchedMessageGet(&primClass, &message)) return;
  ovk::kit::RecordRequest(OvkSchedCurrentQueue(), ovk::kit::CurrentTaskName(), primClass, message);
  ovk::kit::RunRule(primClass, message);
  // The connection manager's events go to the queue that asked for them.
  if (message && primClass == OVK_BT_CM_PRIM && *static_cast<uint16_t*>(message) == 0x0223) {
    const auto* r = static_cast<const OvkBtCmPrim0223*>(message);
    // Only an enabling request names a destination; one with enable at 0 is recorded and freed
    // like the others and does not change the destination here.
    if (r->enable) ovk::kit::StackEventsTo(r->queue);
  }
  // Freed last, because the steps above still read from the message. The record holds its own
  // copies and is unaffected.
  OvkSchedMessageFree(primClass, message);
}

// Drains the messages still waiting for the task and frees them, so they do not leak. They are
// neither recorded nor shown to a rule.
extern "C" void OvkKitTaskDeinit(void** instance) {
  uint16_t primClass;
  void* message;
  while (OvkSchedMessageGet(&primClass, &message)) OvkSchedMessageFree(primClass, message);
  *instance = nullptr;
}

namespace ovk::test {
// Answers a copy made under the lock, so the caller can walk through it while tasks keep adding
// records. Later requests do not show up in it.
std::vector<KitRequest> KitRequests() {
  std::lock_guard<std::mutex> lock(ovk::kit::g_requestMu);
  return ovk::kit::g_requests;
}
// Forgets the requests seen so far but keeps the rules, so a test can check its next step on its
// own.
void KitRequestsClear() {
  std::lock_guard<std::mutex> lock(ovk::kit::g_requestMu);
  ovk::kit::g_requests.clear();
}
void KitRuleSet(uint16_t primClass, uint16_t type, KitRule rule) {
  std::lock_guard<std::mutex> lock(ovk::kit::g_requestMu);
  ovk::kit::g_rules.push_back({primClass, type, rule});
}
// Returns the kit to a clean state between tests. The scheduler is reset before the records, so a
// request recorded while that reset is running is wiped too.
void KitReset() {
  KitResetScheduler();
  KitRandomSeedClear();
  ovk::kit::ResetRequestRecords();
  ovk::kit::ResetTransportRecords();
  ovk::kit::ResetHfRecords();
}
}  // namespace ovk::test
