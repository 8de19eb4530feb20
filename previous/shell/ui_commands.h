#pragma once
// The earlier build's UI command dispatcher: exactly its 39 commands; a
// name not among them is not handled. Twelve of them need the League client
// and are dropped while it is not connected.
//
// UI thread; slow commands (League client requests, dialogs, cuts) run on
// counted workers that post their results back. Only trusted main frames
// reach it (the browser host's rule).
#include <functional>
#include <memory>
#include <string>

#include "desktop/browser/js_bridge.h"
#include "previous/clips/clip_generator.h"
#include "previous/shell/app_state.h"
#include "previous/shell/workers.h"

namespace yonu::previous {

// The main window's operations the commands use; the shell binds them.
struct WindowOps {
    std::function<void()> minimize;
    std::function<void()> toggle_maximize;
    std::function<void()> hide;
    std::function<bool()> is_maximized;
    std::function<void(std::string const& folder)> open_folder;
    std::function<std::string(std::string const& start)> pick_folder;  // "" when cancelled
};

struct IpcContext {
    PreviousApp& app;
    // An event to the main page: name and JSON payload.
    std::function<void(std::string const&, std::string const&)> send;
    std::function<void(std::function<void()>)> post;
    WindowOps window;
    std::shared_ptr<Workers> workers = std::make_shared<Workers>();
    std::function<ClipGenerated(ClipCutInput const&)> cut = &ClipGenerator::cut_single;
    std::string api_base;
    std::string ffmpeg;
};

// True when the name is one of the earlier build's commands.
bool is_previous_command(std::string const& name);
// True when the command is dropped while the League client is not connected.
bool needs_league_client(std::string const& name);

// The page bridge of this program: the version "1.0.0", the four functions
// the bridge answers itself and one function for each of the commands, the
// desktop's where it has one, in the desktop's order.
BridgeCommandSet previous_bridge_commands();

void handle_yonu_ipc(IpcContext& ctx, std::string const& name, std::string const& payload);

// A new token from the page: stored, handed to the queue, the uploader and
// the esports reporter, and the Riot ID linked when one is known.
void apply_auth_token(IpcContext& ctx, std::string const& token);
// Posts {"gameName","tagLine"} to "/link-riot" on a worker when the Riot ID
// is new and a token is stored.
void link_riot_id_if_new(IpcContext& ctx, std::string const& riot_id);

}  // namespace yonu::previous
