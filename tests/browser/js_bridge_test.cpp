// window.yonu on the stand-in engine: the trust rule, the table, the kinds,
// the custom functions' payloads and errors, injection and event dispatch.
#include "desktop/browser/js_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser/fake_web_engine.h"
#include "desktop/browser/render_process_handler.h"
#include "desktop/util/debug_log.h"

namespace yonu {
namespace {

using nlohmann::json;
using testing::FakeBrowser;
using testing::FakeFrame;
using testing::FakeJsContext;
using testing::FakeJsValue;
using V = FakeJsValue;

class TrustTest : public ::testing::Test {
protected:
    void SetUp() override { set_trusted_origins({"https://app.yonu.gg", "http://127.0.0.1:5173"}); }
    void TearDown() override { set_trusted_origins({}); }
};

TEST_F(TrustTest, TrustRuleTable) {
    struct Case {
        const char* url;
        bool trusted;
    } cases[] = {
        {"yonu://local/C%3A/x.mp4", true},
        {"YONU://anything", true},
        {"yonu:local/x", false},
        {"blob:https://app.yonu.gg/uuid", true},
        {"BLOB:https://app.yonu.gg/uuid", false},
        {"https://app.yonu.gg:8443/home", true},
        {"https://a.b.app.yonu.gg/x", true},
        {"https://evilapp.yonu.gg/x", false},
        {"https://app.yonu.gg.evil.com/x", false},
        {"https://user:pw@x@app.yonu.gg/x", true},
        {"https://app.yonu.gg@evil.com/x", false},
        {"http://app.yonu.gg/x", false},
        {"file:///etc/passwd", false},
        {"https://localhost/x", false},
        {"http://[::1]:5173/x", false},
        // Loopback pages only on the configured origin, not on any port.
        {"http://127.0.0.1:5173/overlay?x=1", true},
        {"http://127.0.0.1:5174/", false},
        {"http://localhost:5173/", false},
        {"http://127.0.0.1/", false},
        {"", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trusted_url(c.url), c.trusted) << c.url;
}

TEST_F(TrustTest, UrlHost) {
    EXPECT_EQ(detail::url_host("https://User@APP.Yonu.gg:443/a?b#c"), "app.yonu.gg");
    EXPECT_EQ(detail::url_host("https://x@/path"), "");
    EXPECT_EQ(detail::url_host("no-scheme"), "");
    EXPECT_EQ(detail::url_host("http://h?q=1"), "h");
}

TEST(BridgeTable, KindsAndNames) {
    int counts[4] = {0, 0, 0, 0};
    for (const auto& f : kBridgeFunctions) {
        ++counts[f.kind];
        const std::string js = f.js_name, ipc = f.ipc_name;
        if (js == "coachingStart")
            EXPECT_EQ(ipc, "coaching:start");
        else if (js == "coachingStop")
            EXPECT_EQ(ipc, "coaching:stop");
        else if (js == "coachingDispatch")
            EXPECT_EQ(ipc, "coaching:dispatch");
        else
            EXPECT_EQ(ipc, js);
    }
    EXPECT_EQ(counts[no_payload], 35);
    EXPECT_EQ(counts[optional_string], 3);
    EXPECT_EQ(counts[required_string], 6);
    EXPECT_EQ(counts[custom], 18);
    EXPECT_STREQ(kBridgeFunctions[0].js_name, "getAppVersion");
    EXPECT_STREQ(kBridgeFunctions[61].js_name, "applyUpdate");
}

// One call of window.yonu.<name>(args...) and what reached the browser process.
struct Call {
    std::string exception;
    web::JsValueRef retval;
    std::vector<web::ProcessMessage> sent;
};

class BridgeTest : public ::testing::Test {
protected:
    Call call(const std::string& name, std::vector<web::JsValueRef> args = {}) {
        auto browser = std::make_shared<FakeBrowser>(1);
        JsBridge bridge(browser);
        // As the engine does around a call: results are made in the caller's context.
        auto ctx = std::make_shared<FakeJsContext>();
        web::set_current_context(ctx);
        Call c;
        EXPECT_TRUE(bridge.execute(name, nullptr, args, c.retval, c.exception));
        web::set_current_context(nullptr);
        for (const auto& s : browser->main->sent) {
            EXPECT_EQ(s.target, web::ProcessId::browser);
            EXPECT_EQ(s.message.name, "yonu_ipc");
            c.sent.push_back(s.message);
        }
        return c;
    }
    // The payload of the one message sent, or "<nothing>".
    std::string payload(const std::string& name, std::vector<web::JsValueRef> args) {
        auto c = call(name, std::move(args));
        if (!c.exception.empty()) return "throws: " + c.exception;
        if (c.sent.empty()) return "<nothing>";
        EXPECT_EQ(c.sent.size(), 1u);
        return c.sent[0].args.at(0) + " " + c.sent[0].args.at(1);
    }
    static web::JsValueRef J(const char* text) { return V::from_json(json::parse(text)); }
};

TEST_F(BridgeTest, PlainKinds) {
    EXPECT_EQ(payload("getSettings", {V::number(5), V::string("x")}), "getSettings ");
    EXPECT_EQ(payload("coachingStart", {}), "coaching:start ");
    EXPECT_EQ(payload("saveSettings", {V::string("{\"a\":1}")}), "saveSettings {\"a\":1}");
    EXPECT_EQ(payload("saveSettings", {V::number(3)}), "saveSettings ");
    EXPECT_EQ(payload("saveSettings", {}), "saveSettings ");
    EXPECT_EQ(payload("openExternal", {V::string("https://x"), V::string("extra")}), "openExternal https://x");
    EXPECT_EQ(payload("applyRunes", {}), "throws: yonu.applyRunes requer uma string como argumento");
    EXPECT_EQ(payload("applyRunes", {V::number(1)}), "throws: yonu.applyRunes requer uma string como argumento");
    EXPECT_EQ(payload("nope", {}), "throws: Funcao yonu.nope nao encontrada");
}

// A page value that holds itself, or holds more values than any call
// carries, is refused with an exception the page sees (as JSON.stringify
// throws), nothing sent; an object met twice without a cycle is no cycle.
TEST_F(BridgeTest, CyclicAndOversizedValuesAreRefused) {
    auto const o = V::object();
    auto const inner = V::object()->set("back", o);
    o->set("a", inner)->set("b", V::number(1));
    auto wide = V::number(1);
    for (int i = 0; i < 12; ++i) wide = V::array({wide, wide, wide});  // 3^12 leaves
    auto const shared = V::object()->set("k", V::number(1));
    for (char const* name : {"sendMessage", "enqueueUpload"}) {
        SCOPED_TRACE(name);
        auto const args = [&](web::JsValueRef v) {
            return std::string(name) == "sendMessage" ? std::vector<web::JsValueRef>{V::string("n"), v}
                                                      : std::vector<web::JsValueRef>{v};
        };
        std::string const prefix = "throws: " + std::string(name) + ": ";
        EXPECT_EQ(payload(name, args(o)), prefix + "valor circular");
        EXPECT_EQ(payload(name, args(V::object()->set("w", wide))),
                  prefix + "valor grande demais (mais de 100000 valores)");
        EXPECT_NE(
            payload(name, args(V::object()->set("x", shared)->set("y", shared))).find(R"({"x":{"k":1},"y":{"k":1}})"),
            std::string::npos);
    }
    std::string why;
    EXPECT_FALSE(page_value_to_json(o, why));
    EXPECT_EQ(why, "valor circular");
    EXPECT_TRUE(v8_to_json(o, 0).is_null());
    inner->set("back", V::null());  // the stand-in's values are counted references
}

// An array's length alone can claim more items than memory holds: refused
// from the length, before any item is built.
TEST_F(BridgeTest, AnArrayClaimingBillionsOfItemsIsRefusedFromItsLength) {
    EXPECT_EQ(payload("sendMessage", {V::string("n"), V::sparse_array(2000000000)}),
              "throws: sendMessage: valor grande demais (mais de 100000 valores)");
    std::string why;
    EXPECT_TRUE(page_value_to_json(V::sparse_array(99999), why)) << why;
}

TEST_F(BridgeTest, SynchronousValuesSendNothingEvenWithoutBrowser) {
    auto c = call("getAppVersion");
    EXPECT_TRUE(c.sent.empty());
    EXPECT_EQ(c.retval->get_string_value(), "1.4.27");
    EXPECT_EQ(call("getPlatform").retval->get_string_value(), "windows");
    EXPECT_TRUE(call("isDesktopApp").retval->get_bool_value());

    JsBridge orphan(nullptr);
    auto ctx = std::make_shared<FakeJsContext>();
    orphan.set_context(ctx);  // the context of injection, while it lives
    web::JsValueRef ret;
    std::string ex;
    orphan.execute("getAppVersion", nullptr, {}, ret, ex);
    EXPECT_EQ(ret->get_string_value(), "1.4.27");
    orphan.execute("generateClip", nullptr, {}, ret, ex);
    EXPECT_EQ(ex, "generateClip requer { matchId, startMs, endMs, title? }");
}

TEST_F(BridgeTest, CustomPayloads) {
    struct Case {
        const char* name;
        std::vector<web::JsValueRef> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"generateClip",
         {J(R"({"matchId":"BR1_1","startMs":1.9,"audioTracks":[1.9,-1.9,"2"]})")},
         R"(generateClip {"audioTracks":[1,-1],"endMs":0,"matchId":"BR1_1","startMs":1})"},
        {"generateClip",
         {J(R"({"endMs":2e3,"title":5,"keysX":3,"burnKeys":true,"separateTracks":"no"})")},
         R"(generateClip {"burnKeys":true,"endMs":2000,"keysX":3.0,"startMs":0})"},
        {"generateClip", {V::string("x")}, "throws: generateClip requer { matchId, startMs, endMs, title? }"},
        {"selectChampion",
         {V::number(10), V::number(3)},
         R"(selectChampion {"actionId":3,"championId":10,"lock":false})"},
        {"selectChampion",
         {V::number(10), V::number(3), V::string("true")},
         R"(selectChampion {"actionId":3,"championId":10,"lock":false})"},
        {"selectChampion",
         {V::number(10), V::number(3), V::boolean(true)},
         R"(selectChampion {"actionId":3,"championId":10,"lock":true})"},
        {"selectChampion", {V::number(10)}, "throws: selectChampion requer championId e actionId"},
        {"setSpells", {V::number(4), V::number(14), V::number(99)}, R"(setSpells {"spell1Id":4,"spell2Id":14})"},
        {"setSpells", {V::number(4), V::number(1.5)}, "throws: setSpells requer dois IDs de feitico (inteiros)"},
        {"banChampion", {V::string("1"), V::number(2)}, "throws: banChampion requer championId e actionId"},
        {"browseFolder", {}, "browseFolder "},
        {"browseFolder", {J("{}")}, "browseFolder null"},
        {"browseFolder", {J(R"({"currentDir":5})")}, "browseFolder null"},
        {"browseFolder", {J(R"({"currentDir":"/home/u","x":1})")}, R"(browseFolder {"currentDir":"/home/u"})"},
        {"revealFile", {V::number(1)}, "revealFile "},
        {"cancelUpload", {V::string("id")}, "<nothing>"},
        {"deleteLocalRecording", {}, "<nothing>"},
        {"retryQueuedUpload", {J(R"({"localId":"q1"})")}, R"(retryQueuedUpload {"localId":"q1"})"},
        {"openLocalRecording", {}, "throws: openLocalRecording requer { matchId }"},
        {"openLocalRecording", {J(R"({"matchId":"M"})")}, R"(openLocalRecording {"matchId":"M"})"},
        {"enqueueUpload",
         {J(R"({"matchId":"M","kind":"clip","n":[1,{"z":null}]})")},
         R"(enqueueUpload {"kind":"clip","matchId":"M","n":[1,{"z":null}]})"},
        {"enqueueUpload", {}, "throws: enqueueUpload requer um objeto { matchId, kind? }"},
        {"saveClipAdjustment", {J("{}")}, "saveClipAdjustment null"},
        {"saveClipAdjustment",
         {J(R"({"clipPath":"/c.mp4","startMs":1500.7,"endMs":"9"})")},
         R"(saveClipAdjustment {"clipPath":"/c.mp4","startMs":1500})"},
        {"saveClipAdjustment", {}, "throws: saveClipAdjustment requer { clipPath, startMs, endMs }"},
        {"generateMontage",
         {J(R"({"matchId":"M","segments":[1,2]})")},
         "throws: generateMontage requer segments nao-vazio"},
        {"generateMontage", {}, "throws: generateMontage requer { matchId, segments }"},
        {"generateMontage",
         {J(R"({"matchId":"M","segments":[{"startMs":1.5,"endMs":9},7],"audioTracks":[1.5,2,"3"],
                "stems":[{"index":2.9,"name":"voz"},{"name":7},3]})")},
         R"(generateMontage {"audioTracks":[2],"matchId":"M","segments":[{"endMs":9,"startMs":1}],"stems":[{"index":2,"name":"voz"},{"index":0}]})"},
        {"generateMontage",
         {J(R"({"segments":[{}],"audioTracks":[1,2,3,4,5,6,7,8,9,10]})")},
         R"(generateMontage {"audioTracks":[1,2,3,4,5,6,7,8],"segments":[{"endMs":0,"startMs":0}]})"},
        {"sendMessage", {}, "throws: sendMessage requer pelo menos o nome da mensagem"},
        {"sendMessage", {V::string("anyName"), V::number(3)}, "anyName "},
        {"sendMessage", {V::string("n"), V::string("{raw")}, "n {raw"},
        {"sendMessage",
         {V::string("n"), V::object()->set("u", V::undefined())->set("f", V::function())},
         R"(n {"f":null,"u":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(payload(c.name, c.args), c.expected) << c.name;
}

TEST(V8ToJson, NestingIsCutAtSeventeenLevels) {
    web::JsValueRef v = V::array({V::number(1)});
    for (int i = 0; i < 17; ++i) v = V::array({v});  // 18 arrays
    json j = v8_to_json(v, 0);
    for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(j.is_array());
        j = j[0];
    }
    EXPECT_TRUE(j.is_null());
    EXPECT_EQ(v8_to_json(V::array({V::number(1), V::string("b"), V::null()}), 0).dump(), R"([1,"b",null])");
    EXPECT_EQ(v8_to_json(V::number(2.5), 0).dump(), "2.5");
    // Whole numbers up to 2^32-1 arrive as integers, beyond as numbers.
    EXPECT_EQ(v8_to_json(V::number(3000000000.0), 0).dump(), "3000000000");
    EXPECT_EQ(v8_to_json(V::number(4294967295.0), 0).dump(), "4294967295");
    EXPECT_EQ(v8_to_json(V::number(-2147483648.0), 0).dump(), "-2147483648");
    EXPECT_EQ(v8_to_json(V::number(4294967296.0), 0).dump(), "4294967296.0");
}

class InjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_trusted_origins({"https://app.yonu.gg"});
        log_ = std::filesystem::temp_directory_path() / ("yonu_bridge_log_" + std::to_string(::getpid()));
        set_debug_log_path_for_tests(log_.string());
    }
    void TearDown() override {
        set_debug_log_path_for_tests("");
        std::filesystem::remove(log_);
        set_trusted_origins({});
    }
    std::string log_text() {
        std::ifstream f(log_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::filesystem::path log_;
};

TEST_F(InjectionTest, TrustedMainFrameGetsReadOnlyBridge) {
    YonuRenderProcessHandler handler;
    auto browser = std::make_shared<FakeBrowser>(1, "https://app.yonu.gg/home");
    auto ctx = std::make_shared<FakeJsContext>();
    handler.on_context_created(browser, browser->main, ctx);
    auto yonu = std::dynamic_pointer_cast<FakeJsValue>(ctx->global_object->get_value("yonu"));
    ASSERT_TRUE(yonu && yonu->is_object());
    EXPECT_EQ(ctx->global_object->attributes("yonu"), web::kJsPropertyReadOnly);
    std::vector<std::string> keys;
    yonu->get_keys(keys);
    ASSERT_EQ(keys.size(), 62u);
    EXPECT_EQ(keys[44], "generateClip");
    for (const auto& k : keys) EXPECT_EQ(yonu->attributes(k), web::kJsPropertyReadOnly) << k;
    // Assigning over a read-only member leaves it.
    EXPECT_FALSE(yonu->set_value("generateClip", V::number(1), 0));
    auto fn = std::dynamic_pointer_cast<FakeJsValue>(yonu->get_value("generateClip"));
    ASSERT_TRUE(fn && fn->is_function());
    web::JsValueRef ret;
    std::string ex;
    fn->handler->execute("getSummonerName", nullptr, {}, ret, ex);
    ASSERT_EQ(browser->main->sent.size(), 1u);
    EXPECT_TRUE(log_text().empty());
}

TEST_F(InjectionTest, IframesBlankAndUntrustedFramesGetNothing) {
    YonuRenderProcessHandler handler;
    auto browser = std::make_shared<FakeBrowser>(1, "about:blank");
    auto ctx = std::make_shared<FakeJsContext>();
    auto iframe = std::make_shared<FakeFrame>(false, "https://app.yonu.gg/embedded");
    handler.on_context_created(browser, iframe, ctx);
    handler.on_context_created(browser, browser->main, ctx);
    EXPECT_FALSE(ctx->global_object->has_value("yonu"));
    EXPECT_TRUE(log_text().empty());
    browser->main->set_url("https://evil.example/x");
    handler.on_context_created(browser, browser->main, ctx);
    EXPECT_FALSE(ctx->global_object->has_value("yonu"));
    EXPECT_NE(log_text().find("[Yonu] window.yonu NAO injetado em origem nao confiavel: https://evil.example/x"),
              std::string::npos);
}

TEST(EventDispatch, ScriptsAreBuiltFromJsonOnly) {
    EXPECT_EQ(build_event_dispatch_script("match:found", "null"),
              "window.dispatchEvent(new CustomEvent(\"yonu:match:found\", { detail: null }));");
    EXPECT_EQ(build_event_dispatch_script("s", "\"x\""),
              "window.dispatchEvent(new CustomEvent(\"yonu:s\", { detail: \"x\" }));");
    EXPECT_EQ(build_event_dispatch_script("e", R"({"b":1,"a":"\u2028é"})"),
              "window.dispatchEvent(new CustomEvent(\"yonu:e\", { detail: {\"a\":\"\\u2028\\u00e9\",\"b\":1} }));");
    EXPECT_EQ(build_event_dispatch_script("x'); alert(1); ('", "null"), "");
    EXPECT_EQ(build_event_dispatch_script("x", "1}); alert(1); ({"), "");
    EXPECT_EQ(build_event_dispatch_script("x", ""), "");

    YonuRenderProcessHandler handler;
    auto browser = std::make_shared<FakeBrowser>(1);
    web::ProcessMessage short_msg{"yonu_response", {"only"}};
    EXPECT_TRUE(handler.on_process_message_received(browser, browser->main, web::ProcessId::browser, short_msg));
    EXPECT_FALSE(handler.on_process_message_received(browser, browser->main, web::ProcessId::browser,
                                                     web::ProcessMessage{"other", {"a", "b"}}));
    EXPECT_TRUE(handler.on_process_message_received(browser, browser->main, web::ProcessId::browser,
                                                    web::ProcessMessage{"yonu_response", {"ok", "[1]"}}));
    ASSERT_EQ(browser->main->scripts.size(), 1u);
    EXPECT_EQ(browser->main->scripts[0].url, browser->main->url());
    EXPECT_EQ(browser->main->scripts[0].line, 0);
}

TEST(RenderEvents, OnlyATrustedMainFrameHearsEvents) {
    YonuRenderProcessHandler handler;
    web::ProcessMessage const event{"yonu_response", {"accountSwitched", R"({"accessToken":"t"})"}};
    // An allow-listed external page the main frame navigated to, and a frame of ours that is not the main one.
    auto external = std::make_shared<FakeBrowser>(1, "https://discord.com/invite/x");
    auto sub = std::make_shared<FakeFrame>(false, "https://app.yonu.gg/embedded");
    EXPECT_TRUE(handler.on_process_message_received(external, external->main, web::ProcessId::browser, event));
    EXPECT_TRUE(handler.on_process_message_received(external, sub, web::ProcessId::browser, event));
    EXPECT_TRUE(external->main->scripts.empty());
    EXPECT_TRUE(sub->scripts.empty());
    auto ours = std::make_shared<FakeBrowser>(2);
    EXPECT_TRUE(handler.on_process_message_received(ours, ours->main, web::ProcessId::browser, event));
    EXPECT_EQ(ours->main->scripts.size(), 1u);
}

}  // namespace
}  // namespace yonu
