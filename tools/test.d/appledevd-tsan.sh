#!/usr/bin/env bash
# The accessory daemon's transports under ThreadSanitizer: link callbacks,
# client traffic and device removal at once, the socket, USB and TTY
# transports, the event broadcast, two phones served side by side (each link
# thread beside the other and the loop thread, identifying again while a
# client reads the device list and names in a loop), a link reset after a
# give-up and messages a reset or a give-up cut, in the daemon and in the
# link alone; the devices' write queues written from link threads and the
# loop while a phone stops reading, and the Bluetooth address read on the
# loop; a phone that leaves while its link thread is held inside the
# identification-accepted handler (the stop's reads of what the handler
# sets), in the daemon and in the link alone; every transport's link ending
# each way it can while a second phone arrives on another transport; a
# phone whose link thread cannot start, refused on each transport (the
# host-mode TTY's set up again on the timer) and the next one served.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build appledevd_tests iap2link_tests
tsan_run appledevd_tests \
  --gtest_filter='ConcurrencyTest.*:SocketTransportTest.*:BroadcastTest.*:DevicesTest.*:LoopedDevicesTest.*:UsbTest.*:TtyTest.*:TwoDevices.*:Orders/TwoDevicesOrder.*:StalledPhone.*:Transports/StalledPhoneEnds.*:Table/LinkEnds.*:TransportPeers.*:Transports/PhoneShortage.*'
tsan_run iap2link_tests \
  --gtest_filter='LinkSim.AttachOnALinkThatIsUpChangesNothing:LinkSim.ResetAfterGiveUpStartsTheNumberingAfresh:LinkSim.MessageCutByAResetIsNeverSentAsItsTail:RunLoop.StopHookRunsOnReleaseOnlyOnceIdentified:RunLoop.StopWhileIdentificationIsAccepted'
