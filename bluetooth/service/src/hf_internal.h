#pragma once
// Shared between the hands-free task's sources.
#include <btservice/hf.h>
#include <btservice/tasks.h>

#include <cstring>

namespace hf {

constexpr uint32_t kNoConnection = 0xFFFFFFFFu;

struct Connection {
  OvkBdAddr addr;
  uint8_t callState;
  uint8_t linkState;  // 1 connected, 2 not
  uint8_t r0;
  uint8_t inBandRing;
  uint8_t r1;
  uint8_t r2, r3;
  uint16_t scoHandle;
  uint8_t audio;
  uint8_t afterAudio;
  uint8_t r4;
  uint8_t hfp;
  uint16_t version;
  uint32_t features;
  uint32_t id;
  uint8_t idx[8];  // service, call, callsetup, callsetup2, signal, roam, battchg, callheld
  uint8_t indicatorCount;
  uint8_t r5;
  uint8_t r6;
};
enum { kService, kCall, kCallsetup, kCallsetup2, kSignal, kRoam, kBattchg, kCallheld };

struct Instance {
  uint16_t primClass;
  void* message;
  uint8_t state;
  int8_t match;
  uint8_t powerPending;
  uint8_t connecting;
  OvkBdAddr connectAddr;
  Connection conn;
  uint16_t queue;
  uint8_t wideBand;
  uint32_t localFeatures;
  uint8_t activation[4];
  uint16_t savedPolicy;
  uint32_t policyTimer;
  uint32_t callTimer;
  uint32_t timerConnection;
  OvkBdAddr policyAddr;
};

void ResetConnection(Connection* c);
// Sets the match field; true when the id is the recorded connection's.
bool Matches(Instance* inst, uint32_t id);
inline bool Hfp(const Instance* inst) { return inst->conn.hfp == 1; }
bool ListMode(const Instance* inst);

void ToAndroid(void* message);
void AnswerResult(uint16_t type, uint32_t connection, uint16_t result);  // {connection, u16}
void AnswerText(uint16_t type, uint32_t connection, const char* text);   // {connection, string}
void SendCallState(Instance* inst);
void StopCallTimer(Instance* inst);
void ArmCallTimer(Instance* inst, uint32_t us, uint16_t mode);

// Call state and indicators (hf_calls.cpp).
void ResetCallValues();
void ClearCallListPending();
void ApplyIndicatorList(Instance* inst, const char* text);
void ApplyIndicatorValues(Instance* inst, const char* text);
// Kit events and Android requests of the call state; false when the type is not one.
bool CallEvent(Instance* inst, uint16_t type, void* message);
bool CallRequest(Instance* inst, uint16_t type, void* message);

}  // namespace hf
