#pragma once
// Signal quality: the chip's bit error rate, SNR and RSSI as percentages and
// combined into one SQ (0..100), its running average, the DAB-FM following
// quality classes, the delay comparison and the big-endian byte helpers.
#include <cstdint>

namespace dab {

int DAB_BerToPercent(double ber);
int DAB_SnrToPercent(int snr);
int DAB_RssiToPercent(int8_t rssi);
// type 1..7 selects the inputs (RSSI, SNR, SNR+RSSI, BER, BER+RSSI, BER+SNR, all).
int DAB_CalcSignalQuality(int type, uint32_t ber_mantissa, int ber_exponent, int snr, int8_t rssi);
// Receiver 1 has its own history; every other receiver shares one.
int DAB_AverageSignalQuality(int receiver, int sq);
void DAB_ResetSignalQualityAverage();
int DAB_LimitJump(int old_value, int new_value);
int DAB_SqToDdfMode(int sq);
int DAB_AqToDdfMode(int aq);
int DAB_MeasureDeltaDelay(int a, int b);

void DAB_Put32(uint8_t* p, uint32_t v);
void DAB_Put24(uint8_t* p, uint32_t v);
void DAB_Put16(uint8_t* p, uint16_t v);
uint16_t DAB_Get16(const uint8_t* p);
uint32_t DAB_Get24(const uint8_t* p);
uint32_t DAB_Get32(const uint8_t* p);
// Nearest integer, halves away from zero.
int DAB_Round(double v);

}  // namespace dab
