#pragma once
// A libobs stand-in that records every call in order, naming objects by the
// names the engine gave them, so tests read the pipeline as text.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/engine_host.h"
#include "recorder/obs_api.h"

namespace yonu::rec::testing {

struct FakeObject {
    std::string kind;  // source, scene, item, encoder, output, service, meter
    std::string id;
    std::string name;
    nlohmann::json settings;
    bool active = false;
    bool connecting = false;
    bool visible = true;
    ItemCrop crop;
    std::uint32_t width = 0;
    int mixer = -1;
    StopHandler on_stop;
};

class FakeObs : public ObsApi {
public:
    // Behaviour switches.
    bool startup_ok = true;
    int reset_video_result = 0;
    std::set<std::string> missing_types;  // creating one of these ids gives nullptr
    std::set<std::string> registered_video_encoders = {"obs_x264"};
    bool output_start_ok = true;
    bool game_video_ok = true;       // the capture can go straight to the encoder
    bool output_stops = true;        // false: stays active after stop
    bool output_force_stops = true;  // false: stays active after a force stop too
    std::string last_error;
    OutputStats stats;
    std::uint32_t skipped = 0;
    std::uint32_t source_width_value = 0;
    bool scene_fails = false;
    bool meters_hear = false;              // meters get a first callback at once
    std::set<std::string> silent_sources;  // sources that know nothing is playing

    std::vector<std::string> calls;
    int released_while_active = 0;
    VideoSettings video;
    std::deque<std::unique_ptr<FakeObject>> objects;

    std::string label(ObsRef ref) const { return ref ? static_cast<FakeObject*>(ref)->name : std::string("null"); }
    FakeObject* find(const std::string& name) {
        for (auto& o : objects) {
            if (o->name == name) return o.get();
        }
        return nullptr;
    }
    // Calls whose text starts with `prefix`, in order.
    std::vector<std::string> calls_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }
    std::size_t index_of(const std::string& call) const {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == call) return i;
        }
        return static_cast<std::size_t>(-1);
    }

    bool startup(const std::string& locale) override {
        calls.push_back("startup " + locale);
        return startup_ok;
    }
    void shutdown() override { calls.push_back("shutdown"); }
    void add_data_path(const std::string& path) override { calls.push_back("add_data_path " + path); }
    std::string find_data_file(const std::string& name) override { return "/data/" + name; }
    int reset_video(const VideoSettings& s) override {
        calls.push_back("reset_video base=" + std::to_string(s.base_width) + "x" + std::to_string(s.base_height) +
                        " output=" + std::to_string(s.output_width) + "x" + std::to_string(s.output_height) +
                        " fps=" + std::to_string(s.fps_num) + "/" + std::to_string(s.fps_den) +
                        " adapter=" + std::to_string(s.adapter) + " module=" + s.graphics_module);
        if (reset_video_result == 0) video = s;
        return reset_video_result;
    }
    bool get_video_settings(VideoSettings& s) override {
        s = video;
        return true;
    }
    bool reset_audio(std::uint32_t rate) override {
        calls.push_back("reset_audio " + std::to_string(rate));
        return true;
    }
    void load_modules(const ModulePaths& paths) override { calls.push_back("load_modules " + paths.plugin_bin); }
    bool video_encoder_registered(const std::string& id) override { return registered_video_encoders.count(id) > 0; }

    ObsRef make(const std::string& kind, const std::string& id, const std::string& name, const nlohmann::json& s) {
        auto o = std::make_unique<FakeObject>();
        o->kind = kind;
        o->id = id;
        o->name = name;
        o->settings = s;
        o->width = source_width_value;
        objects.push_back(std::move(o));
        return objects.back().get();
    }

    ObsRef create_source(const std::string& id, const std::string& name, const nlohmann::json& s) override {
        calls.push_back("create_source " + id + " " + name + " " + s.dump());
        if (missing_types.count(id)) return nullptr;
        return make("source", id, name, s);
    }
    void update_source(ObsRef source, const nlohmann::json& s) override {
        calls.push_back("update_source " + label(source) + " " + s.dump());
        static_cast<FakeObject*>(source)->settings.update(s);
    }
    std::uint32_t source_width(ObsRef source) override { return static_cast<FakeObject*>(source)->width; }
    void remove_source(ObsRef source) override { calls.push_back("remove_source " + label(source)); }
    void release_source(ObsRef source) override { calls.push_back("release_source " + label(source)); }
    void set_audio_mixers(ObsRef source, std::uint32_t mixers) override {
        calls.push_back("set_audio_mixers " + label(source) + " " + std::to_string(mixers));
    }
    void filter_add(ObsRef source, ObsRef filter) override {
        calls.push_back("filter_add " + label(source) + " " + label(filter));
    }
    void set_output_source(int channel, ObsRef source) override {
        calls.push_back("set_output_source " + std::to_string(channel) + " " + label(source));
    }

    ObsRef create_scene(const std::string& name) override {
        calls.push_back("create_scene " + name);
        if (scene_fails) return nullptr;
        auto* scene = static_cast<FakeObject*>(make("scene", "scene", name, nlohmann::json::object()));
        make("source", "scene", name + "/source", nlohmann::json::object());
        return scene;
    }
    ObsRef scene_source(ObsRef scene) override { return find(label(scene) + "/source"); }
    void release_scene(ObsRef scene) override { calls.push_back("release_scene " + label(scene)); }
    ObsRef scene_add(ObsRef scene, ObsRef source) override {
        calls.push_back("scene_add " + label(scene) + " " + label(source));
        return make("item", "item", "item:" + label(source), nlohmann::json::object());
    }
    void item_set_pos(ObsRef item, float x, float y) override {
        calls.push_back("item_set_pos " + label(item) + " " + num(x) + "," + num(y));
    }
    void item_set_scale(ObsRef item, float x, float y) override {
        calls.push_back("item_set_scale " + label(item) + " " + num(x) + "," + num(y));
    }
    void item_set_bounds_type(ObsRef item, int type) override {
        calls.push_back("item_set_bounds_type " + label(item) + " " + std::to_string(type));
    }
    void item_set_alignment(ObsRef item, std::uint32_t a) override {
        calls.push_back("item_set_alignment " + label(item) + " " + std::to_string(a));
    }
    void item_set_bounds(ObsRef item, float w, float h) override {
        calls.push_back("item_set_bounds " + label(item) + " " + num(w) + "x" + num(h));
    }
    void item_set_visible(ObsRef item, bool visible) override {
        calls.push_back(std::string("item_set_visible ") + label(item) + (visible ? " true" : " false"));
        static_cast<FakeObject*>(item)->visible = visible;
    }
    bool item_visible(ObsRef item) override { return static_cast<FakeObject*>(item)->visible; }
    ItemCrop item_crop(ObsRef item) override { return static_cast<FakeObject*>(item)->crop; }
    void item_set_crop(ObsRef item, const ItemCrop& c) override {
        calls.push_back("item_set_crop " + label(item) + " " + std::to_string(c.left) + "," + std::to_string(c.top) +
                        "," + std::to_string(c.right) + "," + std::to_string(c.bottom));
        static_cast<FakeObject*>(item)->crop = c;
    }

    ObsRef volmeter_create(int type) override {
        calls.push_back("volmeter_create " + std::to_string(type));
        return make("meter", "meter", "meter" + std::to_string(objects.size()), nlohmann::json::object());
    }
    bool volmeter_attach(ObsRef meter, ObsRef source) override {
        calls.push_back("volmeter_attach " + label(meter) + " " + label(source));
        return true;
    }
    void volmeter_add_callback(ObsRef meter, VolmeterCallback cb, void* param) override {
        calls.push_back("volmeter_add_callback " + label(meter));
        callbacks.push_back({cb, param});
        if (meters_hear) {
            const float quiet[8] = {-200, -200, -200, -200, -200, -200, -200, -200};
            cb(param, quiet, quiet, quiet);
        }
    }
    void volmeter_remove_callback(ObsRef meter, VolmeterCallback, void*) override {
        calls.push_back("volmeter_remove_callback " + label(meter));
    }
    void volmeter_detach(ObsRef meter) override { calls.push_back("volmeter_detach " + label(meter)); }
    void volmeter_destroy(ObsRef meter) override { calls.push_back("volmeter_destroy " + label(meter)); }
    std::vector<std::pair<VolmeterCallback, void*>> callbacks;

    ObsRef create_video_encoder(const std::string& id, const std::string& name, const nlohmann::json& s) override {
        calls.push_back("create_video_encoder " + id + " " + name + " " + s.dump());
        if (missing_types.count(id)) return nullptr;
        return make("encoder", id, name, s);
    }
    ObsRef create_audio_encoder(const std::string& id, const std::string& name, const nlohmann::json& s,
                                int mixer) override {
        calls.push_back("create_audio_encoder " + id + " " + name + " mix=" + std::to_string(mixer) + " " + s.dump());
        if (missing_types.count(id)) return nullptr;
        auto* o = static_cast<FakeObject*>(make("encoder", id, name, s));
        o->mixer = mixer;
        return o;
    }
    void encoder_use_main_video(ObsRef e) override { calls.push_back("encoder_use_main_video " + label(e)); }
    bool encoder_use_game_video(ObsRef e, ObsRef capture, std::uint32_t w, std::uint32_t h,
                                std::uint32_t fps) override {
        calls.push_back("encoder_use_game_video " + label(e) + " " + label(capture) + " " + std::to_string(w) + "x" +
                        std::to_string(h) + "@" + std::to_string(fps));
        return game_video_ok;
    }
    void release_game_video() override { calls.push_back("release_game_video"); }
    void leave_game_video_running() override { calls.push_back("leave_game_video_running"); }
    void encoder_use_main_audio(ObsRef e) override { calls.push_back("encoder_use_main_audio " + label(e)); }
    void release_encoder(ObsRef e) override { calls.push_back("release_encoder " + label(e)); }

    ObsRef create_output(const std::string& id, const std::string& name, const nlohmann::json& s) override {
        calls.push_back("create_output " + id + " " + name + " " + s.dump());
        if (missing_types.count(id)) return nullptr;
        return make("output", id, name, s);
    }
    void output_set_video_encoder(ObsRef o, ObsRef e) override {
        calls.push_back("output_set_video_encoder " + label(o) + " " + label(e));
    }
    void output_set_audio_encoder(ObsRef o, ObsRef e, int track) override {
        calls.push_back("output_set_audio_encoder " + label(o) + " " + label(e) + " " + std::to_string(track));
    }
    void output_set_service(ObsRef o, ObsRef s) override {
        calls.push_back("output_set_service " + label(o) + " " + label(s));
    }
    void output_connect_stop(ObsRef o, StopHandler handler) override {
        calls.push_back("output_connect_stop " + label(o));
        static_cast<FakeObject*>(o)->on_stop = std::move(handler);
    }
    bool output_start(ObsRef o) override {
        calls.push_back("output_start " + label(o));
        static_cast<FakeObject*>(o)->active = output_start_ok;
        return output_start_ok;
    }
    void output_stop(ObsRef o) override {
        calls.push_back("output_stop " + label(o));
        if (output_stops) static_cast<FakeObject*>(o)->active = false;
    }
    void output_force_stop(ObsRef o) override {
        calls.push_back("output_force_stop " + label(o));
        if (output_force_stops) static_cast<FakeObject*>(o)->active = false;
    }
    bool output_active(ObsRef o) override { return static_cast<FakeObject*>(o)->active; }
    bool output_connecting(ObsRef o) override { return static_cast<FakeObject*>(o)->connecting; }
    std::string output_last_error(ObsRef) override { return last_error; }
    OutputStats output_stats(ObsRef) override { return stats; }
    // libobs' release of an output still active waits for it without bound.
    void release_output(ObsRef o) override {
        calls.push_back("release_output " + label(o));
        if (static_cast<FakeObject*>(o)->active) ++released_while_active;
    }
    ObsRef create_service(const std::string& id, const std::string& name, const nlohmann::json& s) override {
        calls.push_back("create_service " + id + " " + name + " " + s.dump());
        if (missing_types.count(id)) return nullptr;
        return make("service", id, name, s);
    }
    void release_service(ObsRef s) override { calls.push_back("release_service " + label(s)); }
    bool first_sound_pending(ObsRef source) override { return !silent_sources.count(label(source)); }
    std::uint32_t video_skipped_frames() override { return skipped; }
    std::uint32_t video_lagged_frames() override { return 0; }
    std::uint32_t video_total_frames() override { return 0; }

private:
    static std::string num(float v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
        return buf;
    }
};

class FakeHost : public EngineHost {
public:
    std::optional<WindowInfo> window;
    Size screen{1920, 1080};
    std::vector<Processo> processes;
    AudioSessionList sessions;
    std::set<std::string> existing_paths;
    std::vector<std::string> created_dirs;
    int sleeps = 0;

    void set_window(int left, int top, int w, int h) {
        WindowInfo info;
        info.client_width = w;
        info.client_height = h;
        info.left = left;
        info.top = top;
        info.right = left + w;
        info.bottom = top + h;
        window = info;
    }

    std::optional<WindowInfo> find_window(const std::string&) override { return window; }
    Size primary_screen_size() override { return screen; }
    std::vector<Processo> process_snapshot() override { return processes; }
    AudioSessionList default_output_sessions() override { return sessions; }
    bool path_exists(const std::string& p) override { return existing_paths.count(p) > 0; }
    void create_directories(const std::string& p) override { created_dirs.push_back(p); }
    std::int64_t now_ms() override { return 1700000000123; }
    void sleep_ms(int) override { ++sleeps; }
};

}  // namespace yonu::rec::testing
