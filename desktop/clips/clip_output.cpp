#include "desktop/clips/clip_output.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace yonu {
namespace {

std::string join(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

bool name_in_use(const std::string& dir, const std::string& base, const std::vector<std::string>& suffixes) {
    for (const auto& suffix : suffixes) {
        std::error_code ec;
        // A dangling link still holds the name.
        if (std::filesystem::symlink_status(join(dir, base + suffix), ec).type() !=
            std::filesystem::file_type::not_found)
            return true;
    }
    return false;
}

}  // namespace

std::string numbered_base(const std::string& base, int n) { return n <= 1 ? base : base + "_" + std::to_string(n); }

std::optional<ClipSlot> claim_clip_slot(const std::string& dir, const std::string& base,
                                        const std::vector<std::string>& suffixes) {
    for (int n = 1; n <= 999; ++n) {
        const std::string candidate = numbered_base(base, n);
        if (name_in_use(dir, candidate, suffixes)) continue;
        ClipSlot slot;
        slot.base = candidate;
        slot.videoPart = join(dir, candidate + ".webm.part");
        slot.thumbPart = join(dir, candidate + ".part.jpg");
        // Another cut may have taken the name between the look and here.
        if (platform::create_new_file(slot.videoPart)) return slot;
    }
    return std::nullopt;
}

bool publish_clip_file(const std::string& part, const std::string& final_path, int* error) {
    return platform::rename_no_replace(part, final_path, error);
}

std::string publish_failure_reason(int error) {
    if (error == EEXIST) return "nome tomado durante o corte";
    return "nao consegui dar o nome final (" + std::string(std::strerror(error)) + ")";
}

}  // namespace yonu
