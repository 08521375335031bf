# Projection receiver: a scripted phone brings one link up over TCP loopback,
# through version, TLS and service discovery to one video start and frame.
set -e
projlink-demo
echo "projection link came up to video playback and closed cleanly"
