#include "desktop/browser/js_bridge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/service_addresses.h"

namespace yonu {

using nlohmann::json;
using web::JsValueList;
using web::JsValueRef;

const BridgeFunction kBridgeFunctions[kBridgeFunctionCount] = {
    {"getAppVersion", custom, "getAppVersion"},
    {"getPlatform", custom, "getPlatform"},
    {"isDesktopApp", custom, "isDesktopApp"},
    {"openExternal", required_string, "openExternal"},
    {"sendMessage", custom, "sendMessage"},
    {"getSummonerName", no_payload, "getSummonerName"},
    {"getGameflowPhase", no_payload, "getGameflowPhase"},
    {"requestHomeGreeting", no_payload, "requestHomeGreeting"},
    {"minimizeWindow", no_payload, "minimizeWindow"},
    {"maximizeWindow", no_payload, "maximizeWindow"},
    {"closeWindow", no_payload, "closeWindow"},
    {"startDrag", no_payload, "startDrag"},
    {"isMaximized", no_payload, "isMaximized"},
    {"applyRunes", required_string, "applyRunes"},
    {"setSpells", custom, "setSpells"},
    {"selectChampion", custom, "selectChampion"},
    {"banChampion", custom, "banChampion"},
    {"requestChampSelectState", no_payload, "requestChampSelectState"},
    {"getSettings", no_payload, "getSettings"},
    {"saveSettings", optional_string, "saveSettings"},
    {"getCoachConfig", no_payload, "getCoachConfig"},
    {"saveCoachConfig", optional_string, "saveCoachConfig"},
    {"getAssistantConfig", no_payload, "getAssistantConfig"},
    {"saveAssistantConfig", optional_string, "saveAssistantConfig"},
    {"getMicrophones", no_payload, "getMicrophones"},
    {"browseFolder", custom, "browseFolder"},
    {"openDirInExplorer", custom, "openDirInExplorer"},
    {"revealFile", custom, "revealFile"},
    {"clearOldRecordings", no_payload, "clearOldRecordings"},
    {"getEncoderInfo", no_payload, "getEncoderInfo"},
    {"getStorageUsage", no_payload, "getStorageUsage"},
    {"getPostgameData", no_payload, "getPostgameData"},
    {"getUploadStatus", no_payload, "getUploadStatus"},
    {"retryUpload", no_payload, "retryUpload"},
    {"enqueueUpload", custom, "enqueueUpload"},
    {"cancelUpload", custom, "cancelUpload"},
    {"retryQueuedUpload", custom, "retryQueuedUpload"},
    {"getUploadQueue", no_payload, "getUploadQueue"},
    {"getProcessingJobs", no_payload, "getProcessingJobs"},
    {"listLocalRecordings", no_payload, "listLocalRecordings"},
    {"openLocalRecording", custom, "openLocalRecording"},
    {"deleteLocalRecording", custom, "deleteLocalRecording"},
    {"listLocalClips", no_payload, "listLocalClips"},
    {"saveClipAdjustment", custom, "saveClipAdjustment"},
    {"generateClip", custom, "generateClip"},
    {"generateMontage", custom, "generateMontage"},
    {"setTimelineOffset", required_string, "setTimelineOffset"},
    {"joinTournamentCode", required_string, "joinTournamentCode"},
    {"openChampSelectWindow", no_payload, "openChampSelectWindow"},
    {"startTournamentGame", no_payload, "startTournamentGame"},
    {"spectateGame", required_string, "spectateGame"},
    {"getLolFolder", no_payload, "getLolFolder"},
    {"chooseLolFolder", no_payload, "chooseLolFolder"},
    {"getAgentState", no_payload, "getAgentState"},
    {"coachingStart", no_payload, "coaching:start"},
    {"coachingStop", no_payload, "coaching:stop"},
    {"coachingDispatch", required_string, "coaching:dispatch"},
    {"openLogsFolder", no_payload, "openLogsFolder"},
    {"getDiagnostics", no_payload, "getDiagnostics"},
    {"checkUpdates", no_payload, "checkUpdates"},
    {"getUpdateStatus", no_payload, "getUpdateStatus"},
    {"applyUpdate", no_payload, "applyUpdate"},
};

// ----------------------------------------------------------- command set

namespace {

std::mutex& commands_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const BridgeCommandSet>& commands_storage() {
    static std::shared_ptr<const BridgeCommandSet> set;
    return set;
}

std::shared_ptr<const BridgeCommandSet> const& desktop_commands() {
    static const auto set = std::make_shared<const BridgeCommandSet>(desktop_bridge_commands());
    return set;
}

}  // namespace

BridgeCommandSet desktop_bridge_commands() {
    BridgeCommandSet set;
    set.app_version = kAppVersion;
    for (const auto& f : kBridgeFunctions) set.functions.push_back({f.js_name, f.kind, f.ipc_name});
    return set;
}

void set_bridge_commands(BridgeCommandSet set) {
    std::shared_ptr<const BridgeCommandSet> chosen;
    if (!set.functions.empty()) chosen = std::make_shared<const BridgeCommandSet>(std::move(set));
    std::lock_guard lock(commands_mutex());
    commands_storage() = std::move(chosen);
}

std::shared_ptr<const BridgeCommandSet> bridge_commands() {
    {
        std::lock_guard lock(commands_mutex());
        if (commands_storage()) return commands_storage();
    }
    return desktop_commands();
}

bool bridge_commands_chosen() {
    std::lock_guard lock(commands_mutex());
    return commands_storage() != nullptr;
}

// ------------------------------------------------------------------ trust

namespace {

std::mutex& origins_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& origins_storage() {
    static std::vector<std::string> origins;
    return origins;
}

bool& origins_set() {
    static bool set = false;
    return set;
}

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool host_is_domain_or_subdomain(const std::string& host, const std::string& domain) {
    if (domain.empty()) return false;
    if (host == domain) return true;
    const std::string suffix = "." + domain;
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void set_trusted_origins(std::vector<std::string> origins) {
    for (auto& o : origins)
        while (!o.empty() && o.back() == '/') o.pop_back();
    std::lock_guard lock(origins_mutex());
    origins_set() = !origins.empty();
    origins_storage() = std::move(origins);
}

std::vector<std::string> trusted_origins() {
    {
        std::lock_guard lock(origins_mutex());
        if (origins_set()) return origins_storage();
    }
    return {platform::web_origin()};
}

namespace detail {

std::string url_host(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return {};
    const auto start = sep + 3;
    auto end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
        if (authority.empty()) return {};
    }
    const auto colon = authority.find(':');
    if (colon != std::string::npos) authority.resize(colon);
    return ascii_lower(authority);
}

std::string url_origin(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return {};
    const auto start = sep + 3;
    auto end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    return ascii_lower(url.substr(0, sep)) + "://" + ascii_lower(authority);
}

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json bridge_commands_to_json(const BridgeCommandSet& set) {
    json functions = json::array();
    for (const auto& f : set.functions) functions.push_back(json::array({f.js_name, f.kind, f.ipc_name}));
    return json{{"appVersion", set.app_version}, {"functions", std::move(functions)}};
}

BridgeCommandSet bridge_commands_from_json(const json& value) {
    BridgeCommandSet set;
    if (!value.is_object() || !value.contains("appVersion") || !value["appVersion"].is_string() ||
        !value.contains("functions") || !value["functions"].is_array())
        return set;
    set.app_version = value["appVersion"].get<std::string>();
    for (const auto& row : value["functions"]) {
        if (!row.is_array() || row.size() != 3 || !row[0].is_string() || !row[1].is_number_integer() ||
            !row[2].is_string())
            continue;
        const auto kind = row[1].get<int64_t>();
        if (kind < no_payload || kind > custom) continue;
        set.functions.push_back({row[0].get<std::string>(), static_cast<BridgeKind>(kind), row[2].get<std::string>()});
    }
    return set;
}

}  // namespace detail

bool is_trusted_url(const std::string& url_in) {
    if (url_in.empty()) return false;
    std::string url = url_in;
    if (url.rfind("blob:", 0) == 0) url = url.substr(5);
    const auto sep = url.find("://");
    if (sep == std::string::npos) return false;
    const std::string scheme = ascii_lower(url.substr(0, sep));
    if (scheme == "yonu") return true;
    const std::string host = detail::url_host(url);
    if (host.empty()) return false;
    const auto origins = trusted_origins();
    if (scheme == "https") {
        for (const auto& o : origins) {
            if (ascii_lower(o.substr(0, 8)) != "https://") continue;
            if (host_is_domain_or_subdomain(host, detail::url_host(o))) return true;
        }
        return false;
    }
    if (scheme == "http") {
        // Loopback pages are trusted only on the configured origins, never on
        // any port: other programs on this machine can serve loopback pages.
        const std::string origin = detail::url_origin(url);
        for (const auto& o : origins)
            if (ascii_lower(o.substr(0, 7)) == "http://" && detail::url_origin(o) == origin) return true;
        return false;
    }
    return false;
}

// ------------------------------------------------------------ conversion

namespace {

struct Conversion {
    std::vector<const void*> inside;  // the arrays and objects being converted, outermost first
    std::size_t values = 0;
    std::string refusal;
};

json convert(const JsValueRef& value, int depth, Conversion& c) {
    if (!c.refusal.empty()) return nullptr;
    if (++c.values > kMaxPageValues) {
        c.refusal = "valor grande demais (mais de " + std::to_string(kMaxPageValues) + " valores)";
        return nullptr;
    }
    if (!value || !value->is_valid() || value->is_undefined() || value->is_null()) return nullptr;
    if (value->is_bool()) return value->get_bool_value();
    if (value->is_int()) return static_cast<int64_t>(value->get_int_value());
    if (value->is_uint()) return static_cast<uint64_t>(value->get_uint_value());
    if (value->is_double()) {
        const double d = value->get_double_value();
        if (!std::isfinite(d)) return nullptr;  // JSON has no NaN or Infinity
        return d;
    }
    if (value->is_string()) return value->get_string_value();
    if (depth == 17) return nullptr;
    if (!value->is_object() || value->is_function()) return nullptr;
    const void* const id = value->identity();
    if (std::find(c.inside.begin(), c.inside.end(), id) != c.inside.end()) {
        c.refusal = "valor circular";
        return nullptr;
    }
    c.inside.push_back(id);
    json out;
    if (value->is_array()) {
        out = json::array();
        const int n = value->get_array_length();
        // A length alone can claim billions of holes: refused before any is built.
        if (n > 0 && static_cast<std::size_t>(n) > kMaxPageValues - std::min(c.values, kMaxPageValues)) {
            c.refusal = "valor grande demais (mais de " + std::to_string(kMaxPageValues) + " valores)";
        }
        for (int i = 0; i < n && c.refusal.empty(); ++i) out.push_back(convert(value->get_value(i), depth + 1, c));
    } else {
        out = json::object();
        std::vector<std::string> keys;
        value->get_keys(keys);
        for (const auto& k : keys) {
            if (!c.refusal.empty()) break;
            out[k] = convert(value->get_value(k), depth + 1, c);
        }
    }
    c.inside.pop_back();
    return c.refusal.empty() ? out : json(nullptr);
}

}  // namespace

std::optional<json> page_value_to_json(const JsValueRef& value, std::string& why) {
    Conversion c;
    json out = convert(value, 0, c);
    if (c.refusal.empty()) return out;
    why = c.refusal;
    return std::nullopt;
}

json v8_to_json(const JsValueRef& value, int depth) {
    Conversion c;
    json out = convert(value, depth, c);
    return c.refusal.empty() ? out : json(nullptr);
}

// ------------------------------------------------------------------ bridge

bool JsBridge::execute(const std::string& name, JsValueRef, const JsValueList& arguments, JsValueRef& retval,
                       std::string& exception) {
    const BridgeCommand* row = nullptr;
    for (const auto& f : commands_->functions) {
        if (name == f.js_name) {
            row = &f;
            break;
        }
    }
    if (!row) {
        exception = "Funcao yonu." + name + " nao encontrada";
        return true;
    }
    const bool has_string_arg = !arguments.empty() && arguments[0] && arguments[0]->is_string();
    switch (row->kind) {
        case no_payload:
            send_ipc_message(row->ipc_name, "");
            break;
        case optional_string:
            send_ipc_message(row->ipc_name, has_string_arg ? arguments[0]->get_string_value() : std::string());
            break;
        case required_string:
            if (has_string_arg)
                send_ipc_message(row->ipc_name, arguments[0]->get_string_value());
            else
                exception = "yonu." + name + " requer uma string como argumento";
            break;
        default:
            if (!execute_custom(name, arguments, retval, exception)) exception = "Funcao yonu." + name + " sem handler";
            break;
    }
    return true;
}

void JsBridge::send_ipc_message(const std::string& name, const std::string& payload) {
    if (!browser_) return;
    auto frame = browser_->main_frame();
    if (!frame) return;
    frame->send_process_message(web::ProcessId::browser, web::ProcessMessage{kIpcMessage, {name, payload}});
}

namespace {

bool arg_is(const JsValueList& args, size_t i, bool (web::JsValue::*test)() const) {
    return args.size() > i && args[i] && ((*args[i]).*test)();
}

JsValueRef member(const JsValueRef& obj, const char* key) {
    if (!obj || !obj->has_value(key)) return nullptr;
    return obj->get_value(key);
}

// Truncates toward zero; values beyond the range saturate instead of being
// undefined behaviour.
template <typename T>
T truncate_double(double d) {
    if (std::isnan(d)) return 0;
    const double t = std::trunc(d);
    if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(t);
}

// Argument or member to a 64-bit integer; anything else gives 0.
int64_t rule_a(const JsValueRef& v) {
    if (!v) return 0;
    if (v->is_int()) return v->get_int_value();
    if (v->is_double()) return truncate_double<int64_t>(v->get_double_value());
    return 0;
}

void put_string_member(json& out, const JsValueRef& obj, const char* key) {
    auto v = member(obj, key);
    if (v && v->is_string()) out[key] = v->get_string_value();
}

void put_bool_member(json& out, const JsValueRef& obj, const char* key) {
    auto v = member(obj, key);
    if (v && v->is_bool()) out[key] = v->get_bool_value();
}

void put_float_member(json& out, const JsValueRef& obj, const char* key) {
    auto v = member(obj, key);
    if (v && v->is_double()) {
        const double d = v->get_double_value();
        if (std::isfinite(d)) out[key] = d;
    }
}

// An object that received no member serialises as "null".
std::string dump_payload(const json& obj) {
    if (obj.is_object() && obj.empty()) return "null";
    return detail::dump_json(obj);
}

const char* key_family_key(const std::string& name) {
    if (name == "browseFolder") return "currentDir";
    if (name == "openDirInExplorer" || name == "revealFile") return "path";
    if (name == "cancelUpload" || name == "retryQueuedUpload") return "localId";
    if (name == "openLocalRecording" || name == "deleteLocalRecording") return "matchId";
    return nullptr;
}

}  // namespace

bool JsBridge::execute_custom(const std::string& name, const JsValueList& args, JsValueRef& retval,
                              std::string& exception) {
    using V = web::JsValue;
    const bool first_is_object = arg_is(args, 0, &V::is_object);
    auto context = web::current_context();
    if (!context) context = context_.lock();

    if (name == "getAppVersion") {
        if (context) retval = context->create_string(commands_->app_version);
        return true;
    }
    if (name == "getPlatform") {
        if (context) retval = context->create_string("windows");
        return true;
    }
    if (name == "isDesktopApp") {
        if (context) retval = context->create_bool(true);
        return true;
    }
    if (name == "sendMessage") {
        if (!arg_is(args, 0, &V::is_string)) {
            exception = "sendMessage requer pelo menos o nome da mensagem";
            return true;
        }
        std::string payload;
        if (args.size() > 1 && args[1]) {
            const auto& p = args[1];
            if (p->is_string())
                payload = p->get_string_value();
            else if (p->is_array() || (p->is_object() && !p->is_function())) {
                std::string why;
                auto const converted = page_value_to_json(p, why);
                if (!converted) {
                    exception = "sendMessage: " + why;
                    return true;
                }
                payload = detail::dump_json(*converted);
            }
        }
        send_ipc_message(args[0]->get_string_value(), payload);
        return true;
    }
    if (name == "setSpells" || name == "selectChampion" || name == "banChampion") {
        if (!(arg_is(args, 0, &V::is_int) && arg_is(args, 1, &V::is_int))) {
            exception = name == "setSpells" ? "setSpells requer dois IDs de feitico (inteiros)"
                                            : name + " requer championId e actionId";
            return true;
        }
        const int32_t a = args[0]->get_int_value();
        const int32_t b = args[1]->get_int_value();
        json obj = json::object();
        if (name == "setSpells") {
            obj["spell1Id"] = a;
            obj["spell2Id"] = b;
        } else {
            obj["championId"] = a;
            obj["actionId"] = b;
            if (name == "selectChampion") obj["lock"] = arg_is(args, 2, &V::is_bool) && args[2]->get_bool_value();
        }
        send_ipc_message(name, detail::dump_json(obj));
        return true;
    }
    if (const char* key = key_family_key(name)) {
        if (first_is_object) {
            json obj = json::object();
            put_string_member(obj, args[0], key);
            send_ipc_message(name, dump_payload(obj));
        } else if (name == "browseFolder" || name == "openDirInExplorer" || name == "revealFile") {
            send_ipc_message(name, "");
        } else if (name == "openLocalRecording") {
            exception = "openLocalRecording requer { matchId }";
        }
        return true;
    }
    if (name == "enqueueUpload") {
        if (!first_is_object) {
            exception = "enqueueUpload requer um objeto { matchId, kind? }";
            return true;
        }
        std::string why;
        auto const converted = page_value_to_json(args[0], why);
        if (!converted) {
            exception = "enqueueUpload: " + why;
            return true;
        }
        send_ipc_message(name, detail::dump_json(*converted));
        return true;
    }
    if (name == "saveClipAdjustment") {
        if (!first_is_object) {
            exception = "saveClipAdjustment requer { clipPath, startMs, endMs }";
            return true;
        }
        json obj = json::object();
        put_string_member(obj, args[0], "clipPath");
        for (const char* key : {"startMs", "endMs"}) {
            auto v = member(args[0], key);
            if (v && v->is_double()) obj[key] = rule_a(v);
        }
        send_ipc_message(name, dump_payload(obj));
        return true;
    }
    if (name == "generateClip") {
        if (!first_is_object) {
            exception = "generateClip requer { matchId, startMs, endMs, title? }";
            return true;
        }
        const auto& o = args[0];
        json obj = json::object();
        put_string_member(obj, o, "matchId");
        obj["startMs"] = rule_a(member(o, "startMs"));
        obj["endMs"] = rule_a(member(o, "endMs"));
        put_string_member(obj, o, "title");
        put_bool_member(obj, o, "autoShare");
        put_bool_member(obj, o, "separateTracks");
        if (auto tracks = member(o, "audioTracks"); tracks && tracks->is_array()) {
            json arr = json::array();
            const int n = tracks->get_array_length();
            for (int i = 0; i < n; ++i) {
                auto e = tracks->get_value(i);
                if (!e) continue;
                if (e->is_int())
                    arr.push_back(e->get_int_value());
                else if (e->is_double())
                    arr.push_back(truncate_double<int32_t>(e->get_double_value()));
            }
            obj["audioTracks"] = std::move(arr);
        }
        put_bool_member(obj, o, "burnKeys");
        put_float_member(obj, o, "keysX");
        put_float_member(obj, o, "keysY");
        send_ipc_message(name, detail::dump_json(obj));
        return true;
    }
    if (name == "generateMontage") {
        if (!first_is_object) {
            exception = "generateMontage requer { matchId, segments }";
            return true;
        }
        const auto& o = args[0];
        json obj = json::object();
        put_string_member(obj, o, "matchId");
        put_string_member(obj, o, "title");
        put_bool_member(obj, o, "autoShare");
        if (auto stems = member(o, "stems"); stems && stems->is_array()) {
            json arr = json::array();
            const int n = stems->get_array_length();
            for (int i = 0; i < n; ++i) {
                auto e = stems->get_value(i);
                if (!e || !e->is_object()) continue;
                json entry = json::object();
                entry["index"] = static_cast<int32_t>(rule_a(member(e, "index")));
                put_string_member(entry, e, "name");
                arr.push_back(std::move(entry));
            }
            obj["stems"] = std::move(arr);
        }
        if (auto tracks = member(o, "audioTracks"); tracks && tracks->is_array()) {
            json arr = json::array();
            const int n = std::min(tracks->get_array_length(), 8);
            for (int i = 0; i < n; ++i) {
                auto e = tracks->get_value(i);
                if (e && e->is_int()) arr.push_back(e->get_int_value());
            }
            obj["audioTracks"] = std::move(arr);
        }
        json segments = json::array();
        if (auto segs = member(o, "segments"); segs && segs->is_array()) {
            const int n = segs->get_array_length();
            for (int i = 0; i < n; ++i) {
                auto e = segs->get_value(i);
                if (!e || !e->is_object()) continue;
                segments.push_back(
                    json{{"startMs", rule_a(member(e, "startMs"))}, {"endMs", rule_a(member(e, "endMs"))}});
            }
        }
        if (segments.empty()) {
            exception = "generateMontage requer segments nao-vazio";
            return true;
        }
        obj["segments"] = std::move(segments);
        put_bool_member(obj, o, "burnKeys");
        put_float_member(obj, o, "keysX");
        put_float_member(obj, o, "keysY");
        send_ipc_message(name, detail::dump_json(obj));
        return true;
    }
    return false;
}

}  // namespace yonu
