# Projection receiver: a scripted phone brings one link up over TCP loopback,
# through version, TLS and service discovery to one video start and frame,
# binds keys and gets a key report, then requests a sensor and gets the value
# the head unit reported before the request.
set -e
projlink-demo
echo "projection link came up to video playback, key input and sensor data, and closed cleanly"
