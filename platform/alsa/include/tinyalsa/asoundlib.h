#pragma once
// Host stand-in for the tinyalsa library: the calls the native code makes on
// a sound card, answered by the simulated cards of hu/alsacard.h. A card
// number with no simulated card behaves like a missing card (ENODEV).
#ifdef __cplusplus
extern "C" {
#endif

struct mixer;
struct mixer_ctl;

enum mixer_ctl_type {
  MIXER_CTL_TYPE_BOOL,
  MIXER_CTL_TYPE_INT,
  MIXER_CTL_TYPE_ENUM,
  MIXER_CTL_TYPE_BYTE,
  MIXER_CTL_TYPE_IEC958,
  MIXER_CTL_TYPE_INT64,
  MIXER_CTL_TYPE_UNKNOWN,
  MIXER_CTL_TYPE_MAX,
};

// Mixer: NULL with errno when the card is missing.
struct mixer* mixer_open(unsigned int card);
void mixer_close(struct mixer* mixer);
const char* mixer_get_name(struct mixer* mixer);
// NULL when the card has no control of that name.
struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* mixer, const char* name);

const char* mixer_ctl_get_name(struct mixer_ctl* ctl);
enum mixer_ctl_type mixer_ctl_get_type(struct mixer_ctl* ctl);
unsigned int mixer_ctl_get_num_enums(struct mixer_ctl* ctl);
// Text of enumerated value enum_id; NULL when out of range.
const char* mixer_ctl_get_enum_string(struct mixer_ctl* ctl, unsigned int enum_id);
// Value id of the control (enumerated controls: the index of the current text).
int mixer_ctl_get_value(struct mixer_ctl* ctl, unsigned int id);
// 0, or -errno (-EINVAL for a text the control does not list).
int mixer_ctl_set_enum_by_string(struct mixer_ctl* ctl, const char* string);

#ifdef __cplusplus
}
#endif
