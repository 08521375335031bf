#pragma once
// Native transport hook of one external-accessory client: writes go to the
// callback the outside host registers; received data is dumped to the log.
#include <stdint.h>

extern "C" {

typedef int (*iAP2EaNativeCustomWriteCb)(int handler, void* data, int length);

void iAP2EaNativeCustom_SetWriteCallback(iAP2EaNativeCustomWriteCb callback);
// what 113 opens (handler = arg1); 110-112, 115 and 116 close.
void iAP2EaNativeCustom_Notify(int handler, int what, int arg1, int arg2);
// The callback's result, or -1 (logged) when nothing can be written.
int iAP2EaNativeCustom_Write(void* data, int length);
void iAP2EaNativeCustom_ReadDone(void* data, int length);
// Writes the fixed 27-byte test record.
int iAP2EaNativeCustomTest_SendTest(void);
void iAP2EaNativeCustomTest_ReadDone(void* data, int length);
void iAP2EaNativeCustomTest_dump(const void* data, int length);
// The test record (27 bytes).
extern const uint8_t kiAP2EaNativeCustomTestRecord[27];

}  // extern "C"
