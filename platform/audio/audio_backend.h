#pragma once
// Playback of short sound files through a string command interface shaped
// like the Windows multimedia one (mciSendStringW / mciGetErrorStringW):
// the caller sends the same UTF-16 command texts, gets an error code (0 for
// success) and, for status queries, a reply text. Each code has a text.
//
// Commands understood by the system backend (device names are aliases the
// caller picks at open; keywords are case-insensitive):
//   open "<path>" type mpegvideo alias <name>
//   setaudio <name> volume to <0..1000>
//   play <name>            (returns at once; the file plays to its end)
//   status <name> mode     (reply "playing", "paused" or "stopped")
//   close <name>
// A path holding a double quote cannot be opened.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace yonu::platform {

// Error codes (as the Windows interface numbers them).
enum : unsigned long {
    kAudioOk = 0,
    kAudioErrUnrecognizedKeyword = 259,
    kAudioErrUnrecognizedCommand = 261,
    kAudioErrHardware = 262,
    kAudioErrInvalidDeviceName = 263,
    kAudioErrCannotLoadDriver = 266,
    kAudioErrMissingParameter = 273,
    kAudioErrFileNotFound = 275,
    kAudioErrOutOfRange = 282,
    kAudioErrDuplicateAlias = 289,
    kAudioErrInvalidFile = 296,
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Runs one command. The reply (status queries) goes to `reply`, cut to
    // reply_capacity - 1 characters; `reply` may be null. 0 or an error code.
    virtual unsigned long send_string(std::wstring const& command, std::wstring* reply, std::size_t reply_capacity) = 0;
    // The text of an error code, cut to capacity - 1 characters; false for a
    // code without a text.
    virtual bool error_string(unsigned long code, std::wstring& text, std::size_t capacity) = 0;
};

// The text of one of the codes above; empty for any other code.
std::wstring audio_error_text(unsigned long code);

// The system's player: MP3 only, to the default PulseAudio sink, in
// process. One instance serves the program.
std::shared_ptr<AudioBackend> system_audio_backend();

// Whether the first bytes of a file are those of MP3: an ID3 tag, or an MPEG
// audio frame header (sync bits, a known version and layer, a usable bitrate
// and sample rate). A playlist, a page or other audio is not.
bool looks_like_mp3(std::string_view head);

}  // namespace yonu::platform
