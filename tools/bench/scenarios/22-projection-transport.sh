# Projection transports: a scripted phone connects to the head unit's TCP
# server (a second phone is turned away while the first waits), the session
# starts its transport on that connection, the phone binds keys and gets a key
# report through the input adapter, and its next turn reaches the session as
# a navigation record.
set -e
projtransport-demo
echo "projection TCP server, input adapter and navigation adapter worked end to end"
