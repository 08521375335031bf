#pragma once
// The key-code name table of the XML configuration.
#include <aap/aap_hu_attributes.h>

#include <cstddef>
#include <cstdint>

// The code of a name in any letter case, or -1.
int64_t aap_keycode_from_name(const char* name);
// Whether the code is one of the table's codes (0-263, 268-271, 65535-65543).
bool aap_keycode_is_valid(uint32_t code);
// The name and code of the table's row, or null past its end.
const char* aap_keycode_name_at(size_t index, uint32_t* code);
