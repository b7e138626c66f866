// Key texts: numbers in base 64, most significant digit first, with the
// digits "A"-"Z" (0-25), "a"-"z" (26-51), "0"-"9" (52-61), "+" (62) and
// "-" (63); blanks anywhere are skipped. A private key is the number d; a
// public key is 2x + (y mod 2) of its point (x, y) = d*G.
#pragma once

#include "p256.h"

// The number of a key text; nullptr for a character outside the digits
// or a text without digits. Needs the curve module started.
bigint parse_bigint(const char *text);
// The curve point of a public key text; false when the text is not a
// number or names no point of the curve.
bool parse_point(const char *text, point *out);
