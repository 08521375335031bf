#pragma once
// Records of class 0x0523 (OVK_ANDROID_AV_CTRL_PRIM), the AV-control (AVRCP)
// interface: the whole class, for its converters. The task's sources take
// the records of their role: av_ctrl_shared.h, av_ctrl_target.h,
// av_ctrl_controller.h.
#include <btservice/records/av_ctrl_controller.h>
#include <btservice/records/av_ctrl_shared.h>
#include <btservice/records/av_ctrl_target.h>
