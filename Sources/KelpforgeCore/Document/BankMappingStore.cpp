// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Document/BankMappingStore.hpp"

#include "KelpforgeCore/Document/JSONWriter.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

namespace kelpforge {
namespace {

using Clock = std::chrono::system_clock;
using Json = nlohmann::json;

// Converts bank mapping documents to JSON text and back, and saves and loads that text through a
// file manager. Saving builds a JSON value tree from the document, turns it into text and then
// works out which path to replace, following links so that the file behind a link is written.
// Loading parses the text with nlohmann::json and walks the result through small cursor objects
// that remember their key path, so a refusal names the exact place in the document. Encoding
// failures gain their key path on the way out, as each enclosing level puts its own key in front.
[[noreturn]] void refuseSave(const std::filesystem::path& file, const std::string& reason) {
    throw Error("The mapping document cannot be saved as " + platform::text::validUTF8(file.string()) + ": " +
                reason + ".");
}

// ISO 8601 internet date-time in UTC, cut to whole seconds: 2025-01-31T10:20:30Z.
std::string internetDateTime(Clock::time_point time) {
    // Floor, not a truncating cast, so times before 1970 also go to the earlier second: half a
    // second before the epoch becomes 1969-12-31T23:59:59Z.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    // Flooring to days keeps the remainder between 0 and 86399 seconds, which makes the time of
    // day valid before 1970 too.
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(seconds - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// Accepts the internet date-time with "Z" or a "+hh:mm"/"-hh:mm" offset; no fractional seconds.
std::optional<Clock::time_point> parseInternetDateTime(std::string_view text) {
    // Reads exactly `count` digits at a fixed offset. Signs, blanks and text that ends too early
    // give nullopt, so the reads below need no length check of their own.
    const auto digits = [&](std::size_t offset, std::size_t count) -> std::optional<int> {
        if (offset + count > text.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t index = offset; index < offset + count; ++index) {
            if (text[index] < '0' || text[index] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[index] - '0');
        }
        return value;
    };
    const auto at = [&](std::size_t offset, char expected) {
        return offset < text.size() && text[offset] == expected;
    };

    // The fields sit at fixed columns, so "2025-1-31T10:20:30Z" is refused: column 5 holds "1-"
    // where two digits must stand.
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !at(4, '-') || !at(7, '-') ||
        !at(10, 'T') || !at(13, ':') || !at(16, ':')) {
        return std::nullopt;
    }
    int offsetMinutes = 0;
    // The exact lengths rule out trailing text and fractions: 20 characters with "Z", 25 with an
    // offset such as "+02:00".
    if (text.size() == 20 && at(19, 'Z')) {
        offsetMinutes = 0;
    } else if (text.size() == 25 && (at(19, '+') || at(19, '-')) && at(22, ':')) {
        const auto offsetHours = digits(20, 2), offsetRest = digits(23, 2);
        if (!offsetHours || !offsetRest || *offsetHours > 23 || *offsetRest > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes together: "+02:30" gives 150 and "-02:30" gives -150.
        offsetMinutes = (*offsetHours * 60 + *offsetRest) * (at(19, '-') ? -1 : 1);
    } else {
        return std::nullopt;
    }

    // Built without any check; a day such as 30 February is only caught by ok() below, which must
    // come before the conversion to sys_days.
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // A leap second written as 60 is refused as well.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // The offset says how far local time is ahead of UTC, so it is subtracted: 00:30:00+02:00
    // becomes 22:30:00 on the day before.
    const auto utc = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                     std::chrono::seconds(*second) - std::chrono::minutes(offsetMinutes);
    // The clock's nanosecond ticks span only the years 1678 to 2262.
    const auto earliest = std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min());
    // Both bounds are rounded inwards to whole seconds and compared in seconds, so the cast to the
    // clock's finer ticks below cannot overflow.
    const auto latest = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max());
    if (utc < earliest || utc > latest) {
        return std::nullopt;
    }
    return std::chrono::time_point_cast<Clock::duration>(utc);
}

// Runs `make`, prefixing the key path to the text of an encoding failure.
template <typename Make> auto underKey(const std::string& keyPath, Make make) {
    try {
        return make();
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(keyPath + "." + error.what());
    }
}

// Channel numbers become decimal text because JSON keys are strings; decodeRecipe turns them back
// into numbers. A sample that cannot be encoded fails with "channels.", its number and the reason.
json::Value recipeObject(const BankRecipe& recipe) {
    json::Value::Object channels;
    for (const auto& [channel, sample] : recipe.channels) {
        const std::string key = std::to_string(channel);
        // Captured by name: clang before 16 cannot capture a structured binding.
        channels.emplace(key, underKey("channels." + key,
                                       [&candidate = sample] { return json::sampleObject(candidate); }));
    }
    return json::Value::Object{
        {"bankIndex", recipe.bankIndex},         {"channels", std::move(channels)},
        {"reusedSamples", recipe.reusedSamples}, {"seed", recipe.seed},
        {"shortName", recipe.shortName},
    };
}

// Slots go into an array, not an object keyed by channel, so their order survives and two slots
// may name the same channel.
json::Value templateObject(const GenerationTemplate& generationTemplate) {
    json::Value::Array slots;
    for (const auto& slot : generationTemplate.slots) {
        // GCC 12 at -O2 takes the moved value's variant for maybe uninitialized: a false warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        slots.push_back(json::Value::Object{
            {"channel", slot.channel},
            {"label", slot.label},
            {"role", storedName(slot.role)},
        });
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    return json::Value::Object{{"name", generationTemplate.name}, {"slots", std::move(slots)}};
}

// Throws std::invalid_argument with the key path when a part cannot be encoded. The key names here
// must match those that decodeDocument and its helpers read.
json::Value documentObject(const BankMappingDocument& document) {
    json::Value::Array recipes;
    for (std::size_t index = 0; index < document.recipes.size(); ++index) {
        // The index in the prefix counts from 0, the same way Node::element writes it when
        // decoding.
        recipes.push_back(underKey("recipes[" + std::to_string(index) + "]",
                                   [&] { return recipeObject(document.recipes[index]); }));
    }
    std::string sourceFolder;
    // Converted ahead of the member list so that its failure can be given its key; there is no
    // deeper path here, hence a colon in place of a dot.
    try {
        sourceFolder = json::fileURLString(document.sourceFolder);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string("sourceFolder: ") + error.what());
    }
    json::Value::Object members{
        {"exportedAt", internetDateTime(document.exportedAt)},
        {"generationMode", storedName(document.generationMode)},
        {"naming", json::Value::Object{{"prefix", document.naming.prefix},
                                       {"sourceFolderName", document.naming.sourceFolderName}}},
        {"recipes", std::move(recipes)},
        {"sourceFolder", std::move(sourceFolder)},
        {"template", templateObject(document.generationTemplate)},
        {"version", document.version},
    };
    // Written only when true, so the key is absent from other documents; decodeDocument then
    // leaves the field at its default.
    if (document.sortedBySound) {
        members.emplace("sortedBySound", true);
    }
    return members;
}

// A JSON value with the key path that led to it, for error texts.
class Node {
public:
    // Keeps a reference to the JSON value, so the parsed root must outlive every Node made from
    // it. The path is an own copy.
    Node(const Json& value, std::string path) : value_(value), path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    [[noreturn]] void fail(std::string_view problem) const { failAt(path_, problem); }

    // Static and given a path, because member() has to report a key for which no value, and so no
    // Node, exists. The root's path is empty, and then the text stands without a prefix.
    [[noreturn]] static void failAt(const std::string& path, std::string_view problem) {
        throw DecodingError(path.empty() ? std::string(problem) : path + ": " + std::string(problem));
    }

    bool isObject() const { return value_.is_object(); }

    // A listed key other than the three defaulted ones; the typed reads refuse null.
    Node member(std::string_view key) const {
        const Json& members = object();
        const auto found = members.find(key);
        if (found == members.end()) {
            failAt(childPath(key), "required key is missing");
        }
        return Node(*found, childPath(key));
    }

    // Absent and null both mean "take the default".
    std::optional<Node> optionalMember(std::string_view key) const {
        const Json& members = object();
        const auto found = members.find(key);
        if (found == members.end() || found->is_null()) {
            return std::nullopt;
        }
        return Node(*found, childPath(key));
    }

    bool contains(std::string_view key) const { return object().contains(key); }

    // Checks the type on every call, so the lookups built on it refuse a non-object with the path
    // of this node.
    const Json& object() const {
        expect(value_.is_object(), "expected an object");
        return value_;
    }

    // Returns a reference into the parsed document, without copying the elements.
    const Json::array_t& array() const {
        expect(value_.is_array(), "expected an array");
        return value_.get_ref<const Json::array_t&>();
    }

    // The index is not checked; callers stay below array().size(), as the decoding loops do.
    Node element(std::size_t index) const {
        return Node(array()[index], path_ + "[" + std::to_string(index) + "]");
    }

    // For objects whose keys are data, such as the channels of a recipe. The result owns its keys
    // and Nodes and depends only on the parsed document, so it can be looped over after the Node
    // it came from is gone.
    std::vector<std::pair<std::string, Node>> members() const {
        std::vector<std::pair<std::string, Node>> result;
        for (const auto& [key, value] : object().items()) {
            result.emplace_back(key, Node(value, childPath(key)));
        }
        return result;
    }

    std::string string() const {
        expect(value_.is_string(), "expected a string");
        return value_.get<std::string>();
    }

    bool boolean() const {
        expect(value_.is_boolean(), "expected a boolean");
        return value_.get<bool>();
    }

    // Whole numbers are accepted too, so 44100 and 44100.0 read the same.
    double number() const {
        expect(value_.is_number(), "expected a number");
        return value_.get<double>();
    }

    // The parser keeps a number as signed, unsigned or floating, and each form needs its own range
    // check. Integers are never taken through a double, which would round values above 2^53.
    std::int64_t signedInteger() const {
        expect(value_.is_number(), "expected an integer");
        constexpr double limit = 9223372036854775808.0; // 2^63
        // is_number_integer is also true for unsigned values, so these are excluded here and get
        // their range check below.
        if (value_.is_number_integer() && !value_.is_number_unsigned()) {
            return value_.get<std::int64_t>();
        }
        if (value_.is_number_unsigned()) {
            const auto unsignedValue = value_.get<std::uint64_t>();
            expect(unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                   "expected a signed 64-bit integer");
            return static_cast<std::int64_t>(unsignedValue);
        }
        // A number written with a fraction or exponent counts when its value is whole.
        const double floating = value_.get<double>();
        expect(std::trunc(floating) == floating, "expected an integer");
        // The lower bound is included and the upper is not: -2^63 fits and 2^63 does not. The
        // largest signed value, 2^63 - 1, has no exact double, so it could not serve as the bound.
        expect(floating >= -limit && floating < limit, "expected a signed 64-bit integer");
        return static_cast<std::int64_t>(floating);
    }

    // Covers the full range up to 18446744073709551615, which a recipe's seed may use; such a
    // value stays exact because the parser holds it as unsigned.
    std::uint64_t unsignedInteger() const {
        constexpr std::string_view problem = "expected an unsigned 64-bit integer";
        constexpr double limit = 18446744073709551616.0; // 2^64
        expect(value_.is_number(), problem);
        if (value_.is_number_unsigned()) {
            return value_.get<std::uint64_t>();
        }
        // Only signed values get this far, since unsigned ones have returned above; negative
        // numbers are refused here.
        if (value_.is_number_integer()) {
            const auto signedValue = value_.get<std::int64_t>();
            expect(signedValue >= 0, problem);
            return static_cast<std::uint64_t>(signedValue);
        }
        const double floating = value_.get<double>();
        // The range is tested before the cast, because converting a double outside the target's
        // range is undefined. 1e3 passes as 1000, while 1.5 and -1.0 are refused.
        expect(std::trunc(floating) == floating && floating >= 0 && floating < limit, problem);
        return static_cast<std::uint64_t>(floating);
    }

private:
    // Null is reported in the same words whatever type was wanted, so a reader sees that a value
    // is there but empty.
    void expect(bool condition, std::string_view problem) const {
        if (condition) {
            return;
        }
        fail(value_.is_null() ? "must not be null" : problem);
    }

    // Top-level keys get no leading dot; deeper ones build up to paths such as
    // "recipes[2].channels.3.role".
    std::string childPath(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }

    const Json& value_;
    std::string path_;
};

std::filesystem::path decodeFileURL(const Node& node) {
    auto path = json::pathFromFileURL(node.string());
    if (!path) {
        node.fail("expected a file URL with an absolute path");
    }
    return std::move(*path);
}

ChannelRole decodeRole(const Node& node) {
    const std::string raw = node.string();
    const auto role = channelRoleFromStoredName(raw);
    if (!role) {
        node.fail("\"" + raw + "\" is not a channel role");
    }
    return *role;
}

// The case is chosen by which key is present, and exactly one of the two must be. A key with a
// null value counts as present and is then refused by the typed read.
SampleCompatibility decodeCompatibility(const Node& node) {
    const bool compatible = node.contains("compatibleWav");
    const bool converted = node.contains("requiresConversion");
    if (compatible == converted) {
        node.fail("Invalid number of keys found, expected one.");
    }
    if (compatible) {
        // Called for its check alone: the value must be an object, and what it contains is
        // ignored.
        node.member("compatibleWav").object();
        return SampleCompatibility::compatibleWav();
    }
    return SampleCompatibility::requiresConversion(
        node.member("requiresConversion").member("reason").string());
}

AudioFormatDetails decodeFormat(const Node& node) {
    AudioFormatDetails details;
    details.fileExtension = node.member("fileExtension").string();
    details.sampleRate = node.member("sampleRate").number();
    details.channels = node.member("channels").signedInteger();
    details.bitDepth = node.member("bitDepth").signedInteger();
    details.isLinearPCM = node.member("isLinearPCM").boolean();
    return details;
}

// Fields are read in this order, so with several faults the first one in the order is reported.
SampleCandidate decodeSample(const Node& node) {
    SampleCandidate sample;
    sample.source = decodeFileURL(node.member("sourceURL"));
    sample.role = decodeRole(node.member("role"));
    sample.displayName = node.member("displayName").string();
    sample.compatibility = decodeCompatibility(node.member("compatibility"));
    sample.formatDetails = decodeFormat(node.member("formatDetails"));
    return sample;
}

// A decimal integer with an optional sign, nothing else.
BankRecipe decodeRecipe(const Node& node) {
    BankRecipe recipe;
    recipe.bankIndex = node.member("bankIndex").signedInteger();
    recipe.shortName = node.member("shortName").string();
    // The keys come in the parser's text order, where "10" stands before "2"; the channel map is
    // keyed by the number instead.
    for (const auto& [key, sample] : node.member("channels").members()) {
        const auto channel = signedDecimalInteger(key);
        if (!channel) {
            sample.fail("channel key is not a decimal integer");
        }
        // "1" and "01" name the same channel; keeping either would silently drop a sample.
        if (!recipe.channels.emplace(*channel, decodeSample(sample)).second) {
            sample.fail("channel " + std::to_string(*channel) + " appears twice");
        }
    }
    recipe.seed = node.member("seed").unsignedInteger();
    recipe.reusedSamples = node.member("reusedSamples").boolean();
    return recipe;
}

GenerationTemplate decodeTemplate(const Node& node) {
    GenerationTemplate generationTemplate;
    generationTemplate.name = node.member("name").string();
    const Node slots = node.member("slots");
    // Calling array() also checks the type, so "slots" holding something else fails here, while an
    // empty array gives a template without slots.
    for (std::size_t index = 0; index < slots.array().size(); ++index) {
        const Node slot = slots.element(index);
        TemplateSlot decoded;
        decoded.channel = slot.member("channel").signedInteger();
        decoded.role = decodeRole(slot.member("role"));
        decoded.label = slot.member("label").string();
        generationTemplate.slots.push_back(std::move(decoded));
    }
    return generationTemplate;
}

// Optional keys that are absent or null keep a default, and the required ones fail with their
// path. Keys that are not asked for are ignored.
BankMappingDocument decodeDocument(const Node& root) {
    if (!root.isObject()) {
        root.fail("The document is not a JSON object.");
    }
    BankMappingDocument document;
    // A document that does not state its version counts as version 1, not as the current one.
    document.version = 1;
    if (const auto version = root.optionalMember("version")) {
        document.version = version->signedInteger();
    }
    document.sourceFolder = decodeFileURL(root.member("sourceFolder"));
    if (const auto mode = root.optionalMember("generationMode")) {
        const std::string raw = mode->string();
        const auto decoded = generationModeFromStoredName(raw);
        if (!decoded) {
            mode->fail("\"" + raw + "\" is not a generation mode");
        }
        document.generationMode = *decoded;
    }
    const Node naming = root.member("naming");
    document.naming =
        BankNameScheme(naming.member("sourceFolderName").string(), naming.member("prefix").string());
    document.generationTemplate = decodeTemplate(root.member("template"));
    const Node recipes = root.member("recipes");
    for (std::size_t index = 0; index < recipes.array().size(); ++index) {
        document.recipes.push_back(decodeRecipe(recipes.element(index)));
    }
    if (const auto sortedBySound = root.optionalMember("sortedBySound")) {
        document.sortedBySound = sortedBySound->boolean();
    }
    // Without a stored time the moment of decoding is used, so decoding the same text twice can
    // give documents that differ in this field.
    document.exportedAt = Clock::now();
    if (const auto exportedAt = root.optionalMember("exportedAt")) {
        const auto time = parseInternetDateTime(exportedAt->string());
        if (!time) {
            exportedAt->fail("expected an ISO 8601 date-time such as 2025-01-31T10:20:30Z");
        }
        document.exportedAt = *time;
    }
    return document;
}

// nlohmann's texts start with an id in brackets; the user needs only the rest.
std::string withoutExceptionId(std::string_view text) {
    if (const auto end = text.find("] "); text.starts_with("[") && end != std::string_view::npos) {
        text.remove_prefix(end + 2);
    }
    return std::string(text);
}

} // namespace

// Without a file manager the shared system one is used, so fileManager_ can be used without a null
// check as long as system() supplies one.
BankMappingStore::BankMappingStore(std::shared_ptr<const platform::FileManager> fileManager)
    : fileManager_(fileManager ? std::move(fileManager) : platform::FileManager::system()) {}

BankMappingDocument BankMappingStore::document(std::filesystem::path sourceFolder,
                                               GenerationMode generationMode, BankNameScheme naming,
                                               GenerationTemplate generationTemplate,
                                               std::vector<BankRecipe> recipes) const {
    // Stamps the current version and the present time, so a new document never carries over those
    // of an imported one.
    return BankMappingDocument{
        BankMappingDocument::currentVersion, std::move(sourceFolder), generationMode, std::move(naming),
        std::move(generationTemplate),       std::move(recipes),      Clock::now()};
}

void BankMappingStore::save(const BankMappingDocument& document, const std::filesystem::path& file) const {
    // Encoding comes first, so a document that cannot be written leaves the file untouched.
    const std::string text = encode(document);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // The span points into `text`, which lives until the call has returned. The path comes from
    // saveTarget, since renaming over a link would replace the link and leave its target as it
    // was.
    fileManager_->writeAtomically(saveTarget(file), std::span<const std::uint8_t>(bytes, text.size()),
                                  platform::Durability::durable);
}

// Returns the path to replace, or throws when what is there is not a regular file. A missing file
// is fine, also at the end of a link: it is created there.
std::filesystem::path BankMappingStore::saveTarget(const std::filesystem::path& file) const {
    namespace fs = std::filesystem;
    // Standardized first, so that the comparison with the followed path below tells whether a link
    // was involved.
    const fs::path given = platform::standardized(file);
    platform::LinkTarget target;
    try {
        target = fileManager_->followLinks(given);
    } catch (const fs::filesystem_error& error) {
        // Only a link loop gets a text of its own; other file system errors go on to the caller
        // unchanged.
        if (error.code() == std::errc::too_many_symbolic_link_levels) {
            refuseSave(given, "it is a link that leads round in a loop");
        }
        throw;
    }
    const bool linked = target.path != given;
    // The start of the refusal texts below: "it is a link to /dev/null, a device, not a file", or
    // "it is a device, not a file" when the path was given directly.
    const std::string it =
        linked ? "it is a link to " + platform::text::validUTF8(target.path.string()) + ", " : "it is ";
    // The refusing cases need no break, because refuseSave never returns.
    switch (target.type) {
    case fs::file_type::regular:
    case fs::file_type::not_found: {
        if (!linked) {
            return given;
        }
        // The folder the link leads into, with its own links resolved, is where the temporary
        // file goes and the rename happens.
        std::error_code error;
        const fs::path folder = fs::canonical(target.path.parent_path(), error);
        // When the folder cannot be resolved, for instance because it does not exist, the followed
        // path is returned as it is and the write meets the error.
        return error ? target.path : folder / target.path.filename();
    }
    case fs::file_type::directory:
        refuseSave(given, linked ? it + "a folder" : "a folder of that name exists");
    case fs::file_type::character:
    case fs::file_type::block:
        refuseSave(given, it + "a device, not a file");
    case fs::file_type::fifo:
        refuseSave(given, it + "a pipe, not a file");
    case fs::file_type::socket:
        refuseSave(given, it + "a socket, not a file");
    case fs::file_type::unknown:
        // A file the kernel reaches through a link of its own (/proc/self/fd), with no name to rename onto.
        refuseSave(given, "it leads to a file that cannot be replaced by name");
    default:
        refuseSave(given, it + "not a regular file");
    }
}

// Read errors reach the caller as the file manager throws them; errors in the content come from
// decode. The view refers to `bytes`, which outlives the call.
BankMappingDocument BankMappingStore::importDocument(const std::filesystem::path& file) const {
    const std::vector<std::uint8_t> bytes = fileManager_->readWholeFile(file);
    return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string BankMappingStore::encode(const BankMappingDocument& document) {
    return json::prettyText(documentObject(document));
}

// Works in two stages, first the syntax and then the meaning, and nlohmann's parsing exceptions
// are turned into DecodingError. The parsed root stays in this function until the document has
// been built, as the Nodes refer to it.
BankMappingDocument BankMappingStore::decode(std::string_view text) {
    Json root;
    try {
        // The more specific parse_error has to be caught first, since Json::exception is its base
        // and would take syntax errors too.
        root = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        throw DecodingError("The document is not valid JSON: " + withoutExceptionId(error.what()));
    } catch (const Json::exception& error) {
        // nlohmann refuses a number too large for a double with out_of_range.
        throw DecodingError("The document holds a number that cannot be read: " +
                            withoutExceptionId(error.what()));
    }
    return decodeDocument(Node(root, ""));
}

} // namespace kelpforge
