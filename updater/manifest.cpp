#include "updater/manifest.h"

#include <cstdio>
#include <exception>

#include "updater/json_reader.h"

namespace yonu {
namespace {

// Manifest numbers are truncated toward zero to a signed 32-bit integer.
// Numbers that do not fit (which the service never writes) read as 0, as if
// the member were absent.
std::int32_t truncate_to_int32(double d) {
    if (!(d > -2147483649.0 && d < 2147483648.0)) return 0;
    return static_cast<std::int32_t>(d);
}

}  // namespace

ManifestInfo ManifestParser::Parse(std::string const& text) {
    try {
        JsonParser parser(text);
        JsonValue const root = parser.parseValue();
        if (!root.isObject()) return {};
        ManifestInfo info;
        info.version = root.getString("version", "");
        info.releaseDate = root.getString("releaseDate", "");
        info.releaseNotes = root.getString("releaseNotes", "");
        info.minVersion = root.getString("minVersion", "");
        if (JsonValue const* vc = root.find("versionCode"); vc && vc->isNumber())
            info.versionCode = truncate_to_int32(vc->number());
        if (JsonValue const* files = root.find("files"); files && files->isArray()) {
            for (JsonValue const& item : files->array()) {
                if (!item.isObject()) continue;
                FileEntry entry;
                entry.path = item.getString("path", "");
                entry.hash = item.getString("hash", "");
                if (JsonValue const* size = item.find("size"); size && size->isNumber()) {
                    // A negative size has no meaning; it reads like an absent one.
                    std::int32_t const s = truncate_to_int32(size->number());
                    entry.size = s > 0 ? static_cast<std::uint64_t>(s) : 0;
                }
                if (JsonValue const* req = item.find("required"); req && req->isBoolean())
                    entry.required = req->boolean();
                info.files.push_back(std::move(entry));
            }
        }
        return info;
    } catch (std::exception const&) {
        return {};
    }
}

std::string ManifestParser::EscapeJsonString(std::string const& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char const c : text) {
        auto const b = static_cast<unsigned char>(c);
        switch (b) {
            case 8:
                out += "\\b";
                break;
            case 9:
                out += "\\t";
                break;
            case 10:
                out += "\\n";
                break;
            case 12:
                out += "\\f";
                break;
            case 13:
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (b < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", b);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string ManifestParser::Generate(ManifestInfo const& info) {
    auto str = [](std::string const& s) {
        std::string q(1, '"');
        q += EscapeJsonString(s);
        q += '"';
        return q;
    };
    std::string out;
    out += "{\n";
    out += "  \"version\": " + str(info.version) + ",\n";
    out += "  \"versionCode\": " + std::to_string(info.versionCode) + ",\n";
    out += "  \"releaseDate\": " + str(info.releaseDate) + ",\n";
    out += "  \"releaseNotes\": " + str(info.releaseNotes) + ",\n";
    out += "  \"minVersion\": " + str(info.minVersion) + ",\n";
    out += "  \"files\": [\n";
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        FileEntry const& f = info.files[i];
        out += "    {\n";
        out += "      \"path\": " + str(f.path) + ",\n";
        out += "      \"hash\": " + str(f.hash) + ",\n";
        out += "      \"size\": " + std::to_string(f.size) + ",\n";
        out += std::string("      \"required\": ") + (f.required ? "true" : "false") + "\n";
        out += i + 1 < info.files.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n";
    out += "}\n";
    return out;
}

}  // namespace yonu
