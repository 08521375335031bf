# Call audio: a small audio HAL loads the hands-free and VoIP device libraries
# by name. A short hands-free call runs in real time on the simulated card 0:
# the phone's voice (device 2) is played on device 0, comes back through a
# room into the microphone, and the canceller's output goes back to the
# phone; frames, echo reduction and periods dropped while the canceller was
# behind are printed. Then a VoIP playback and capture pair opens at 16 kHz
# with 20 ms periods: the period sizing and the clock control requests are
# printed.
set -e
sim-audio-hal 3 | tee "$HU_ROOT/data/callaudio.txt"
grep -q "echo reduction" "$HU_ROOT/data/callaudio.txt"
grep -q "clock requests at the end: 107 106" "$HU_ROOT/data/callaudio.txt"
grep -q "callaudio: call and VoIP pair done" "$HU_ROOT/data/callaudio.txt"
