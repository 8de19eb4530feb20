// The application object's switches and scheme.
#include "desktop/browser/app.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace yonu
