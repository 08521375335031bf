# Projection core controller: it builds the receiver's services and brings the
# link up with a scripted phone, the phone answers its pings, and the stop's
# bye-bye exchange is printed.
set -e
projctl-demo
echo "projection controller: services built, link up, pings answered, bye-bye exchanged at the stop"
