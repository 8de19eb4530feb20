// The application object's switches and scheme.
#include "desktop/browser/app.h"

#include <gtest/gtest.h>

#include "browser/fake_web_engine.h"
#include "desktop/browser/js_bridge.h"
#include "desktop/browser/render_process_handler.h"

namespace yonu {
namespace {

class Recorder : public web::SchemeRegistrar {
public:
    bool add_custom_scheme(const std::string& scheme, int options) override {
        schemes.emplace_back(scheme, options);
        return true;
    }
    std::vector<std::pair<std::string, int>> schemes;
};

TEST(YonuApp, SwitchesWithoutLoweredGuards) {
    YonuApp app;
    web::CommandLine plain;
    app.on_before_command_line_processing("", plain);
    std::vector<std::string> names;
    for (const auto& [n, v] : plain.switches()) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"disable-gpu-sandbox", "enable-media-stream", "disable-extensions",
                                               "use-angle", "disable-gpu-vsync", "disable-gpu-driver-bug-workarounds",
                                               "in-process-gpu", "disable-features"}));
    EXPECT_EQ(plain.switch_value("use-angle"), "d3d11");
    EXPECT_FALSE(plain.has_switch("allow-running-insecure-content"));
    EXPECT_FALSE(plain.has_switch("unsafely-treat-insecure-origin-as-secure"));
    EXPECT_EQ(plain.switch_value("disable-features").find("PrivateNetwork"), std::string::npos);
    EXPECT_FALSE(plain.has_switch("remote-debugging-port"));

    web::CommandLine dev({"yonu", "--yonu-devtools", "--nome=x"});
    app.on_before_command_line_processing("renderer", dev);
    EXPECT_EQ(dev.switch_value("remote-debugging-port"), "9222");
    EXPECT_EQ(dev.switch_value("remote-debugging-address"), "127.0.0.1");
    EXPECT_EQ(dev.switch_value("nome"), "x");
}

// Without the graphics switches only the three first remain, in order.
TEST(YonuApp, GraphicsSwitchesCanBeLeftOut) {
    set_browser_graphics_switches(false);
    YonuApp app;
    web::CommandLine plain;
    app.on_before_command_line_processing("", plain);
    set_browser_graphics_switches(true);
    std::vector<std::string> names;
    for (const auto& [n, v] : plain.switches()) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"disable-gpu-sandbox", "enable-media-stream", "disable-extensions"}));
}

TEST(YonuApp, SchemeAndHandlers) {
    YonuApp app;
    Recorder r;
    app.on_register_custom_schemes(r);
    ASSERT_EQ(r.schemes.size(), 1u);
    EXPECT_EQ(r.schemes[0], std::make_pair(std::string("yonu"), 121));
    auto h = app.render_process_handler();
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(app.render_process_handler(), h);
    EXPECT_NE(std::dynamic_pointer_cast<YonuRenderProcessHandler>(h), nullptr);
}

TEST(YonuApp, RenderInitDataCarriesTrustedOrigins) {
    set_trusted_origins({"http://127.0.0.1:5555"});
    const std::string data = render_init_data();
    set_trusted_origins({"https://other"});
    apply_render_init_data(data);
    EXPECT_EQ(trusted_origins(), std::vector<std::string>{"http://127.0.0.1:5555"});
    apply_render_init_data("not json");
    EXPECT_EQ(trusted_origins(), std::vector<std::string>{"http://127.0.0.1:5555"});
    set_trusted_origins({});
}

// A build that offers another bridge hands its set to the web process,
// where the bridge offers that set and nothing of the desktop's.
TEST(YonuApp, RenderInitDataCarriesAChosenBridgeCommandSet) {
    using testing::FakeBrowser;
    using testing::FakeJsContext;
    using testing::FakeJsValue;
    set_trusted_origins({"https://app.yonu.gg"});
    // The desktop's own set goes without saying.
    EXPECT_FALSE(nlohmann::json::parse(render_init_data()).contains("bridge"));
    set_bridge_commands({"2.0.1",
                         {{"getAppVersion", custom, "getAppVersion"},
                          {"ping", required_string, "app:ping"},
                          {"getSettings", no_payload, "getSettings"}}});
    const std::string data = render_init_data();
    set_bridge_commands({});  // a fresh web process has the desktop's
    EXPECT_EQ(bridge_commands()->app_version, kAppVersion);
    apply_render_init_data(data);

    YonuRenderProcessHandler handler;
    auto browser = std::make_shared<FakeBrowser>(1, "https://app.yonu.gg/home");
    auto ctx = std::make_shared<FakeJsContext>();
    handler.on_context_created(browser, browser->main, ctx);
    auto yonu = std::dynamic_pointer_cast<FakeJsValue>(ctx->global_object->get_value("yonu"));
    ASSERT_TRUE(yonu && yonu->is_object());
    std::vector<std::string> keys;
    yonu->get_keys(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"getAppVersion", "ping", "getSettings"}));
    auto handler_of = [&](const char* name) {
        auto fn = std::dynamic_pointer_cast<FakeJsValue>(yonu->get_value(name));
        return fn ? fn->handler : nullptr;
    };
    auto bridge = handler_of("ping");
    ASSERT_TRUE(bridge);
    web::set_current_context(ctx);
    web::JsValueRef ret;
    std::string ex;
    bridge->execute("getAppVersion", nullptr, {}, ret, ex);
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->get_string_value(), "2.0.1");
    bridge->execute("ping", nullptr, {FakeJsValue::string("x")}, ret, ex);
    EXPECT_EQ(ex, "");
    bridge->execute("generateClip", nullptr, {}, ret, ex);
    EXPECT_EQ(ex, "Funcao yonu.generateClip nao encontrada");
    web::set_current_context(nullptr);
    ASSERT_EQ(browser->main->sent.size(), 1u);
    EXPECT_EQ(browser->main->sent[0].message.args, (std::vector<std::string>{"app:ping", "x"}));

    // Start-up data without a set leaves the process's; one whose set is
    // unreadable gives the desktop's.
    apply_render_init_data(R"({"debugLog":""})");
    EXPECT_EQ(bridge_commands()->app_version, "2.0.1");
    apply_render_init_data(R"({"bridge":"nonsense"})");
    EXPECT_EQ(bridge_commands()->functions.size(), static_cast<size_t>(kBridgeFunctionCount));
    EXPECT_FALSE(bridge_commands_chosen());
    set_bridge_commands({});
    set_trusted_origins({});
}

TEST(YonuApp, ABridgeRowThatCannotBeReadIsDroppedAlone) {
    const auto set = detail::bridge_commands_from_json(nlohmann::json::parse(R"({"appVersion":"3",
        "functions":[["a",0,"a"],["b",4,"b"],["c",1],[7,1,"c"],["d","1","d"],"e",["f",-1,"f"],["g",3,"h"]]})"));
    EXPECT_EQ(set.app_version, "3");
    ASSERT_EQ(set.functions.size(), 2u);
    EXPECT_EQ(set.functions[0].js_name, "a");
    EXPECT_EQ(set.functions[1].js_name, "g");
    EXPECT_EQ(set.functions[1].kind, custom);
    EXPECT_EQ(set.functions[1].ipc_name, "h");
    EXPECT_TRUE(
        detail::bridge_commands_from_json(nlohmann::json::parse(R"({"functions":[["a",0,"a"]]})")).functions.empty());
}

}  // namespace
}  // namespace yonu
