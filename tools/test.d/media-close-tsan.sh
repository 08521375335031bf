#!/usr/bin/env bash
# Closes racing calls in progress under ThreadSanitizer: the subtitle
# engine and the caption plane, every demuxer, decoder and encoder front
# end, the transport-stream muxer (a write held in the host's write, a
# close from inside it), the Wi-Fi Display source control (its RTP port in
# a network of its own) and the video call interface, each closed while
# another thread is inside a call on it; demuxers closed from the host's
# read, a record stopped or deleted from its frame callback, and the
# camera service client closed from its own frame callback or beside one.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build tsmux_tests captionui_tests captiondisplay_tests media_demux_tests media_decoders_tests media_latm_tests venc_direct_tests vcallif_tests wfdsrcctl_session_tests
tsan_run captionui_tests --gtest_filter='CloseRace*' >/dev/null
tsan_run captiondisplay_tests --gtest_filter='*CloseWhileAStringIsDrawn*' >/dev/null
tsan_run media_demux_tests --gtest_filter='DemuxCloseRace.*' >/dev/null
tsan_run media_decoders_tests --gtest_filter='DecoderCloseRace.*' >/dev/null
tsan_run media_latm_tests --gtest_filter='LatmCloseRace.*' >/dev/null
tsan_run tsmux_tests --gtest_filter='TsMuxCloseRace.*' >/dev/null
tsan_run venc_direct_tests --gtest_filter='VencCloseRace.*' >/dev/null
tsan_run vcallif_tests --gtest_filter='VcallCloseRace.*:CameraClose.Close*:CameraClose.Calls*:CameraClose.Listener*' >/dev/null
tsan_run_netns wfdsrcctl_session_tests --gtest_filter='*StopWhileCallsRunOnAnotherThread' >/dev/null
echo "media-close-tsan: ok"
