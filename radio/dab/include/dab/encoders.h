#pragma once
// One encoder per chip command: each fills the command's message (length
// byte, receiver handle, group and id, big-endian parameters) and queues it
// with SYS_SendMessage; the result is SYS_SendMessage's. No encoder waits.
#include <cstdint>

namespace dab {

using u8 = uint8_t;
using u32 = uint32_t;

int LoadGridTable_cmd(u8 handle, u32 band, u32 count, const u32* freqs);
int SetTuneStatusNot_cmd(u8 handle, u32 mode);
int SetQualityNotifier_cmd(u8 handle, u32 a, u32 b);
int SetAudioPropertiesNot_cmd(u8 handle, u32 mode);
int SetAudioStatus3Notifier_cmd(u8 handle, u32 a, u32 b);
int SetServListChangedNotifier_cmd(u8 handle, u32 on);
int SetServPropsChangedNotifier_cmd(u8 handle, u32 on);
int SetLabelChangedNotifier_cmd(u8 handle, u32 on);
int SetControlFlags_cmd(u8 handle, u32 a, u32 b, u32 c);
int SetFIGFilter_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g);
int GetVersionNumbers_req(u8 handle);
int SystemControl_cmd(u8 handle, u32 a, u32 b);
int CreateReceiver_cmd(u8 handle, u32 receiver);
int CreateContext_cmd(u8 handle);
int RegisterSinkToServComp_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h, u32 i);
int UnRegisterSinkToServComp_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g);
int SetAudioMuteParams2_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 t1, u32 t2, u32 t3);

// The 44-byte parameter record of SetAudioErrorConcealment2_cmd: P0..P43,
// where P0-P1, P36-P37 and P38-P39 each hold a 16-bit value (host order).
struct ConcealmentParams {
  uint8_t p[44] = {};
  void set16(int at, uint16_t v);
  uint16_t get16(int at) const;
};
int SetAudioErrorConcealment2_cmd(u8 handle, const ConcealmentParams& P);

int StartScan_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h, u32 i, u32 j, u32 k);
int AbortScan_cmd(u8 handle);
int TuneTo_cmd(u8 handle, u32 freq_khz, u32 mode);
int SelectService2_cmd(u8 handle, u32 sid, u32 a, u32 b, u32 c, u32 d, u32 component_id);
int GetEnsembleInfo_req(u8 handle);
int GetServiceInfo_req(u8 handle);
int GetComponentInfo_req(u8 handle, u32 sid, u32 a);
int GetComponentProperty_req(u8 handle, u32 component_id, u32 sid, u32 a);
int GetSubChannelInfo_req(u8 handle, u32 component_id, u32 sid);
int SetVBER_cmd(u8 handle, u32 subchannel, u32 count, u32 mode);
int AnnouncementSwitching_cmd(u8 handle, u32 start, u32 subchannel, u32 mode);
int PrepareForBlending_cmd(u8 handle, u32 a, u32 delay, u32 b, u32 c, u32 d, u32 e);
int DAB_CancelPrepareForBlending_cmd(u8 handle, u32 a, u32 b);
int StartTimeAlignment_cmd(u8 handle, u32 delay, u32 source);
int StartTimeStretch_cmd(u8 handle, u32 stretch, u32 a, u32 b, u32 c, u32 d, u32 e);
int StartBlending_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h);
int DAB_SetDriftTracking_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h, u32 i);
int SetAudioControl_cmd(u8 handle, u32 mode);

constexpr u32 kMaxGridFrequencies = 61;  // 4N + 5 message bytes fit one frame

}  // namespace dab
