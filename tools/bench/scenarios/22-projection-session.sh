# Projection session: an application runs one whole session through the
# aap_* functions against two scripted phone programs over TCP
# loopback: CONNECTED with the first phone, video frames, the phone's switch
# to a second phone from the head unit's device list, CONNECTED again with
# reason 0x121, stop and destroy. Every callback and phone step is printed.
set -e
projsession-demo
echo "projection session ran to CONNECTED, switched to a second phone and stopped cleanly"

# The services beyond audio, video and input, on a session of their own with
# an in-process scripted phone: the phone asks for the speed and gets the
# application's vehicle data, pairs over Bluetooth, sends a call state, a
# playback status with metadata and a browsing node (through the process's
# media-browse buffer); the application's callbacks print each.
projservices-demo
