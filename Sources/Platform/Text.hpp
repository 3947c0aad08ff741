// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Unicode services on ICU. Every function takes UTF-8; bytes that are not valid
// UTF-8 are read as U+FFFD, so no input makes them fail.
namespace kelpforge::platform::text {

// Invalid sequences replaced by U+FFFD; valid input comes back unchanged.
std::string validUTF8(std::string_view bytes);

// Full case mapping in the root locale (a character may map to several).
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);

// The Unicode scalars of the text.
std::u32string scalars(std::string_view utf8);
std::string utf8(std::u32string_view scalars);

// A letter, mark or number (general categories L, M and N).
bool isAlphanumeric(char32_t scalar);

// User-perceived characters (extended grapheme clusters), in order.
std::vector<std::string> graphemeClusters(std::string_view utf8);

// Orders by Unicode scalar values after canonical (NFC) normalisation.
// Negative, zero or positive like strcmp.
int compareCanonically(std::string_view a, std::string_view b);

} // namespace kelpforge::platform::text
