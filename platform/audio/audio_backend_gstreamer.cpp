// The system audio backend on Linux: each opened device is a fixed GStreamer
// chain for MP3 files (filesrc, mpegaudioparse, mpg123audiodec, audioconvert,
// audioresample, volume) into PulseAudio's pulsesink. Nothing else is opened:
// no element that follows playlists or fetches addresses is ever made, so a
// file that is not MP3 fails to open instead of being played some other way.
//
// Threads: none of its own beyond GStreamer's streaming threads. Commands
// may come from any thread; one mutex serialises them. No GLib main loop is
// needed: a device's end or error is read from its bus when its mode is asked.
#include <gst/gst.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"

namespace yonu::platform {
namespace {

constexpr GstClockTime kOpenTimeout = 5 * GST_SECOND;

// UTF-16 code units (one per wchar_t) to UTF-8, by GLib; a command with an
// unpaired surrogate becomes empty (and is refused as unknown).
std::string to_utf8(std::wstring const& w) {
    std::u16string units;
    units.reserve(w.size());
    for (wchar_t c : w) units.push_back(static_cast<char16_t>(static_cast<unsigned long>(c) & 0xFFFF));
    glong written = 0;
    gchar* text = g_utf16_to_utf8(reinterpret_cast<gunichar2 const*>(units.data()), static_cast<glong>(units.size()),
                                  nullptr, &written, nullptr);
    if (!text) return {};
    std::string out(text, static_cast<std::size_t>(written));
    g_free(text);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Blank-separated tokens; a token in double quotes keeps its blanks and
// must end at a blank or at the end of the command.
bool tokenize(std::string const& text, std::vector<std::string>& out, unsigned long& error) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        if (text[i] == '"') {
            std::size_t const end = text.find('"', i + 1);
            if (end == std::string::npos) {
                error = kAudioErrMissingParameter;
                return false;
            }
            if (end + 1 < text.size() && text[end + 1] != ' ' && text[end + 1] != '\t') {
                error = kAudioErrUnrecognizedKeyword;
                return false;
            }
            out.push_back(text.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return true;
}

void put_reply(std::wstring* reply, std::size_t capacity, char const* text) {
    if (!reply) return;
    reply->clear();
    for (char const* p = text; *p && reply->size() + 1 < capacity; ++p) reply->push_back(static_cast<wchar_t>(*p));
}

bool gst_ready() {
    static bool const ok = [] {
        GError* err = nullptr;
        bool const r = gst_init_check(nullptr, nullptr, &err);
        if (err) g_error_free(err);
        return r;
    }();
    return ok;
}

class GstAudioBackend final : public AudioBackend {
public:
    ~GstAudioBackend() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [name, dev] : devices_) release(dev);
        devices_.clear();
    }

    unsigned long send_string(std::wstring const& command, std::wstring* reply, std::size_t capacity) override {
        if (reply) reply->clear();
        std::vector<std::string> tok;
        unsigned long error = kAudioOk;
        if (!tokenize(to_utf8(command), tok, error)) return error;
        if (tok.empty()) return kAudioErrUnrecognizedCommand;
        std::string const verb = lower(tok[0]);
        std::lock_guard<std::mutex> lock(mutex_);
        if (verb == "open") return open(tok);
        if (verb != "setaudio" && verb != "play" && verb != "status" && verb != "close")
            return kAudioErrUnrecognizedCommand;
        if (tok.size() < 2) return kAudioErrMissingParameter;
        auto it = devices_.find(lower(tok[1]));
        if (it == devices_.end()) return kAudioErrInvalidDeviceName;
        Device& dev = it->second;
        if (verb == "close") {
            if (tok.size() != 2) return kAudioErrUnrecognizedKeyword;
            release(dev);
            devices_.erase(it);
            return kAudioOk;
        }
        if (verb == "play") {
            if (tok.size() != 2) return kAudioErrUnrecognizedKeyword;
            if (gst_element_set_state(dev.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
                return kAudioErrHardware;
            dev.started = true;
            return kAudioOk;
        }
        if (verb == "status") {
            if (tok.size() != 3) return tok.size() < 3 ? kAudioErrMissingParameter : kAudioErrUnrecognizedKeyword;
            if (lower(tok[2]) != "mode") return kAudioErrUnrecognizedKeyword;
            drain_bus(dev);
            put_reply(reply, capacity, dev.started && !dev.ended ? "playing" : "stopped");
            return kAudioOk;
        }
        // setaudio <name> volume to <n>
        if (tok.size() != 5 || lower(tok[2]) != "volume" || lower(tok[3]) != "to")
            return tok.size() < 5 ? kAudioErrMissingParameter : kAudioErrUnrecognizedKeyword;
        char* end = nullptr;
        long const v = std::strtol(tok[4].c_str(), &end, 10);
        if (tok[4].empty() || *end != '\0') return kAudioErrUnrecognizedKeyword;
        if (v < 0 || v > 1000) return kAudioErrOutOfRange;
        g_object_set(dev.volume, "volume", static_cast<double>(v) / 1000.0, nullptr);
        return kAudioOk;
    }

    bool error_string(unsigned long code, std::wstring& text, std::size_t capacity) override {
        std::wstring const t = audio_error_text(code);
        if (t.empty()) return false;
        text = capacity > 0 ? t.substr(0, capacity - 1) : std::wstring();
        return true;
    }

private:
    struct Device {
        GstElement* pipeline = nullptr;
        GstElement* volume = nullptr;  // owned by the pipeline
        GstBus* bus = nullptr;
        bool started = false;
        bool ended = false;
    };

    static void release(Device& dev) {
        if (dev.pipeline) {
            gst_element_set_state(dev.pipeline, GST_STATE_NULL);
            gst_object_unref(dev.pipeline);
        }
        if (dev.bus) gst_object_unref(dev.bus);
        dev = Device{};
    }

    // Reads the end and error messages that arrived; returns the first error's source.
    static GstObject* drain_bus(Device& dev) {
        GstObject* error_source = nullptr;
        while (GstMessage* msg =
                   gst_bus_pop_filtered(dev.bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
            dev.ended = true;
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && !error_source) error_source = GST_MESSAGE_SRC(msg);
            gst_message_unref(msg);
        }
        return error_source;
    }

    unsigned long open(std::vector<std::string> const& tok) {
        if (tok.size() < 2) return kAudioErrMissingParameter;
        std::string const& path = tok[1];
        std::string alias, type;
        for (std::size_t i = 2; i < tok.size(); i += 2) {
            std::string const key = lower(tok[i]);
            if (i + 1 >= tok.size()) return kAudioErrMissingParameter;
            if (key == "alias")
                alias = lower(tok[i + 1]);
            else if (key == "type")
                type = lower(tok[i + 1]);
            else
                return kAudioErrUnrecognizedKeyword;
        }
        if (alias.empty()) return kAudioErrMissingParameter;
        if (!type.empty() && type != "mpegvideo") return kAudioErrCannotLoadDriver;
        if (devices_.count(alias)) return kAudioErrDuplicateAlias;
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return kAudioErrFileNotFound;
        if (!S_ISREG(st.st_mode)) return kAudioErrInvalidFile;
        // Only MP3 is opened, whatever the file's name says.
        std::string head;
        if (std::FILE* f = std::fopen(path.c_str(), "rbe")) {
            char buf[4];
            head.assign(buf, std::fread(buf, 1, sizeof buf, f));
            std::fclose(f);
        }
        if (!looks_like_mp3(head)) return kAudioErrInvalidFile;
        if (!gst_ready()) return kAudioErrCannotLoadDriver;

        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        GstElement* parse = gst_element_factory_make("mpegaudioparse", nullptr);
        GstElement* decode = gst_element_factory_make("mpg123audiodec", nullptr);
        if (!decode) decode = gst_element_factory_make("avdec_mp3", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        GstElement* volume = gst_element_factory_make("volume", nullptr);
        GstElement* sink = gst_element_factory_make("pulsesink", nullptr);
        GstElement* const chain[] = {source, parse, decode, convert, resample, volume, sink};
        bool made = pipeline != nullptr;
        for (GstElement* e : chain) made = made && e != nullptr;
        if (!made) {
            for (GstElement* e : chain)
                if (e) gst_object_unref(e);
            if (pipeline) gst_object_unref(pipeline);
            return kAudioErrCannotLoadDriver;
        }
        for (GstElement* e : chain) gst_bin_add(GST_BIN(pipeline), e);
        bool linked = true;
        for (std::size_t i = 0; i + 1 < std::size(chain); ++i)
            linked = linked && gst_element_link(chain[i], chain[i + 1]);
        if (!linked) {
            gst_object_unref(pipeline);
            return kAudioErrCannotLoadDriver;
        }
        g_object_set(source, "location", path.c_str(), nullptr);
        g_object_set(sink, "client-name", "yonu", nullptr);

        Device dev;
        dev.pipeline = pipeline;
        dev.volume = volume;
        dev.bus = gst_element_get_bus(pipeline);
        // Prerolled means decodable and the sink reachable.
        GstStateChangeReturn r = gst_element_set_state(pipeline, GST_STATE_PAUSED);
        if (r == GST_STATE_CHANGE_ASYNC) r = gst_element_get_state(pipeline, nullptr, nullptr, kOpenTimeout);
        GstObject* error_source = drain_bus(dev);
        if (r == GST_STATE_CHANGE_FAILURE || r == GST_STATE_CHANGE_ASYNC || error_source || dev.ended) {
            bool const device_fault = error_source && error_source == GST_OBJECT(sink);
            release(dev);
            return device_fault ? kAudioErrHardware : kAudioErrInvalidFile;
        }
        devices_.emplace(alias, dev);
        return kAudioOk;
    }

    std::mutex mutex_;
    std::map<std::string, Device> devices_;
};

}  // namespace

std::wstring audio_error_text(unsigned long code) {
    switch (code) {
        case kAudioErrUnrecognizedKeyword:
            return L"The command holds a keyword the device does not know.";
        case kAudioErrUnrecognizedCommand:
            return L"The command is not known.";
        case kAudioErrHardware:
            return L"The audio device reported a failure.";
        case kAudioErrInvalidDeviceName:
            return L"No device is open under that name.";
        case kAudioErrCannotLoadDriver:
            return L"No player is available for this device type.";
        case kAudioErrMissingParameter:
            return L"The command lacks a required parameter.";
        case kAudioErrFileNotFound:
            return L"The file cannot be found.";
        case kAudioErrOutOfRange:
            return L"A value in the command is out of range.";
        case kAudioErrDuplicateAlias:
            return L"A device is already open under that name.";
        case kAudioErrInvalidFile:
            return L"The file cannot be played: it may be damaged or in a format the player does not know.";
        default:
            return {};
    }
}

bool looks_like_mp3(std::string_view head) {
    if (head.substr(0, 3) == "ID3") return true;
    if (head.size() < 4) return false;
    auto const b = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    bool const sync = b(0) == 0xFF && (b(1) & 0xE0) == 0xE0;
    bool const version = ((b(1) >> 3) & 3) != 1;
    bool const layer = ((b(1) >> 1) & 3) != 0;
    bool const bitrate = (b(2) >> 4) != 0xF && (b(2) >> 4) != 0;
    bool const rate = ((b(2) >> 2) & 3) != 3;
    return sync && version && layer && bitrate && rate;
}

std::shared_ptr<AudioBackend> system_audio_backend() {
    static std::shared_ptr<AudioBackend> const backend = std::make_shared<GstAudioBackend>();
    return backend;
}

}  // namespace yonu::platform
