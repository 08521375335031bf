# Projection media adapters: a scripted phone starts video (frames decoded and
# acknowledged), media audio (held until the application is ready, then
# played) and the microphone (buffers counted); prints each step.
set -e
projsinks-demo
echo "projection sinks: video decoded and acknowledged, media audio played once the application was ready, microphone buffers counted"
