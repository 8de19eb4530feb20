#pragma once
// The bridge object `window.yonu` of trusted pages, the URL trust rule and
// the page transport's names.
//
// Runs in the engine's web process (render side), on its main thread, inside
// the page's calls; the trust rule runs in every process. No state is kept
// between calls: replies reach the page only as "yonu:" events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/browser/web_render.h"

namespace yonu {

namespace web = platform::web;

// Process message names of the page transport.
inline constexpr const char* kIpcMessage = "yonu_ipc";            // page -> native [name, payload]
inline constexpr const char* kResponseMessage = "yonu_response";  // native -> page [event, payload]

enum BridgeKind : int32_t { no_payload = 0, optional_string = 1, required_string = 2, custom = 3 };

struct BridgeFunction {
    const char* js_name;
    BridgeKind kind;
    const char* ipc_name;
};

inline constexpr int kBridgeFunctionCount = 62;
extern const BridgeFunction kBridgeFunctions[kBridgeFunctionCount];

// The program's version as the page sees it.
inline constexpr const char* kAppVersion = "1.4.27";

// One function of window.yonu, held by value: a table can come from the
// browser process in the web process's start-up data.
struct BridgeCommand {
    std::string js_name;
    BridgeKind kind = no_payload;
    std::string ipc_name;
};

// What window.yonu offers: its functions, in order, and the version
// getAppVersion() answers. The desktop's are kBridgeFunctions and
// kAppVersion; a build that offers another set chooses it in the browser
// process before the engine starts, and the web process gets it with the
// start-up data (render_init_data() of app.h).
struct BridgeCommandSet {
    std::string app_version;
    std::vector<BridgeCommand> functions;
};

// The desktop's set.
BridgeCommandSet desktop_bridge_commands();
// Chooses the set of this process; one without functions restores the
// desktop's.
void set_bridge_commands(BridgeCommandSet set);
// The set of this process.
std::shared_ptr<const BridgeCommandSet> bridge_commands();
// Whether a set other than the desktop's was chosen.
bool bridge_commands_chosen();

// Origins (scheme://host[:port], no trailing '/') whose pages are trusted:
// https on the host of an https origin and its subdomains (any port), http
// only on exactly a configured origin. Default: the service's web origin.
// Set in every process that applies the rule (the web process gets the
// browser process's list at start-up); an empty list restores the default.
void set_trusted_origins(std::vector<std::string> origins);
std::vector<std::string> trusted_origins();

// The one URL trust rule: our own scheme "yonu", the service's web domain
// over https, and the configured loopback origins over http.
bool is_trusted_url(const std::string& url);

namespace detail {
// Lower-case host of a URL, without user information or port; "" when none.
std::string url_host(const std::string& url);
// "scheme://host[:port]" lower-cased, "" when the URL has no "://".
std::string url_origin(const std::string& url);
// Compact JSON with keys in ascending order, UTF-8 unescaped.
std::string dump_json(const nlohmann::json& value);
// The start-up data's form of a set: {"appVersion", "functions": [[js
// name, kind, ipc name], ...]}. Reading drops a malformed row; a value that
// is no such object gives a set without functions.
nlohmann::json bridge_commands_to_json(const BridgeCommandSet& set);
BridgeCommandSet bridge_commands_from_json(const nlohmann::json& value);
}  // namespace detail

// The most values (numbers, texts, arrays, objects, ... each one) a page
// value may hold on its way to the host: far above what any call carries,
// far below what would stall the page's process.
inline constexpr std::size_t kMaxPageValues = 100000;

// Converts a page value to JSON: undefined/null -> null, functions -> null,
// arrays and objects nested deeper than 17 levels -> null. A value that
// holds itself (a cycle, which JSON.stringify refuses too) or more than
// kMaxPageValues values is refused as a whole: nullopt, `why` says which.
std::optional<nlohmann::json> page_value_to_json(const web::JsValueRef& value, std::string& why);
// The same from `depth` levels down, a refused value giving null.
nlohmann::json v8_to_json(const web::JsValueRef& value, int depth);

// The page-side handler behind every function of window.yonu, offering
// the functions of one set (by default the process's).
class JsBridge : public web::JsHandler {
public:
    explicit JsBridge(std::shared_ptr<web::Browser> browser,
                      std::shared_ptr<const BridgeCommandSet> commands = bridge_commands())
        : browser_(std::move(browser)), commands_(std::move(commands)) {
        if (!commands_) commands_ = bridge_commands();
    }

    const BridgeCommandSet& commands() const { return *commands_; }

    bool execute(const std::string& name, web::JsValueRef object, const web::JsValueList& arguments,
                 web::JsValueRef& retval, std::string& exception) override;

    // Fire and forget: "yonu_ipc" [name, payload] from the main frame.
    void send_ipc_message(const std::string& name, const std::string& payload);

    // The custom functions; true when `name` is one of them.
    bool execute_custom(const std::string& name, const web::JsValueList& arguments, web::JsValueRef& retval,
                        std::string& exception);

    // Where result values are created (the context of the page's call).
    // Held weakly: the context owns the functions, which own the bridge.
    void set_context(const std::shared_ptr<web::JsContext>& context) { context_ = context; }

private:
    std::shared_ptr<web::Browser> browser_;
    std::shared_ptr<const BridgeCommandSet> commands_;
    std::weak_ptr<web::JsContext> context_;
};

}  // namespace yonu
