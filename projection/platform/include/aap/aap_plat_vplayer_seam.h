#pragma once
// Test seam of the video player library.
#ifdef __cplusplus
extern "C" {
#endif

// Runs in every end-of-stream push of any player, on the pushing thread,
// each time it has found the end not yet rendered and before it takes the
// push mutex to send it (a push held there while another thread stops).
void aap_plat_vplayer_set_eos_hook(void (*hook)(void));

#ifdef __cplusplus
}
#endif
