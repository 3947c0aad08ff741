// SPDX-License-Identifier: GPL-3.0-or-later
#include "Platform/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace kelpforge::platform::text {

namespace {

// Converts between UTF-8, scalars and ICU strings, and builds case mapping, grapheme splitting and
// canonical comparison on those conversions. Text bound for ICU passes through validUTF8 first,
// which decodes with scalars and re-encodes with append, so ICU gets well-formed input. Pure ASCII
// takes a shortcut in validUTF8, lowercased and compareCanonically. The only state kept between
// calls is one break iterator per thread.
bool isASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

icu::UnicodeString unicode(std::string_view utf8Text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8Text.data(), static_cast<int32_t>(utf8Text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

void append(std::string& out, char32_t scalar) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(scalar), failed);
    if (failed) {
        // Surrogates and values above 0x10FFFF cannot be encoded; these three bytes are U+FFFD in
        // UTF-8.
        out += "\xEF\xBF\xBD";
    } else {
        out.append(buffer, static_cast<std::size_t>(length));
    }
}

} // namespace

std::string validUTF8(std::string_view bytes) {
    if (isASCII(bytes)) {
        return std::string(bytes);
    }
    std::string result;
    result.reserve(bytes.size());
    for (char32_t scalar : scalars(bytes)) {
        append(result, scalar);
    }
    return result;
}

std::u32string scalars(std::string_view utf8Text) {
    std::u32string result;
    // A scalar takes at least one byte, so the byte count is enough room.
    result.reserve(utf8Text.size());
    const auto* data = reinterpret_cast<const uint8_t*>(utf8Text.data());
    const auto length = static_cast<int32_t>(utf8Text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Moves i past what it read and sets c negative for an ill-formed sequence, so the bytes
        // 61 FF 62 give U+0061, U+FFFD, U+0062.
        U8_NEXT(data, i, length, c);
        result.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return result;
}

std::string utf8(std::u32string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char32_t scalar : text) {
        append(result, scalar);
    }
    return result;
}

std::string lowercased(std::string_view utf8Text) {
    // Full case mapping leaves ASCII to ASCII, so names in plain ASCII skip ICU.
    if (isASCII(utf8Text)) {
        std::string result(utf8Text);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return result;
    }
    // The root locale keeps the result independent of the user's language, such as Turkish with
    // its dotless i.
    return toUTF8(unicode(validUTF8(utf8Text)).toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view utf8Text) {
    return toUTF8(unicode(validUTF8(utf8Text)).toUpper(icu::Locale::getRoot()));
}

bool isAlphanumeric(char32_t scalar) {
    return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::vector<std::string> graphemeClusters(std::string_view utf8Text) {
    // Creating a break iterator is costly; each thread keeps one.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // Throwing here leaves the thread's iterator uninitialised, so the next call tries again.
        if (U_FAILURE(status) || !created) {
            throw std::runtime_error("Unable to create a character break iterator");
        }
        return created;
    }();

    icu::UnicodeString text = unicode(validUTF8(utf8Text));
    // The iterator refers to this string instead of copying it, so text must stay alive and
    // unchanged throughout the loop.
    iterator->setText(text);
    std::vector<std::string> clusters;
    int32_t start = iterator->first();
    // Boundaries are UTF-16 offsets: "e", U+0301, "a" gives 0, 2, 3 and so two clusters. Empty
    // text yields DONE at once and an empty list.
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
         start = end, end = iterator->next()) {
        clusters.push_back(toUTF8(text.tempSubStringBetween(start, end)));
    }
    return clusters;
}

int compareCanonically(std::string_view a, std::string_view b) {
    // ASCII is already in NFC, and its byte order is its scalar order.
    if (isASCII(a) && isASCII(b)) {
        int order = a.compare(b);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unable to load Unicode normalisation data");
    }
    icu::UnicodeString left = nfc->normalize(unicode(validUTF8(a)), status);
    icu::UnicodeString right = nfc->normalize(unicode(validUTF8(b)), status);
    // ICU calls do nothing once status holds a failure, so one check covers both normalisations.
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unable to normalise text");
    }
    // Plain UTF-16 order would put U+10000, stored as D800 DC00, before U+FFFD.
    int8_t order = left.compareCodePointOrder(right);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace kelpforge::platform::text
