# Projection session: an application runs one whole session through the
# aap_* functions against two scripted phone programs over TCP
# loopback: CONNECTED with the first phone, video frames, the phone's switch
# to a second phone from the head unit's device list, CONNECTED again with
# reason 0x121, stop and destroy. Every callback and phone step is printed.
set -e
projsession-demo
echo "projection session ran to CONNECTED, switched to a second phone and stopped cleanly"
