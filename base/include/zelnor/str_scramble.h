// The reversible scrambler of the Google e-mail and token record in the registry. Each unit is
// moved by a key that depends on its position, within 1..65535: a text unit never becomes 0,
// so a scrambled text still ends at its first 0 and reads back whole.
#pragma once

// Transform the first min(maximum, length of source) units of the zero-terminated source into
// the destination, which the caller has zeroed. 1, or 0 for a null destination or source.
int EncryptStrBuff(char16_t* destination, const char16_t* source, int maximum);
int DecryptStrBuff(char16_t* destination, const char16_t* source, int maximum);
