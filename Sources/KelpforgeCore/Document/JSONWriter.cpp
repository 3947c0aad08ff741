// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Document/JSONWriter.hpp"

#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <uriparser/Uri.h>

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace kelpforge::json {
namespace {

// The key path of the value being written, rendered only when something fails.
class KeyPath {
public:
    // Keys are held as views, not copies, so the string behind a step has to outlive it; here it
    // is a key of the map being iterated.
    void push(std::string_view key) { steps_.emplace_back(key); }
    void push(std::size_t index) { steps_.emplace_back(index); }
    void pop() { steps_.pop_back(); }

    // The first key gets no dot; a later key gets one even after an index. The steps "a", 2, "b"
    // give `a[2].b`. An object key made of digits stays a key and gets a dot, not brackets.
    std::string text() const {
        std::string result;
        for (const auto& step : steps_) {
            if (const auto* key = std::get_if<std::string_view>(&step)) {
                if (!result.empty()) {
                    result += '.';
                }
                result += *key;
            } else {
                result += '[' + std::to_string(std::get<std::size_t>(step)) + ']';
            }
        }
        return result;
    }

private:
    std::vector<std::variant<std::string_view, std::size_t>> steps_;
};

// Walks a value depth first: `write` picks the overload for the stored type, and the array and
// object overloads call `write` again one level deeper. Text gathers in `out_` while `path_`
// follows the nesting, so a failure at depth can say where it happened.
class PrettyWriter {
public:
    // Moves the text out, so it belongs after the last write.
    std::string take() { return std::move(out_); }

    void write(const Value& value, int depth) {
        // The overload is chosen by the exact type the variant holds. A type added to
        // `Value::Storage` needs its own overload here, or it may convert silently to another one.
        std::visit([&](const auto& content) { writeContent(content, depth); }, value.storage());
    }

private:
    void writeContent(std::nullptr_t, int) { out_ += "null"; }
    void writeContent(bool boolean, int) { out_ += boolean ? "true" : "false"; }
    void writeContent(std::int64_t integer, int) { appendNumber(integer); }
    void writeContent(std::uint64_t integer, int) { appendNumber(integer); }

    void writeContent(double number, int) {
        // `to_chars` would spell these values "nan" or "inf", which JSON has no form for.
        if (!std::isfinite(number)) {
            fail(std::string("cannot write ") + (std::isnan(number) ? "NaN" : "an infinite value") +
                 " as a JSON number");
        }
        // The shortest form that reads back exactly; whole values come without a fraction.
        appendNumber(number);
    }

    void writeContent(const std::string& text, int) { writeString(text); }

    void writeContent(const Value::Array& elements, int depth) {
        if (elements.empty()) {
            out_ += "[]";
            return;
        }
        out_ += "[\n";
        for (std::size_t index = 0; index < elements.size(); ++index) {
            indent(depth + 1);
            // The step is in place before the element is written, so an error inside names it. A
            // throw skips the pop, which does no harm: `fail` has rendered the path by then and
            // the writer is abandoned.
            path_.push(index);
            write(elements[index], depth + 1);
            path_.pop();
            out_ += index + 1 < elements.size() ? ",\n" : "\n";
        }
        indent(depth);
        out_ += ']';
    }

    void writeContent(const Value::Object& members, int depth) {
        if (members.empty()) {
            out_ += "{}";
            return;
        }
        out_ += "{\n";
        // Map iterators carry no index, so members are counted down. With three members the count
        // after each is 2, 1 and 0: two commas, then a bare line break.
        std::size_t remaining = members.size();
        for (const auto& [key, member] : members) {
            indent(depth + 1);
            // Pushed before the key itself is written, so a key that is not valid UTF-8 is
            // reported at its own place.
            path_.push(key);
            writeString(key);
            out_ += " : ";
            write(member, depth + 1);
            path_.pop();
            out_ += --remaining > 0 ? ",\n" : "\n";
        }
        indent(depth);
        out_ += '}';
    }

    // The result's error code needs no check: the longest 64-bit integer takes 20 characters and
    // the longest shortest-form double 24, both under 32. The output ignores the locale, and a
    // double takes exponent form where that is shorter: 44100.0 gives `44100`, 100000.0 gives
    // `1e+05`.
    template <typename Number> void appendNumber(Number number) {
        std::array<char, 32> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
        out_.append(buffer.data(), result.ptr);
    }

    void writeString(const std::string& text) {
        // A reader refuses ill-formed UTF-8, so writing it would make the document unreadable.
        if (platform::text::validUTF8(text) != text) {
            fail("text is not valid UTF-8");
        }
        static constexpr char hexDigits[] = "0123456789abcdef";
        out_ += '"';
        // Going byte by byte is enough: the bytes of a multi-byte UTF-8 character are 0x80 or
        // higher, so they match no case below and are copied as they are.
        for (const char character : text) {
            switch (character) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '/':
                out_ += "\\/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                // Without the cast, bytes from 0x80 up would be negative where `char` is signed,
                // and would be taken for control characters.
                if (static_cast<unsigned char>(character) < 0x20) {
                    const auto code = static_cast<unsigned char>(character);
                    out_ += "\\u00";
                    out_ += hexDigits[code >> 4];
                    out_ += hexDigits[code & 0xF];
                } else {
                    out_ += character;
                }
            }
        }
        out_ += '"';
    }

    void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }

    // The path is empty when the outermost value itself is at fault; the message then has no
    // prefix.
    [[noreturn]] void fail(const std::string& problem) const {
        const std::string where = path_.text();
        throw std::invalid_argument(where.empty() ? problem : where + ": " + problem);
    }

    std::string out_;
    KeyPath path_;
};

Value formatObject(const AudioFormatDetails& details) {
    return Value::Object{
        {"bitDepth", details.bitDepth},           {"channels", details.channels},
        {"fileExtension", details.fileExtension}, {"isLinearPCM", details.isLinearPCM},
        {"sampleRate", details.sampleRate},
    };
}

// The case is the single key and its details are the object beneath, empty for a compatible WAV.
// `conversionReason` must hold a value whenever `isCompatibleWav()` is false, since it is
// dereferenced unchecked.
Value compatibilityObject(const SampleCompatibility& compatibility) {
    if (compatibility.isCompatibleWav()) {
        return Value::Object{{"compatibleWav", Value::Object{}}};
    }
    return Value::Object{{"requiresConversion", Value::Object{{"reason", *compatibility.conversionReason}}}};
}

} // namespace

std::string prettyText(const Value& value) {
    PrettyWriter writer;
    writer.write(value, 0);
    return writer.take();
}

Value sampleObject(const SampleCandidate& sample) {
    std::string url;
    try {
        url = fileURLString(sample.source);
    } catch (const std::invalid_argument& error) {
        // The URL is made while the value is being built, before any writer tracks a key path, so
        // the key is put in front by hand.
        throw std::invalid_argument(std::string("sourceURL: ") + error.what());
    }
    return Value::Object{
        {"compatibility", compatibilityObject(sample.compatibility)},
        {"displayName", sample.displayName},
        {"formatDetails", formatObject(sample.formatDetails)},
        {"role", storedName(sample.role)},
        {"sourceURL", std::move(url)},
    };
}

Value bucketsObject(const RoleBuckets& buckets) {
    Value::Object members;
    // Goes through the roles, not the samples, so a role without samples still gets its member, an
    // empty array.
    for (const ChannelRole role : allChannelRoles) {
        Value::Array samples;
        for (const auto& sample : buckets.samples(role)) {
            samples.push_back(sampleObject(sample));
        }
        members.emplace(storedName(role), std::move(samples));
    }
    return members;
}

std::string fileURLString(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (!path.is_absolute()) {
        throw std::invalid_argument("cannot write a relative path as a file URL: " + native);
    }
    // The call below takes a C string and would stop at the NUL, giving the URL of a different
    // file.
    if (native.find('\0') != std::string::npos) {
        throw std::invalid_argument("cannot write a path holding NUL as a file URL");
    }
    // uriparser's documented bound for Unix file names: "file://" plus three bytes per input byte.
    std::vector<char> buffer(7 + 3 * native.size() + 1, '\0');
    if (uriUnixFilenameToUriStringA(native.c_str(), buffer.data()) != URI_SUCCESS) {
        throw std::invalid_argument("cannot write the path as a file URL: " + native);
    }
    return std::string(buffer.data());
}

std::optional<std::filesystem::path> pathFromFileURL(std::string_view url) {
    UriUriA uri;
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorPosition) != URI_SUCCESS) {
        return std::nullopt;
    }
    const auto text = [](const UriTextRangeA& range) -> std::optional<std::string_view> {
        if (range.first == nullptr) {
            return std::nullopt;
        }
        return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
    };
    const auto equalsIgnoringCase = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t index = 0; index < a.size(); ++index) {
            const auto lower = [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            };
            if (lower(a[index]) != lower(b[index])) {
                return false;
            }
        }
        return true;
    };

    const auto scheme = text(uri.scheme);
    const auto host = text(uri.hostText);
    bool acceptable = scheme && equalsIgnoringCase(*scheme, "file") && !text(uri.userInfo) &&
                      !text(uri.portText) && !text(uri.query) && !text(uri.fragment) &&
                      uri.pathHead != nullptr;
    if (host) {
        acceptable = acceptable && (host->empty() || equalsIgnoringCase(*host, "localhost"));
    } else {
        // Without an authority only "file:/path" is absolute.
        acceptable = acceptable && uri.absolutePath;
    }
    std::string encodedPath;
    // Each segment gets its slash back. A trailing slash is an empty last segment, so `/a/` stays
    // `/a/`.
    for (const UriPathSegmentA* segment = uri.pathHead; acceptable && segment != nullptr;
         segment = segment->next) {
        encodedPath += '/';
        encodedPath += text(segment->text).value_or(std::string_view());
    }
    // Reached for refused URLs too, so the segment list is freed on both outcomes; `encodedPath`
    // is a copy and outlives it.
    uriFreeUriMembersA(&uri);
    // A decoded NUL would silently cut the path short.
    if (!acceptable || encodedPath.find("%00") != std::string::npos) {
        return std::nullopt;
    }

    const std::string normalised = "file://" + encodedPath;
    // Decoding can only shorten the text, as `%20` becomes one byte and the prefix goes, so the
    // URL's own length plus a terminator is enough.
    std::vector<char> buffer(normalised.size() + 1, '\0');
    if (uriUriStringToUnixFilenameA(normalised.c_str(), buffer.data()) != URI_SUCCESS) {
        return std::nullopt;
    }
    std::filesystem::path path(std::string(buffer.data()));
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return platform::standardized(path);
}

} // namespace kelpforge::json
